// End to end through the real programs: devlink-gateway recording with
// --auto-video, and devlink-sim with 20 devices that stream a 10-second
// clip at its own rate, once each, then drop their media link. Every
// recorded file is the clip byte for byte and ffprobe counts its 250
// frames; each dropped link raises event 48 and ends its recording with
// "media offline". One stream is closed by a command while it runs: the
// device sees the close and its link ends, and the file holds exactly the
// frames recorded up to then, in order. A capture's picture arrives
// identical to the test picture and decodes as MJPEG; a PTZ command reaches
// the device over a stream's media link. Skips without the
// test media or ffprobe.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "json_check.h"

namespace vek {
namespace testsupport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kDevices = 20;
constexpr int kClipFrames = 250;
// The stream closed by command, once it has this many frames recorded.
constexpr int kClosedAfter = 25;
// Generous: a loaded two-core machine, a sanitizer build. The run itself
// takes the clip's 10 seconds and a little more.
constexpr seconds kLimit{60};

std::string device_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "VID%04d", n);
  return id;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output of a command, or empty when it cannot run.
std::string run_command(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have_ffprobe() { return std::system("ffprobe -version >/dev/null 2>&1") == 0; }

// ffprobe's view of a file's first video stream: codec and decoded frames.
struct Probe {
  std::string codec;
  long frames = -1;
};
Probe probe(const std::string& path) {
  // The names are the recorder's (letters, digits, '_', '-', '.') in a
  // directory of mkdtemp's: safe between single quotes.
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

// The gateway's output lines, parsed, for waiting on.
class Lines {
 public:
  void on_line(const std::string& line) {
    std::lock_guard<std::mutex> lk(m_lock);
    std::string why;
    if (!is_valid_json(line, &why)) {
      m_bad.push_back(why + ": " + line.substr(0, 300));
    } else {
      m_lines.push_back(parse_event(line));
    }
    m_cv.notify_all();
  }
  // Waits until `done(lines)` holds or `limit` passes.
  template <typename Pred>
  bool wait(Pred done, milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, limit, [&] { return done(m_lines); });
  }
  std::vector<nlohmann::json> snapshot() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_lines;
  }
  std::vector<std::string> bad() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_bad;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<nlohmann::json> m_lines;
  std::vector<std::string> m_bad;
};

// Lines of a kind: record notices ("start", "stop", "picture") or command results.
std::vector<nlohmann::json> records(const std::vector<nlohmann::json>& lines, const std::string& what) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& l : lines)
    if (l.value("record", "") == what) out.push_back(l);
  return out;
}
std::vector<nlohmann::json> results(const std::vector<nlohmann::json>& lines, const std::string& cmd) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& l : lines)
    if (l.value("cmd", "") == cmd) out.push_back(l);
  return out;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/e2e_video_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty() && std::getenv("DEVLINK_E2E_KEEP") == nullptr)
      (void)std::system(("rm -rf '" + path + "'").c_str());
  }
};

// The gateway on a free port with recording on. Another process may take
// the port between the look-up and the bind, so a failed start is retried
// on a new port.
struct RunningGateway {
  // The lines first: the process, destroyed before them, ends the reader
  // thread that feeds them.
  std::unique_ptr<Lines> out;
  std::unique_ptr<ChildProcess> process;
  int port = -1;
};

RunningGateway start_gateway(const std::string& dir, std::string& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    RunningGateway g;
    g.out.reset(new Lines());
    g.process.reset(new ChildProcess());
    Lines* sink = g.out.get();
    g.process->on_stdout_line([sink](const std::string& l) { sink->on_line(l); });
    const int port = free_tcp_port();
    if (!g.process->start(DEVLINK_GATEWAY_PATH,
                          {"--port", std::to_string(port), "--record-dir", dir, "--auto-video", "1"}, error))
      return RunningGateway();
    const bool answered = g.out->wait(
        [](const std::vector<nlohmann::json>& ls) { return !results(ls, "init").empty(); }, kLimit);
    if (answered && results(g.out->snapshot(), "init").front().value("ok", false)) {
      g.port = port;
      return g;
    }
    error = (answered ? results(g.out->snapshot(), "init").front().dump() : "no init result") + "\n" +
            g.process->stderr_tail();
  }
  return RunningGateway();
}

TEST(GatewayVideo, TwentyDevicesRecordedByteForByte) {
  if (!VEK_TEST_MEDIA) GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe missing";
  const std::string clip = read_file(VEK_TEST_CLIP_10S);
  const std::string picture = read_file(VEK_TEST_PICTURE);
  ASSERT_FALSE(clip.empty());
  ASSERT_FALSE(picture.empty());
  ASSERT_EQ(probe(VEK_TEST_CLIP_10S).frames, kClipFrames) << "the clip itself";

  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  RunningGateway gw = start_gateway(dir.path, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  Lines& out = *gw.out;
  const int port = gw.port;

  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        {"--server", "127.0.0.1:" + std::to_string(port), "--devices", std::to_string(kDevices),
                         "--id-prefix", "VID", "--id-width", "4", "--clip", VEK_TEST_CLIP_10S, "--picture",
                         VEK_TEST_PICTURE, "--clip-passes", "1", "--frame-rate", "clip", "--alarm-interval", "0",
                         "--report", "0", "--drain", "2", "--verbose"},
                        error))
      << error;

  // Every device registers and its stream starts recording.
  const bool allStarted = out.wait(
      [](const std::vector<nlohmann::json>& ls) { return records(ls, "start").size() >= kDevices; }, kLimit);
  ASSERT_TRUE(allStarted) << records(out.snapshot(), "start").size() << " recordings started\n"
                          << sim.stderr_tail() << gateway.stderr_tail();
  std::map<std::string, nlohmann::json> started;  // by device
  for (const nlohmann::json& r : records(out.snapshot(), "start")) started[r["deviceid"]] = r;
  ASSERT_EQ(started.size(), static_cast<std::size_t>(kDevices));
  for (const nlohmann::json& r : results(out.snapshot(), "open")) {
    EXPECT_EQ(r.value("ok", false), true) << r;
    EXPECT_EQ(r.value("auto", false), true) << r;
  }

  // A capture while the streams run.
  const std::string first = device_id(1);
  ASSERT_TRUE(gateway.write_stdin("capture " + first + " 1\n"));
  const bool pictured = out.wait(
      [](const std::vector<nlohmann::json>& ls) {
        return !records(ls, "picture").empty() && !results(ls, "capture").empty();
      },
      kLimit);
  ASSERT_TRUE(pictured) << "no picture\n" << sim.stderr_tail() << gateway.stderr_tail();
  const nlohmann::json pic = records(out.snapshot(), "picture").front();
  const std::string captureHandle = results(out.snapshot(), "capture").at(0).value("handle", "");
  ASSERT_TRUE(gateway.write_stdin("closecapture " + captureHandle + "\n"));
  // PTZ over a running stream's media link (the links are registered: the
  // recordings have frames by now, see below).
  const std::string ptzHandle = started[device_id(2)]["handle"];

  // The last device's stream is closed once it has some frames recorded.
  const std::string closedId = device_id(kDevices);
  const std::string closedHandle = started[closedId]["handle"];
  std::size_t asked = 0;
  bool enough = false;
  const auto closeBy = std::chrono::steady_clock::now() + kLimit;
  while (!enough && std::chrono::steady_clock::now() < closeBy) {
    ASSERT_TRUE(gateway.write_stdin("recordings\n"));
    ++asked;
    ASSERT_TRUE(out.wait([asked](const std::vector<nlohmann::json>& ls) { return results(ls, "recordings").size() >= asked; },
                         kLimit));
    const nlohmann::json list = results(out.snapshot(), "recordings").back()["recordings"];
    for (const nlohmann::json& r : list)
      if (r.value("handle", "") == closedHandle && r.value("frames", 0) >= kClosedAfter) enough = true;
    if (!enough) std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(enough) << "the stream to close never reached " << kClosedAfter << " frames";
  ASSERT_TRUE(gateway.write_stdin("ptz " + ptzHandle + " 1 5 0\n"));
  ASSERT_TRUE(gateway.write_stdin("close " + closedHandle + "\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !results(ls, "close").empty(); }, kLimit));
  const nlohmann::json closed = results(out.snapshot(), "close").front();
  EXPECT_EQ(closed.value("ok", false), true) << closed;
  EXPECT_EQ(closed.value("file", ""), started[closedId]["file"]) << closed;
  const long closedFrames = closed.value("frames", -1L);
  EXPECT_GE(closedFrames, kClosedAfter) << closed;
  EXPECT_LT(closedFrames, kClipFrames) << closed;

  // The other devices drop their links after one pass: event 48, and the
  // recording stops with "media offline".
  const bool allStopped = out.wait(
      [](const std::vector<nlohmann::json>& ls) { return records(ls, "stop").size() >= kDevices; }, kLimit);
  ASSERT_TRUE(allStopped) << records(out.snapshot(), "stop").size() << " recordings stopped\n"
                          << sim.stderr_tail() << gateway.stderr_tail();

  // The device got the close body for that stream, and its link ended (by
  // its side on the close request, or by the server's).
  const std::string closeRequest = "[" + closedId + "] close request for media link 0/0";
  const std::string linkEnded = "[" + closedId + "] media link 0/0: closed";
  bool deviceGotClose = false;
  bool deviceLinkEnded = false;
  for (int i = 0; i < 600 && !(deviceGotClose && deviceLinkEnded); ++i) {
    for (const std::string& l : sim.stderr_lines()) {
      if (l.rfind(closeRequest, 0) == 0) deviceGotClose = true;
      if (l.rfind(linkEnded, 0) == 0) deviceLinkEnded = true;
    }
    if (!(deviceGotClose && deviceLinkEnded)) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(deviceGotClose) << sim.stderr_tail();
  EXPECT_TRUE(deviceLinkEnded) << sim.stderr_tail();

  ASSERT_TRUE(sim.signal(SIGINT));
  int simStatus = -1;
  ASSERT_TRUE(sim.wait_exit(kLimit, simStatus)) << sim.stderr_tail();
  EXPECT_EQ(simStatus, 0);
  nlohmann::json summary;
  for (const std::string& l : sim.stdout_lines())
    if (is_valid_json(l)) summary = parse_event(l);
  ASSERT_TRUE(summary.is_object()) << sim.stderr_tail();

  ASSERT_TRUE(gateway.signal(SIGINT));
  int gatewayStatus = -1;
  ASSERT_TRUE(gateway.wait_exit(kLimit, gatewayStatus)) << gateway.stderr_tail();
  EXPECT_EQ(gatewayStatus, 0) << gateway.stderr_tail(60);
  for (const std::string& l : gateway.stderr_lines()) EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
  EXPECT_TRUE(out.bad().empty()) << out.bad().front();

  const std::vector<nlohmann::json> lines = out.snapshot();
  std::set<std::string> mediaOffline;
  for (const nlohmann::json& l : lines)
    if (l.value("event", 0) == 48 && l["data"].is_object()) mediaOffline.insert(l["data"].value("deviceid", ""));

  // Every file: what the device sent, in order, and ffprobe agrees.
  long framesRecorded = 0;
  for (const nlohmann::json& stop : records(lines, "stop")) {
    const std::string id = stop["deviceid"];
    const std::string file = stop["file"];
    SCOPED_TRACE(id + " " + file);
    EXPECT_EQ(file, started[id]["file"]);
    EXPECT_FALSE(stop.contains("lost_frames")) << stop;
    const std::string bytes = read_file(dir.path + "/" + file);
    const long frames = stop.value("frames", -1L);
    framesRecorded += frames;
    EXPECT_EQ(stop.value("bytes", -1L), static_cast<long>(bytes.size()));
    if (id == closedId) {
      EXPECT_EQ(stop["reason"], "closed");
      EXPECT_EQ(frames, closedFrames);
      EXPECT_TRUE(bytes.size() < clip.size() && clip.compare(0, bytes.size(), bytes) == 0)
          << "not the clip's first " << bytes.size() << " bytes";
    } else {
      EXPECT_EQ(stop["reason"], "media offline");
      EXPECT_EQ(frames, kClipFrames);
      EXPECT_TRUE(bytes == clip) << bytes.size() << " bytes, the clip has " << clip.size();
      EXPECT_TRUE(mediaOffline.count(id)) << "no event 48";
    }
    const Probe p = probe(dir.path + "/" + file);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.frames, frames);
  }
  // What the devices wrote: the full passes and the closed stream's frames,
  // bar the few in flight when it closed.
  EXPECT_GE(summary.value("media_frames", 0L), framesRecorded) << summary;
  EXPECT_LT(summary.value("media_frames", 0L), framesRecorded + kClipFrames - closedFrames) << summary;
  EXPECT_GE(summary.value("media_stops", 0), 1) << "the close request reached the device: " << summary;
  ASSERT_FALSE(results(lines, "ptz").empty());
  EXPECT_EQ(results(lines, "ptz").front().value("ret", -1), 0) << results(lines, "ptz").front();
  EXPECT_EQ(summary.value("media_ptz", 0), 1) << "the PTZ packet reached the device: " << summary;

  // The picture.
  EXPECT_EQ(pic["deviceid"], first);
  EXPECT_EQ(pic["end"], "size") << pic;
  EXPECT_EQ(pic.value("capture_value", 0L), static_cast<long>(picture.size()));
  const std::string pictureFile = dir.path + "/" + pic["file"].get<std::string>();
  EXPECT_TRUE(read_file(pictureFile) == picture) << "the picture differs";
  EXPECT_EQ(probe(pictureFile).codec, "mjpeg");
  EXPECT_EQ(summary.value("snaps_sent", 0), 1) << summary;
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
