// End to end through the real programs: devlink-gateway recording, and
// devlink-sim with two devices that answer talk with the test audio,
// record what they hear and raise a talk signal after registering. One
// talk runs until the gateway's file has gone out: the device heard that
// file byte for byte and the gateway recorded the device's audio byte for
// byte (the test audio, looping). The other is closed mid-transfer: the
// device sees the stop and its link end, and what it heard is the start of
// the file. Both talk signals reach the host as event 45. Skips without the
// test media.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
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

// Generous: a loaded machine, a sanitizer build. The talk itself takes the
// four seconds of its file.
constexpr seconds kLimit{60};
// What the gateway says: four seconds of G.711 from the middle of the test
// audio, so it differs from what the device says.
constexpr std::size_t kSayFrom = 40000;
constexpr std::size_t kSayBytes = 32000;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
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
  template <typename Pred>
  bool wait(Pred done, milliseconds limit = kLimit) {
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

// The lines whose member `key` is `value`.
std::vector<nlohmann::json> with(const std::vector<nlohmann::json>& lines, const char* key,
                                 const std::string& value) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& l : lines)
    if (l.contains(key) && l[key].is_string() && l[key] == value) out.push_back(l);
  return out;
}
std::vector<nlohmann::json> events(const std::vector<nlohmann::json>& lines, int type) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& l : lines)
    if (l.value("event", 0) == type) out.push_back(l);
  return out;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/e2e_talk_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty() && std::getenv("DEVLINK_E2E_KEEP") == nullptr)
      (void)std::system(("rm -rf '" + path + "'").c_str());
  }
};

// The gateway on a free port with recording on; a start that lost its port
// to another process is retried on a new one.
struct RunningGateway {
  std::unique_ptr<Lines> out;  // first: the process ends the reader that feeds it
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
    if (!g.process->start(DEVLINK_GATEWAY_PATH, {"--port", std::to_string(port), "--record-dir", dir}, error))
      return RunningGateway();
    const bool answered =
        g.out->wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "init").empty(); });
    if (answered && with(g.out->snapshot(), "cmd", "init").front().value("ok", false)) {
      g.port = port;
      return g;
    }
    error = (answered ? with(g.out->snapshot(), "cmd", "init").front().dump() : "no init result") + "\n" +
            g.process->stderr_tail();
  }
  return RunningGateway();
}

// Polls until the file at `path` holds at least `n` bytes.
bool wait_file(const std::string& path, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (read_file(path).size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

bool has_line(ChildProcess& p, const std::string& start) {
  for (const std::string& l : p.stderr_lines())
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

TEST(GatewayTalk, AudioArrivesByteIdenticalBothWaysAndACloseEndsTheLink) {
  if (!VEK_TEST_MEDIA) GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
  const std::string audio = read_file(VEK_TEST_TALK);
  ASSERT_EQ(audio.size(), 80000u);
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string say = audio.substr(kSayFrom, kSayBytes);
  const std::string sayFile = dir.path + "/say.alaw";
  ASSERT_TRUE(write_file(sayFile, say));
  const std::string recordDir = dir.path + "/rec";
  const std::string heardDir = dir.path + "/heard";

  std::string error;
  RunningGateway gw = start_gateway(recordDir, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  Lines& out = *gw.out;

  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        {"--server", "127.0.0.1:" + std::to_string(gw.port), "--ids", "TALK01,TALK02",
                         "--talk-audio", VEK_TEST_TALK, "--talk-record", heardDir, "--talk-signal", "1",
                         "--talk-signal-after", "0.2", "--alarm-interval", "0", "--report", "0", "--drain", "1",
                         "--verbose"},
                        error))
      << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return events(ls, 45).size() >= 2; }))
      << "no talk signals\n" << sim.stderr_tail() << gateway.stderr_tail();

  ASSERT_TRUE(gateway.write_stdin("talk TALK01 " + sayFile + "\n"));
  ASSERT_TRUE(gateway.write_stdin("talk TALK02 " + sayFile + "\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return with(ls, "cmd", "talk").size() >= 2; }));
  const std::vector<nlohmann::json> talks = with(out.snapshot(), "cmd", "talk");
  for (const nlohmann::json& t : talks) ASSERT_EQ(t.value("ok", false), true) << t;
  const std::string full = talks[0]["handle"];
  const std::string cut = talks[1]["handle"];
  ASSERT_EQ(talks[0]["deviceid"], "TALK01");

  // The second talk is closed once the device has heard some of it.
  const std::string heardCut = heardDir + "/TALK02-talk-1.g711";
  ASSERT_TRUE(wait_file(heardCut, 3200)) << sim.stderr_tail();
  ASSERT_TRUE(gateway.write_stdin("close " + cut + "\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "close").empty(); }));
  const nlohmann::json closed = with(out.snapshot(), "cmd", "close").front();
  EXPECT_EQ(closed.value("ok", false), true) << closed;
  EXPECT_EQ(closed["talk"], true) << closed;
  EXPECT_LT(closed.value("sent_bytes", 0L), static_cast<long>(kSayBytes)) << "closed mid-transfer: " << closed;
  bool stopSeen = false;
  bool linkEnded = false;
  for (int i = 0; i < 600 && !(stopSeen && linkEnded); ++i) {
    stopSeen = has_line(sim, "[TALK02] talk stop request");
    linkEnded = has_line(sim, "[TALK02] talk link: closed");
    if (!(stopSeen && linkEnded)) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(stopSeen) << sim.stderr_tail();
  EXPECT_TRUE(linkEnded) << sim.stderr_tail();

  // The first goes out whole; once the device has heard all of it, it ends.
  ASSERT_TRUE(out.wait(
      [&](const std::vector<nlohmann::json>& ls) { return !with(with(ls, "talk", "sent"), "handle", full).empty(); }))
      << gateway.stderr_tail();
  const std::string heardFull = heardDir + "/TALK01-talk-1.g711";
  ASSERT_TRUE(wait_file(heardFull, kSayBytes)) << read_file(heardFull).size() << "\n" << sim.stderr_tail();
  ASSERT_TRUE(gateway.write_stdin("talkstop " + full + "\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "talkstop").empty(); }));
  EXPECT_EQ(with(out.snapshot(), "cmd", "talkstop").front().value("ok", false), true);
  EXPECT_TRUE(read_file(heardFull) == say) << "the device heard something else";
  const std::string heard = read_file(heardCut);
  EXPECT_LT(heard.size(), say.size());
  EXPECT_TRUE(say.compare(0, heard.size(), heard) == 0) << "not the start of the file";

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
  for (const std::string& l : sim.stderr_lines()) EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
  ASSERT_TRUE(out.bad().empty()) << out.bad().front();

  // What the gateway recorded of each talk: the device's audio, looping,
  // byte for byte, as many bytes as the device sent.
  const std::vector<nlohmann::json> lines = out.snapshot();
  const std::vector<nlohmann::json> stops = with(lines, "record", "stop");
  ASSERT_EQ(stops.size(), 2u);
  long recorded = 0;
  for (const nlohmann::json& stop : stops) {
    SCOPED_TRACE(stop.dump());
    EXPECT_EQ(stop["talk"], true);
    EXPECT_EQ(stop["reason"], "closed");
    EXPECT_FALSE(stop.contains("lost_frames"));
    const std::string bytes = read_file(recordDir + "/" + stop["file"].get<std::string>());
    EXPECT_EQ(stop.value("bytes", -1L), static_cast<long>(bytes.size()));
    EXPECT_GT(bytes.size(), 0u);
    std::string looped;
    while (looped.size() < bytes.size()) looped += audio;
    EXPECT_TRUE(looped.compare(0, bytes.size(), bytes) == 0) << "not the device's audio";
    recorded += static_cast<long>(bytes.size());
  }
  EXPECT_GE(summary.value("talk_bytes_sent", 0L), recorded) << summary;
  EXPECT_EQ(summary.value("talk_bytes_received", 0L), static_cast<long>(kSayBytes + heard.size())) << summary;
  EXPECT_EQ(summary.value("talk_requests", 0), 2) << summary;
  EXPECT_EQ(summary.value("talk_links", 0), 2) << summary;
  EXPECT_EQ(summary.value("talk_stops", 0), 2) << summary;
  EXPECT_EQ(summary.value("talk_signals", 0), 2) << summary;
  EXPECT_EQ(summary.value("talk_signal_answers", 0), 0) << "flag 1 is not answered: " << summary;

  // The talk signals, as the host saw them.
  for (const nlohmann::json& e : events(lines, 45)) {
    ASSERT_TRUE(e["data"].is_object()) << e;
    EXPECT_EQ(e["data"]["audio_flag"], 1) << e;
    EXPECT_EQ(e["data"]["channel"], 1) << e;
  }
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
