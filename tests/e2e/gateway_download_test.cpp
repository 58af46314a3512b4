// End to end through the real programs: devlink-gateway with a record
// directory and devlink-sim. 20 devices each send a 5 MB file at once, as
// fast as the links take them: every file the gateway completes has the
// SHA-256 that devlink-sim --print-sha256 gives for it, on its line and on
// disk. A snapshot download arrives identical to the test picture. A slow
// download closed by command while it runs ends its link: the device sees
// the server's close, the gateway reports the file incomplete.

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

constexpr int kDevices = 20;
constexpr long long kFileSize = 5 * 1024 * 1024;
constexpr long long kSlowSize = 50 * 1024 * 1024;
constexpr seconds kLimit{60};

std::string device_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "DL%04d", n);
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
    char tmpl[] = "/tmp/e2e_download_XXXXXX";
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

// What devlink-sim says the file NAME of `size` bytes hashes to.
std::string device_sha256(const std::string& name, long long size) {
  ChildProcess p;
  std::string error;
  if (!p.start(DEVLINK_SIM_PATH, {"--print-sha256", name, "--file-size", std::to_string(size)}, error)) return error;
  int status = -1;
  if (!p.wait_exit(kLimit, status) || status != 0 || p.stdout_lines().empty()) return "no answer";
  return parse_event(p.stdout_lines().front()).value("sha256", "");
}

std::vector<std::string> sim_args(int port, const std::vector<std::string>& more) {
  std::vector<std::string> a = {"--server", "127.0.0.1:" + std::to_string(port), "--alarm-interval", "0",
                                "--report", "0", "--drain", "0", "--verbose"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(GatewayDownload, TwentyFilesAtOnceASnapshotAndAClose) {
  const std::string picture = VEK_TEST_MEDIA ? read_file(VEK_TEST_PICTURE) : std::string();
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  RunningGateway gw = start_gateway(dir.path, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  Lines& out = *gw.out;

  std::vector<std::string> more = {"--devices", std::to_string(kDevices), "--id-prefix", "DL", "--id-width", "4",
                                   "--file-size", std::to_string(kFileSize)};
  if (!picture.empty()) more.insert(more.end(), {"--picture", VEK_TEST_PICTURE});
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH, sim_args(gw.port, more), error)) << error;
  // One device whose download is paced, to be closed while it runs.
  ChildProcess slow;
  ASSERT_TRUE(slow.start(DEVLINK_SIM_PATH,
                         sim_args(gw.port, {"--ids", "SLOW1", "--file-size", std::to_string(kSlowSize),
                                            "--download-rate", "2000000"}),
                         error))
      << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return registered(ls) >= kDevices + 1; }, kLimit))
      << registered(out.snapshot()) << " registered\n" << sim.stderr_tail();

  // Every device at once: the commands go in one write.
  std::string commands;
  for (int i = 1; i <= kDevices; ++i) commands += "download " + device_id(i) + " rec/ch1-" + std::to_string(i) + ".264\n";
  commands += "download SLOW1 big.bin\n";
  ASSERT_TRUE(gateway.write_stdin(commands));
  auto wait_completes = [&](std::size_t n) {
    return out.wait(
        [&](const std::vector<nlohmann::json>& ls) { return with(ls, "download", "complete").size() >= n; }, kLimit);
  };
  ASSERT_TRUE(wait_completes(kDevices)) << with(out.snapshot(), "download", "complete").size() << " complete\n"
                                        << sim.stderr_tail() << gateway.stderr_tail();
  // A snapshot download takes every download link of its device while it
  // is open, so it comes after that device's file.
  if (!picture.empty()) {
    ASSERT_TRUE(gateway.write_stdin("snapdownload " + device_id(1) + " pic/0001.jpg\n"));
    ASSERT_TRUE(wait_completes(kDevices + 1)) << sim.stderr_tail() << gateway.stderr_tail();
  }
  for (const nlohmann::json& r : with(out.snapshot(), "cmd", "download")) EXPECT_TRUE(r.value("ok", false)) << r;

  // The slow one is closed once part of it is on disk.
  const nlohmann::json slowStart = with(with(out.snapshot(), "cmd", "download"), "deviceid", "SLOW1").at(0);
  const std::string slowHandle = slowStart.value("handle", "");
  bool flowing = false;
  for (std::size_t asked = 1; !flowing && asked < 600; ++asked) {
    ASSERT_TRUE(gateway.write_stdin("recordings\n"));
    ASSERT_TRUE(out.wait(
        [asked](const std::vector<nlohmann::json>& ls) { return with(ls, "cmd", "recordings").size() >= asked; },
        kLimit));
    const nlohmann::json list = with(out.snapshot(), "cmd", "recordings").back()["downloads"];
    for (const nlohmann::json& d : list)
      if (d.value("handle", "") == slowHandle && d.value("bytes", 0LL) > 0) flowing = true;
    if (!flowing) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(flowing) << slowStart << "\n" << slow.stderr_tail();
  ASSERT_TRUE(gateway.write_stdin("close " + slowHandle + "\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "close").empty(); }, kLimit));
  const nlohmann::json closed = with(out.snapshot(), "cmd", "close").front();
  EXPECT_TRUE(closed.value("ok", false)) << closed;
  EXPECT_FALSE(closed.value("complete", true)) << closed;
  const std::string seen = "[SLOW1] download link big.bin: closed by the server after ";
  bool deviceSaw = false;
  for (int i = 0; i < 200 && !deviceSaw; ++i) {
    for (const std::string& l : slow.stderr_lines()) deviceSaw = deviceSaw || l.rfind(seen, 0) == 0;
    if (!deviceSaw) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(deviceSaw) << slow.stderr_tail();

  for (ChildProcess* p : {&sim, &slow}) ASSERT_TRUE(p->signal(SIGINT));
  std::vector<nlohmann::json> summaries;
  for (ChildProcess* p : {&sim, &slow}) {
    int status = -1;
    ASSERT_TRUE(p->wait_exit(kLimit, status)) << p->stderr_tail();
    EXPECT_EQ(status, 0);
    nlohmann::json summary;
    for (const std::string& l : p->stdout_lines())
      if (is_valid_json(l)) summary = parse_event(l);
    summaries.push_back(summary);
  }
  ASSERT_TRUE(gateway.signal(SIGINT));
  int gatewayStatus = -1;
  ASSERT_TRUE(gateway.wait_exit(kLimit, gatewayStatus)) << gateway.stderr_tail();
  EXPECT_EQ(gatewayStatus, 0) << gateway.stderr_tail(60);
  for (const std::string& l : gateway.stderr_lines()) EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
  EXPECT_TRUE(out.bad().empty()) << out.bad().front();

  // Every file: the device's bytes, on the line and on disk.
  const std::vector<nlohmann::json> lines = out.snapshot();
  std::map<std::string, nlohmann::json> complete;  // by device
  for (const nlohmann::json& c : with(lines, "download", "complete")) complete[c.value("name", "")] = c;
  const std::string expected1 = device_sha256("rec/ch1-1.264", kFileSize);
  for (int i = 1; i <= kDevices; ++i) {
    const std::string name = "rec/ch1-" + std::to_string(i) + ".264";
    SCOPED_TRACE(name);
    ASSERT_EQ(complete.count(name), 1u);
    const nlohmann::json& c = complete[name];
    EXPECT_EQ(c.value("deviceid", ""), device_id(i));
    EXPECT_EQ(c.value("bytes", 0LL), kFileSize);
    EXPECT_EQ(c.value("file_size", 0LL), kFileSize);
    // One look-up costs a run of devlink-sim: the first and the last by it,
    // the others by the file on disk against the line.
    if (i == 1 || i == kDevices) {
      EXPECT_EQ(c.value("sha256", ""), device_sha256(name, kFileSize));
    }
    const std::string bytes = read_file(dir.path + "/" + c.value("file", ""));
    EXPECT_EQ(static_cast<long long>(bytes.size()), kFileSize);
    EXPECT_EQ(vek::sim::Sha256::hex_of(bytes.data(), bytes.size()), c.value("sha256", ""));
    if (i > 1) {
      EXPECT_NE(c.value("sha256", ""), expected1) << "files of different names differ";
    }
  }
  EXPECT_EQ(summaries[0].value("downloads_completed", 0), kDevices + (picture.empty() ? 0 : 1)) << summaries[0];
  EXPECT_EQ(summaries[0].value("download_server_closes", -1), 0) << summaries[0];
  EXPECT_EQ(summaries[1].value("download_server_closes", 0), 1) << summaries[1];
  EXPECT_EQ(summaries[1].value("downloads_completed", -1), 0) << summaries[1];

  const std::vector<nlohmann::json> incomplete = with(lines, "download", "incomplete");
  ASSERT_EQ(incomplete.size(), 1u);
  EXPECT_EQ(incomplete[0].value("name", ""), "big.bin");
  EXPECT_EQ(incomplete[0].value("reason", ""), "closed");
  EXPECT_LT(incomplete[0].value("bytes", kSlowSize), kSlowSize);
  EXPECT_EQ(incomplete[0].value("file_size", 0LL), kSlowSize);

  if (picture.empty()) {
    std::printf("no test media: the snapshot download was left out\n");
    return;
  }
  ASSERT_EQ(complete.count("pic/0001.jpg"), 1u);
  const nlohmann::json& snap = complete["pic/0001.jpg"];
  EXPECT_EQ(snap.value("bytes", 0LL), static_cast<long long>(picture.size()));
  EXPECT_TRUE(read_file(dir.path + "/" + snap.value("file", "")) == picture) << "the picture differs";
  EXPECT_EQ(snap.value("sha256", ""), vek::sim::Sha256::hex_of(picture.data(), picture.size()));
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
