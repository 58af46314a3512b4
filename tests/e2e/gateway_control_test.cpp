// End to end through the real programs: devlink-gateway and devlink-sim with
// 50 devices that take a second to answer. 50 configuration transfers, one
// to each device, typed at the gateway at once, all come back with the
// device's answer (the block sent) in about the time of one answer, not of
// fifty: each waits on a host thread of its own and no wait holds up
// another device. Serial data sent to a device comes back as event 43. Both
// programs end cleanly, and the devices counted every transfer and the
// serial data.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "gateway_run.h"
#include "json_check.h"
#include "temp_dir.h"

namespace vek {
namespace testsupport {
namespace {

constexpr int kDevices = 50;
constexpr double kAnswerSeconds = 1.0;

std::string device_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "CFG%06d", i);
  return id;
}

TEST(GatewayControl, FiftySynchronousTransfersTakeAboutOneAnswer) {
  TempDir dir("devlink-e2e-ctrl-");
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.path + "/config.txt";
  const std::string block = "timezone=UTC,level=3#\nname=\"fleet\"\n";
  {
    std::ofstream out(file, std::ios::binary);
    out << block;
    ASSERT_TRUE(out.good());
  }

  std::string error;
  RunningGateway gw = start_gateway({}, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  GatewayLines& out = *gw.out;

  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        quiet_sim_args(gw.port, "1",
                                       {"--devices", std::to_string(kDevices), "--id-prefix", "CFG",
                                        "--answer-delay", std::to_string(kAnswerSeconds)}),
                        error))
      << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) {
    return registered(ls) >= static_cast<std::size_t>(kDevices);
  })) << sim.stderr_tail();

  const auto begin = std::chrono::steady_clock::now();
  std::string lines;
  for (int i = 1; i <= kDevices; ++i) lines += "config " + device_id(i) + " " + file + " 3\n";
  ASSERT_TRUE(gateway.write_stdin(lines));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) {
    return with(ls, "cmd", "config").size() >= static_cast<std::size_t>(kDevices);
  })) << gateway.stderr_tail();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // One after the other they would take 50 s; at once about one answer.
  EXPECT_LT(took, 15 * kAnswerSeconds) << took << " s";
  EXPECT_GE(took, 0.9 * kAnswerSeconds) << took << " s";

  std::vector<std::string> answered;
  for (const nlohmann::json& l : with(out.snapshot(), "cmd", "config")) {
    EXPECT_EQ(l.value("ok", false), true) << l;
    EXPECT_EQ(l.value("answer", std::string()), block) << l;
    answered.push_back(l.value("deviceid", std::string()));
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kDevices));
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(std::unique(answered.begin(), answered.end()), answered.end()) << "a device answered twice";

  // Serial data: echoed by the device, back as event 43 with its hex text.
  ASSERT_TRUE(gateway.write_stdin("serial " + device_id(7) + " 01ab\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !events(ls, 43).empty(); }));
  for (const nlohmann::json& l : events(out.snapshot(), 43)) {
    EXPECT_EQ(l["data"]["deviceid"], device_id(7));
    EXPECT_EQ(l["data"]["comdata_tran"], "01AB");
  }

  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim));
  const nlohmann::json summary = last_json_line(sim.stdout_lines());
  ASSERT_TRUE(summary.is_object()) << sim.stderr_tail();
  EXPECT_EQ(summary.value("config_transfers", 0), kDevices) << summary;
  EXPECT_EQ(summary.value("config_bytes", 0L), static_cast<long>(kDevices * block.size())) << summary;
  EXPECT_EQ(summary.value("serial_received", 0), 1) << summary;
  EXPECT_EQ(summary.value("control_malformed", -1), 0) << summary;
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(gateway));
  EXPECT_TRUE(out.bad().empty()) << out.bad().front();
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
