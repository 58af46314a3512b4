// End to end through the real programs: devlink-gateway records a
// simulated device's stream as MP4 segments (--record-format mp4) and is
// killed with SIGKILL in the middle of one. A finished segment is readable
// while the next one is written; after the kill every finished segment is
// whole (ffprobe decodes the frames its stop line counted, without a
// complaint), the one being written plays up to its last fragment, and
// ffmpeg takes the device's H.264 back out of the files, byte for byte.
// Skips without the test media or ffprobe.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "ffprobe.h"
#include "gateway_run.h"
#include "json_check.h"
#include "read_file.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace vek {
namespace testsupport {
namespace {

std::vector<nlohmann::json> stops(GatewayLines& out, const std::string& reason) {
  std::vector<nlohmann::json> got;
  for (const nlohmann::json& l : with(out.snapshot(), "record", "stop"))
    if (l.value("reason", "") == reason) got.push_back(l);
  return got;
}

TEST(GatewayRecordMp4, AKilledGatewayLeavesEveryFinishedSegmentWholeAndTheLastPlayable) {
  if (!VEK_TEST_MEDIA) GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe missing";
  const std::string clip = read_file(VEK_TEST_CLIP_10S);
  ASSERT_FALSE(clip.empty());
  TempDir dir("e2e_mp4_");
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  RunningGateway gw = start_gateway(
      {"--record-dir", dir.path, "--record-format", "mp4", "--segment-seconds", "1", "--auto-video", "1"}, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  GatewayLines& out = *gw.out;
  // 100 frames a second, stamped 10 ms apart: the clip's key frames (every
  // 50 frames) are half a second of stream time apart, so a segment is 100
  // frames, a second, and its fragments 50 frames each.
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        quiet_sim_args(gw.port, "1", {"--devices", "1", "--clip", VEK_TEST_CLIP_10S, "--frame-rate", "100"}),
                        error))
      << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) {
    std::size_t n = 0;
    for (const nlohmann::json& l : with(ls, "record", "stop")) n += l.value("reason", "") == "segment";
    return n >= 2;
  })) << gw.process->stderr_tail() << sim.stderr_tail();

  // Readable while the next ones are written.
  const std::vector<nlohmann::json> finished = stops(out, "segment");
  const std::string first = dir.path + "/" + finished.front().value("file", "");
  EXPECT_EQ(probe(first).frames, finished.front().value("frames", 0L));
  EXPECT_EQ(finished.front().value("frames", 0L), 100);

  // Killed once the segment being written holds a fragment.
  const std::vector<nlohmann::json> starts = with(out.snapshot(), "record", "start");
  const std::string last = dir.path + "/" + starts.back().value("file", "");
  ASSERT_TRUE(wait_until([&] { return probe(last).frames >= 50; })) << last;
  ASSERT_TRUE(gw.process->signal(SIGKILL));
  int status = 0;
  ASSERT_TRUE(gw.process->wait_exit(kProgramLimit, status));

  // The files in the order they were begun, every one whole but the last.
  const std::vector<nlohmann::json> begun = with(out.snapshot(), "record", "start");
  const std::vector<nlohmann::json> ended = stops(out, "segment");
  ASSERT_GE(begun.size(), 3u);
  ASSERT_EQ(ended.size() + 1, begun.size()) << "only the segment being written has no stop line";
  std::string back;
  for (std::size_t i = 0; i < begun.size(); ++i) {
    const std::string file = dir.path + "/" + begun[i].value("file", "");
    SCOPED_TRACE(file);
    const long frames = probe(file).frames;
    if (i < ended.size()) {
      EXPECT_EQ(ended[i].value("file", ""), begun[i].value("file", ""));
      EXPECT_EQ(frames, ended[i].value("frames", 0L));
    } else {
      EXPECT_GE(frames, 50) << "the last segment plays up to its last fragment";
      EXPECT_EQ(frames % 50, 0) << "whole fragments only";
    }
    EXPECT_EQ(run_command("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "") << "decodes without a complaint";
    back += run_command("ffmpeg -v error -i '" + file + "' -c copy -bsf:v h264_mp4toannexb -f h264 -");
  }
  // The device's stream: the clip from its first frame, looping.
  std::string sent;
  while (sent.size() < back.size()) sent += clip;
  EXPECT_GT(back.size(), clip.size() / 2);
  EXPECT_TRUE(back == sent.substr(0, back.size())) << "the device's H.264, byte for byte";
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim));
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
