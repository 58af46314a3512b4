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
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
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
using std::chrono::seconds;

constexpr int kDevices = 50;
constexpr long long kImageSize = 10 * 1024 * 1024;
constexpr seconds kLimit{120};

std::string device_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "UG%04d", n);
  return id;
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
  TempDir dir("e2e_upgrade_");
  ASSERT_FALSE(dir.path.empty());
  std::string image(static_cast<std::size_t>(kImageSize), '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string firmware = dir.path + "/fw.bin";
  std::ofstream(firmware, std::ios::binary) << image;
  const std::string sha = vek::sim::Sha256::hex_of(image.data(), image.size());

  std::string error;
  RunningGateway gw = start_gateway({"--upgrade-timeout", "5"}, error, kLimit);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  GatewayLines& out = *gw.out;
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        quiet_sim_args(gw.port, "0",
                                       {"--devices", std::to_string(kDevices), "--id-prefix", "UG", "--id-width", "4",
                                        "--upgrade-dir", dir.path + "/img", "--upgrade-fail", "0.1"}),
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

  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim, kLimit));
  const nlohmann::json summary = last_json_line(sim.stdout_lines());
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(gateway, kLimit));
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
