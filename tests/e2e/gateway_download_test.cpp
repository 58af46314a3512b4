// End to end through the real programs: devlink-gateway with a record
// directory and devlink-sim. 20 devices each send a 5 MB file at once, as
// fast as the links take them: every file the gateway completes has the
// SHA-256 that devlink-sim --print-sha256 gives for it, on its line and on
// disk. A snapshot download arrives identical to the test picture. A slow
// download closed by command while it runs ends its link: the device sees
// the server's close, the gateway reports the file incomplete.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Sha256.h"
#include "child_process.h"
#include "gateway_run.h"
#include "json_check.h"
#include "read_file.h"
#include "temp_dir.h"

namespace vek {
namespace testsupport {
namespace {

using std::chrono::milliseconds;

constexpr int kDevices = 20;
constexpr long long kFileSize = 5 * 1024 * 1024;
constexpr long long kSlowSize = 50 * 1024 * 1024;

std::string device_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "DL%04d", n);
  return id;
}

// What devlink-sim says the file NAME of `size` bytes hashes to.
std::string device_sha256(const std::string& name, long long size) {
  ChildProcess p;
  std::string error;
  if (!p.start(DEVLINK_SIM_PATH, {"--print-sha256", name, "--file-size", std::to_string(size)}, error)) return error;
  int status = -1;
  if (!p.wait_exit(kProgramLimit, status) || status != 0 || p.stdout_lines().empty()) return "no answer";
  return parse_event(p.stdout_lines().front()).value("sha256", "");
}

TEST(GatewayDownload, TwentyFilesAtOnceASnapshotAndAClose) {
  const std::string picture = VEK_TEST_MEDIA ? read_file(VEK_TEST_PICTURE) : std::string();
  TempDir dir("e2e_download_");
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  RunningGateway gw = start_gateway({"--record-dir", dir.path}, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  GatewayLines& out = *gw.out;

  std::vector<std::string> more = {"--devices", std::to_string(kDevices), "--id-prefix", "DL", "--id-width", "4",
                                   "--file-size", std::to_string(kFileSize)};
  if (!picture.empty()) more.insert(more.end(), {"--picture", VEK_TEST_PICTURE});
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH, quiet_sim_args(gw.port, "0", more), error)) << error;
  // One device whose download is paced, to be closed while it runs.
  ChildProcess slow;
  ASSERT_TRUE(slow.start(DEVLINK_SIM_PATH,
                         quiet_sim_args(gw.port, "0",
                                        {"--ids", "SLOW1", "--file-size", std::to_string(kSlowSize),
                                         "--download-rate", "2000000"}),
                         error))
      << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return registered(ls) >= kDevices + 1; }))
      << registered(out.snapshot()) << " registered\n" << sim.stderr_tail();

  // Every device at once: the commands go in one write.
  std::string commands;
  for (int i = 1; i <= kDevices; ++i) commands += "download " + device_id(i) + " rec/ch1-" + std::to_string(i) + ".264\n";
  commands += "download SLOW1 big.bin\n";
  ASSERT_TRUE(gateway.write_stdin(commands));
  auto wait_completes = [&](std::size_t n) {
    return out.wait(
        [&](const std::vector<nlohmann::json>& ls) { return with(ls, "download", "complete").size() >= n; });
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
        [asked](const std::vector<nlohmann::json>& ls) { return with(ls, "cmd", "recordings").size() >= asked; }));
    const nlohmann::json list = with(out.snapshot(), "cmd", "recordings").back()["downloads"];
    for (const nlohmann::json& d : list)
      if (d.value("handle", "") == slowHandle && d.value("bytes", 0LL) > 0) flowing = true;
    if (!flowing) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(flowing) << slowStart << "\n" << slow.stderr_tail();
  ASSERT_TRUE(gateway.write_stdin("close " + slowHandle + "\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "close").empty(); }));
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

  std::vector<nlohmann::json> summaries;
  for (ChildProcess* p : {&sim, &slow}) {
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*p));
    summaries.push_back(last_json_line(p->stdout_lines()));
  }
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(gateway));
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
