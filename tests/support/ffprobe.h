#pragma once
// Test support: ffprobe's view of a media file, for tests that check a
// recorded file decodes as what was sent. Tests skip when have_ffprobe()
// is false.

#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace vek {
namespace testsupport {

// Output of a shell command, or empty when it cannot run.
inline std::string run_command(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline bool have_ffprobe() { return std::system("ffprobe -v error -version >/dev/null 2>&1") == 0; }

// A file's first video stream: its codec and the frames ffprobe decodes;
// empty and -1 when it cannot tell.
struct Probe {
  std::string codec;
  long frames = -1;
};

// `path` goes between single quotes: the recorder's names (letters,
// digits, '_', '-', '.') in a directory of mkdtemp's, or a build path.
inline Probe probe(const std::string& path) {
  const std::string json =
      run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,nb_read_frames "
                  "-of json '" + path + "'");
  Probe p;
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object() || !j.contains("streams") || j["streams"].empty()) return p;
  const nlohmann::json& s = j["streams"][0];
  p.codec = s.value("codec_name", "");
  if (s.contains("nb_read_frames")) p.frames = std::stol(s["nb_read_frames"].get<std::string>());
  return p;
}

}  // namespace testsupport
}  // namespace vek
