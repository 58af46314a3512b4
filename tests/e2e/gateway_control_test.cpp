// End to end through the real programs: devlink-gateway and devlink-sim with
// 50 devices that take a second to answer. 50 configuration transfers, one
// to each device, typed at the gateway at once, all come back with the
// device's answer (the block sent) in about the time of one answer, not of
// fifty: each waits on a host thread of its own and no wait holds up
// another device. Serial data sent to a device comes back as event 43.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "json_check.h"

namespace vek {
namespace testsupport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kLimit{60};
constexpr int kDevices = 50;
constexpr double kAnswerSeconds = 1.0;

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

std::size_t count(const std::vector<nlohmann::json>& lines, const char* key, const nlohmann::json& value) {
  std::size_t n = 0;
  for (const nlohmann::json& l : lines)
    if (l.contains(key) && l[key] == value) ++n;
  return n;
}

std::string device_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "CFG%06d", i);
  return id;
}

TEST(GatewayControl, FiftySynchronousTransfersTakeAboutOneAnswer) {
  char dir[] = "/tmp/devlink-e2e-ctrl-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/config.txt";
  const std::string block = "timezone=UTC,level=3#\nname=\"fleet\"\n";
  {
    std::ofstream out(file, std::ios::binary);
    out << block;
  }

  Lines out;
  ChildProcess gateway;
  std::string error;
  gateway.on_stdout_line([&](const std::string& l) { out.on_line(l); });
  const int port = free_tcp_port();
  ASSERT_TRUE(gateway.start(DEVLINK_GATEWAY_PATH, {"--port", std::to_string(port)}, error)) << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return count(ls, "cmd", "init") > 0; }));
  ASSERT_EQ(count(out.snapshot(), "ok", true), 1u) << gateway.stderr_tail();

  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        {"--server", "127.0.0.1:" + std::to_string(port), "--devices",
                         std::to_string(kDevices), "--id-prefix", "CFG", "--answer-delay",
                         std::to_string(kAnswerSeconds), "--alarm-interval", "0", "--report", "0",
                         "--drain", "1"},
                        error))
      << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) {
    return count(ls, "event", 26) >= static_cast<std::size_t>(kDevices);
  })) << sim.stderr_tail();

  const auto begin = std::chrono::steady_clock::now();
  std::string lines;
  for (int i = 1; i <= kDevices; ++i) lines += "config " + device_id(i) + " " + file + " 3\n";
  ASSERT_TRUE(gateway.write_stdin(lines));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) {
    return count(ls, "cmd", "config") >= static_cast<std::size_t>(kDevices);
  })) << gateway.stderr_tail();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // One after the other they would take 50 s; at once about one answer.
  EXPECT_LT(took, 15 * kAnswerSeconds) << took << " s";
  EXPECT_GE(took, 0.9 * kAnswerSeconds) << took << " s";

  std::vector<std::string> answered;
  for (const nlohmann::json& l : out.snapshot()) {
    if (!l.contains("cmd") || l["cmd"] != "config") continue;
    EXPECT_EQ(l.value("ok", false), true) << l;
    EXPECT_EQ(l.value("answer", std::string()), block) << l;
    answered.push_back(l.value("deviceid", std::string()));
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(std::unique(answered.begin(), answered.end()), answered.end()) << "a device answered twice";

  // Serial data: echoed by the device, back as event 43 with its hex text.
  ASSERT_TRUE(gateway.write_stdin("serial " + device_id(7) + " 01ab\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return count(ls, "event", 43) > 0; }));
  for (const nlohmann::json& l : out.snapshot()) {
    if (!l.contains("event") || l["event"] != 43) continue;
    EXPECT_EQ(l["data"]["deviceid"], device_id(7));
    EXPECT_EQ(l["data"]["comdata_tran"], "01AB");
  }
  EXPECT_TRUE(out.bad().empty()) << out.bad().front();

  ASSERT_TRUE(gateway.write_stdin("quit\n"));
  (void)std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
