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

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gateway_run.h"
#include "json_check.h"
#include "read_file.h"
#include "temp_dir.h"

namespace vek {
namespace testsupport {
namespace {

using std::chrono::milliseconds;

// Every wait is kProgramLimit; the talk itself takes the four seconds of
// its file.
// What the gateway says: four seconds of G.711 from the middle of the test
// audio, so it differs from what the device says.
constexpr std::size_t kSayFrom = 40000;
constexpr std::size_t kSayBytes = 32000;

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// Polls until the file at `path` holds at least `n` bytes.
bool wait_file(const std::string& path, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + kProgramLimit;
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
  TempDir dir("e2e_talk_");
  ASSERT_FALSE(dir.path.empty());
  const std::string say = audio.substr(kSayFrom, kSayBytes);
  const std::string sayFile = dir.path + "/say.alaw";
  ASSERT_TRUE(write_file(sayFile, say));
  const std::string recordDir = dir.path + "/rec";
  const std::string heardDir = dir.path + "/heard";

  std::string error;
  RunningGateway gw = start_gateway({"--record-dir", recordDir}, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  GatewayLines& out = *gw.out;

  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        quiet_sim_args(gw.port, "1",
                                       {"--ids", "TALK01,TALK02", "--talk-audio", VEK_TEST_TALK, "--talk-record",
                                        heardDir, "--talk-signal", "1", "--talk-signal-after", "0.2"}),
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
  // The stop travels on the signalling connection: the device counts it a
  // moment after the gateway has answered, and must before it is stopped.
  bool fullStopSeen = false;
  for (int i = 0; i < 600 && !fullStopSeen; ++i) {
    fullStopSeen = has_line(sim, "[TALK01] talk stop request");
    if (!fullStopSeen) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(fullStopSeen) << sim.stderr_tail();
  EXPECT_TRUE(read_file(heardFull) == say) << "the device heard something else";
  const std::string heard = read_file(heardCut);
  EXPECT_LT(heard.size(), say.size());
  EXPECT_TRUE(say.compare(0, heard.size(), heard) == 0) << "not the start of the file";

  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim));
  const nlohmann::json summary = last_json_line(sim.stdout_lines());
  ASSERT_TRUE(summary.is_object()) << sim.stderr_tail();
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(gateway));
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
