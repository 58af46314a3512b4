// End to end through the real programs: devlink-gateway and devlink-sim.
// A 10 MB firmware image goes to 50 devices at once with "upgrade all":
// every device that reports success holds an image with the file's SHA-256
// (devlink-sim --upgrade-dir writes each whole image), each device's lines
// carry bytes that never fall and end in its result, and the share the
// simulator makes fail or stall mid-image (--upgrade-fail) reports failure,
// and nothing else does.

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

#include "Sha256.h"
#include "child_process.h"
#include "free_port.h"
#include "json_check.h"

namespace vek {
namespace testsupport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kDevices = 50;
constexpr long long kImageSize = 10 * 1024 * 1024;
constexpr seconds kLimit{120};

std::string device_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "UG%04d", n);
  return id;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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

std::vector<nlohmann::json> with(const std::vector<nlohmann::json>& lines, const char* key, const std::string& value) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& l : lines)
    if (l.contains(key) && l[key].is_string() && l[key] == value) out.push_back(l);
  return out;
}
std::size_t registered(const std::vector<nlohmann::json>& lines) {
  std::size_t n = 0;
  for (const nlohmann::json& l : lines) n += l.value("event", 0) == 26 ? 1 : 0;
  return n;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/e2e_upgrade_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty() && std::getenv("DEVLINK_E2E_KEEP") == nullptr)
      (void)std::system(("rm -rf '" + path + "'").c_str());
  }
};

struct RunningGateway {
  std::unique_ptr<Lines> out;  // outlives the process and its reader thread
  std::unique_ptr<ChildProcess> process;
  int port = -1;
};

// Another process may take the port between the look-up and the bind: a
// failed start is retried on a new port.
RunningGateway start_gateway(std::string& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    RunningGateway g;
    g.out.reset(new Lines());
    g.process.reset(new ChildProcess());
    Lines* sink = g.out.get();
    g.process->on_stdout_line([sink](const std::string& l) { sink->on_line(l); });
    const int port = free_tcp_port();
    if (!g.process->start(DEVLINK_GATEWAY_PATH, {"--port", std::to_string(port), "--upgrade-timeout", "5"}, error))
      return RunningGateway();
    const bool answered =
        g.out->wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "init").empty(); }, kLimit);
    if (answered && with(g.out->snapshot(), "cmd", "init").front().value("ok", false)) {
      g.port = port;
      return g;
    }
    error = (answered ? with(g.out->snapshot(), "cmd", "init").front().dump() : "no init result") + "\n" +
            g.process->stderr_tail();
  }
  return RunningGateway();
}

bool is_result(const nlohmann::json& l) {
  const std::string u = l.value("upgrade", "");
  return u == "succeeded" || u == "failed";
}

// The devices without a result so far, each with its last line.
std::string without_result(const std::vector<nlohmann::json>& lines) {
  std::map<std::string, nlohmann::json> last;
  std::set<std::string> ended;
  for (const nlohmann::json& l : lines) {
    if (!l.contains("upgrade")) continue;
    last[l.value("deviceid", "")] = l;
    if (is_result(l)) ended.insert(l.value("deviceid", ""));
  }
  std::string out;
  for (int i = 1; i <= kDevices; ++i) {
    const std::string id = device_id(i);
    if (ended.count(id) != 0) continue;
    out += id + ": " + (last.count(id) != 0 ? last[id].dump() : std::string("no line")) + "\n";
  }
  return out;
}

TEST(GatewayUpgrade, TenMegabytesToFiftyDevicesAtOnce) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string image(static_cast<std::size_t>(kImageSize), '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string firmware = dir.path + "/fw.bin";
  std::ofstream(firmware, std::ios::binary) << image;
  const std::string sha = vek::sim::Sha256::hex_of(image.data(), image.size());

  std::string error;
  RunningGateway gw = start_gateway(error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  Lines& out = *gw.out;
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        {"--server", "127.0.0.1:" + std::to_string(gw.port), "--alarm-interval", "0", "--report", "0",
                         "--drain", "0", "--verbose", "--devices", std::to_string(kDevices), "--id-prefix", "UG",
                         "--id-width", "4", "--upgrade-dir", dir.path + "/img", "--upgrade-fail", "0.1"},
                        error))
      << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return registered(ls) >= kDevices; }, kLimit))
      << registered(out.snapshot()) << " registered\n" << sim.stderr_tail();

  ASSERT_TRUE(gateway.write_stdin("upgrade all " + firmware + " V2.0\n"));
  ASSERT_TRUE(out.wait(
      [](const std::vector<nlohmann::json>& ls) {
        std::size_t n = 0;
        for (const nlohmann::json& l : ls) n += is_result(l) ? 1 : 0;
        return n >= kDevices;
      },
      kLimit))
      << without_result(out.snapshot()) << sim.stderr_tail() << gateway.stderr_tail();
  const nlohmann::json started = with(out.snapshot(), "cmd", "upgrade").at(0);
  EXPECT_TRUE(started.value("ok", false)) << started;
  EXPECT_EQ(started["started"].size(), static_cast<std::size_t>(kDevices)) << started;
  EXPECT_FALSE(started.contains("refused")) << started;
  // Late texts of an ended upgrade would show now.
  std::this_thread::sleep_for(milliseconds(500));

  ASSERT_TRUE(sim.signal(SIGINT));
  int status = -1;
  ASSERT_TRUE(sim.wait_exit(kLimit, status)) << sim.stderr_tail();
  EXPECT_EQ(status, 0);
  nlohmann::json summary;
  for (const std::string& l : sim.stdout_lines())
    if (is_valid_json(l)) summary = parse_event(l);
  ASSERT_TRUE(gateway.signal(SIGINT));
  int gatewayStatus = -1;
  ASSERT_TRUE(gateway.wait_exit(kLimit, gatewayStatus)) << gateway.stderr_tail();
  EXPECT_EQ(gatewayStatus, 0) << gateway.stderr_tail(60);
  for (const std::string& l : gateway.stderr_lines()) EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
  EXPECT_TRUE(out.bad().empty()) << out.bad().front();

  // The devices the simulator made misbehave, by its trace.
  std::set<std::string> faulted;
  for (const std::string& l : sim.stderr_lines()) {
    if (l.find("upgrade link: fails on purpose") == std::string::npos &&
        l.find("upgrade link: stalls on purpose") == std::string::npos)
      continue;
    if (l.size() > 1 && l[0] == '[') faulted.insert(l.substr(1, l.find(']') - 1));
  }
  EXPECT_EQ(faulted.size(), 5u);
  EXPECT_EQ(summary.value("upgrades_faulted", 0), 5) << summary;
  EXPECT_EQ(summary.value("upgrades_ok", 0), kDevices - 5) << summary;
  EXPECT_EQ(summary.value("upgrades_bad", -1), 0) << summary;

  const std::vector<nlohmann::json> lines = out.snapshot();
  for (int i = 1; i <= kDevices; ++i) {
    const std::string id = device_id(i);
    SCOPED_TRACE(id);
    std::vector<nlohmann::json> mine;
    for (const nlohmann::json& l : with(lines, "deviceid", id))
      if (l.contains("upgrade")) mine.push_back(l);
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine.front().value("upgrade", ""), "begin");
    long long bytes = -1;
    for (std::size_t k = 0; k < mine.size(); ++k) {
      EXPECT_GE(mine[k].value("bytes", -1LL), bytes) << mine[k];
      bytes = mine[k].value("bytes", -1LL);
      EXPECT_EQ(is_result(mine[k]), k + 1 == mine.size()) << "the result comes last, once: " << mine[k];
      EXPECT_EQ(mine[k].value("file_size", 0LL), kImageSize);
    }
    const std::string result = mine.back().value("upgrade", "");
    const std::string stored = dir.path + "/img/" + id + ".bin";
    if (faulted.count(id) != 0) {
      EXPECT_EQ(result, "failed") << mine.back();
      EXPECT_FALSE(std::ifstream(stored).good());
    } else {
      EXPECT_EQ(result, "succeeded") << mine.back();
      EXPECT_EQ(bytes, kImageSize);
      // No "sent" check: the library reports the end of file from the
      // sender thread after queueing it, and the device's verdict, from a
      // loop thread, may come first; the gateway writes nothing after it.
      const std::string got = read_file(stored);
      EXPECT_EQ(static_cast<long long>(got.size()), kImageSize);
      EXPECT_EQ(vek::sim::Sha256::hex_of(got.data(), got.size()), sha);
    }
  }
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
