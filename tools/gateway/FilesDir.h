#pragma once
// vek::gateway::FilesDir: where commands that name local files (config,
// talk, upgrade) may read. With a files directory (--files-dir), a file
// word is taken relative to it (an absolute path must lie in it), resolved
// with every symbolic link followed, and refused when the result leaves
// the directory; so neither "../" nor a link nor an absolute path reads
// another file of the host, whoever sent the command. Without one, the
// gateway's own operator (standard input) names any file, as the process
// could read it anyway, and remote callers (MQTT, HTTP) name none.
//
// Ownership: a plain value. Thread safety: const methods from any thread.

#include <string>

#include "CommandTable.h"

namespace vek {
namespace gateway {

class FilesDir {
 public:
  // `dir` empty: no files directory. Not checked here (open() does).
  explicit FilesDir(std::string dir = std::string()) : m_dir(std::move(dir)) {}

  // Resolves the directory itself once: false with `error` when it is no
  // readable directory. Without a directory, true.
  bool open(std::string& error);
  const std::string& dir() const { return m_resolved.empty() ? m_dir : m_resolved; }
  bool set() const { return !m_dir.empty(); }

  // True with the absolute path of `word` to read, or false with a reason
  // that names the word (never the file's contents). `word` and `path` may
  // be the same string.
  bool resolve(const std::string& word, const Caller& caller, std::string& path, std::string& error) const;

 private:
  std::string m_dir;
  std::string m_resolved;  // realpath of m_dir, after open()
};

}  // namespace gateway
}  // namespace vek
