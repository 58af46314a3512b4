// End to end through the real programs: devlink-gateway searching the LAN
// and pulling direct streams from devlink-sim. A fleet of 50 answers the
// search, its answers laid end to end over datagrams that cut through
// them; the gateway reports each device exactly once. Then two direct
// streams of the simulator's clip (looping at 250 frames a second): the
// first is stopped once it holds more than a pass, and its file is the
// clip, pass after pass, byte for byte, with as many frames as ffprobe
// counts; the second keeps growing after the first stopped. A direct PTZ
// datagram reaches the simulator. Everything goes to 127.0.0.1 only.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ffprobe.h"
#include "free_port.h"
#include "gateway_run.h"
#include "json_check.h"
#include "read_file.h"
#include "temp_dir.h"

namespace vek {
namespace testsupport {
namespace {

constexpr int kDevices = 50;
constexpr int kClipFrames = 250;

// The frames the gateway has recorded for `handle` now; -1 when it has no
// such recording.
long recorded_frames(ChildProcess& gateway, GatewayLines& out, std::size_t& asked, const std::string& handle) {
  if (!gateway.write_stdin("recordings\n")) return -1;
  ++asked;
  const std::size_t n = asked;
  if (!out.wait([n](const std::vector<nlohmann::json>& ls) { return with(ls, "cmd", "recordings").size() >= n; }))
    return -1;
  const nlohmann::json list = with(out.snapshot(), "cmd", "recordings").back()["recordings"];
  for (const nlohmann::json& r : list)
    if (r.value("handle", "") == handle) return r.value("frames", 0L);
  return -1;
}

TEST(GatewayLan, SearchFindsEveryDeviceOnceAndDirectStreamsAreRecorded) {
  if (!VEK_TEST_MEDIA) GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe missing";
  const std::string clip = read_file(VEK_TEST_CLIP_10S);
  ASSERT_FALSE(clip.empty());

  const int searchPort = free_udp_port();
  const int localPort = free_udp_port();
  const int directPort = free_udp_port(true);
  ASSERT_GT(searchPort, 0);
  ASSERT_GT(localPort, 0);
  ASSERT_GT(directPort, 0);

  TempDir dir("e2e_lan_");
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  RunningGateway gw = start_gateway({"--record-dir", dir.path, "--search", "127.0.0.1:" + std::to_string(searchPort),
                                     "--search-local-port", std::to_string(localPort)},
                                    error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  GatewayLines& out = *gw.out;

  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        quiet_sim_args(gw.port, "2",
                                       {"--devices", std::to_string(kDevices), "--id-prefix", "LAN", "--id-width", "4",
                                        "--search-port", std::to_string(searchPort), "--search-split", "700",
                                        "--direct-listen", std::to_string(directPort), "--clip", VEK_TEST_CLIP_10S,
                                        "--frame-rate", "250"}),
                        error))
      << error;
  // The simulator's sockets are bound once its fleet registers.
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return registered(ls) >= kDevices; }))
      << registered(out.snapshot()) << " registered\n" << sim.stderr_tail();

  // ---- The search: each device once, in the event lines and the summary.
  ASSERT_TRUE(gateway.write_stdin("search 2\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "search").empty(); }));
  const nlohmann::json summary = with(out.snapshot(), "cmd", "search").front();
  EXPECT_EQ(summary.value("ok", false), true) << summary;
  EXPECT_EQ(summary.value("answers", 0), kDevices) << summary;
  EXPECT_EQ(summary.value("devices", 0), kDevices) << summary;
  std::map<std::string, int> seen;
  for (const nlohmann::json& e : events(out.snapshot(), 23)) {
    ++seen[e["data"].value("deviceid", "")];
    EXPECT_EQ(e["data"].value("deviceip", ""), "127.0.0.1") << e;
    EXPECT_EQ(e["data"].value("channelnum", 0), 4) << e;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDevices));
  for (int i = 1; i <= kDevices; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "LAN%04d", i);
    EXPECT_EQ(seen[id], 1) << id;
  }

  // ---- Two direct streams.
  const std::string target = "127.0.0.1 " + std::to_string(directPort);
  ASSERT_TRUE(gateway.write_stdin("direct " + target + " 1\n"));
  ASSERT_TRUE(gateway.write_stdin("direct " + target + " 2 1\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return with(ls, "cmd", "direct").size() >= 2; }));
  const std::vector<nlohmann::json> opened = with(out.snapshot(), "cmd", "direct");
  for (const nlohmann::json& o : opened) ASSERT_EQ(o.value("ok", false), true) << o;
  const std::string first = opened[0]["handle"];
  const std::string second = opened[1]["handle"];
  ASSERT_NE(first, second);

  std::size_t asked = 0;
  long frames = 0;
  const auto until = std::chrono::steady_clock::now() + kProgramLimit;
  while ((frames = recorded_frames(gateway, out, asked, first)) <= kClipFrames &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GT(frames, kClipFrames) << "the first direct stream did not get through a pass\n"
                                 << out.snapshot().back().dump() << "\n"
                                 << gateway.stderr_tail() << sim.stderr_tail();

  ASSERT_TRUE(gateway.write_stdin("directptz 127.0.0.1:" + std::to_string(directPort) + " 1 1 5 0\n"));
  ASSERT_TRUE(gateway.write_stdin("directstop " + first + "\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "directstop").empty(); }));
  const nlohmann::json stopped = with(out.snapshot(), "cmd", "directstop").front();
  EXPECT_EQ(stopped.value("ok", false), true) << stopped;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return events(ls, 7).size() >= 1; }));

  // The second goes on.
  const long before = recorded_frames(gateway, out, asked, second);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = recorded_frames(gateway, out, asked, second);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, before) << "the second direct stream stopped with the first";
  ASSERT_TRUE(gateway.write_stdin("directstop " + second + "\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return events(ls, 7).size() >= 2; }));

  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim));
  const nlohmann::json simSummary = last_json_line(sim.stdout_lines());
  ASSERT_TRUE(simSummary.is_object()) << sim.stderr_tail();
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(gateway));
  EXPECT_TRUE(out.bad().empty()) << out.bad().front();

  const nlohmann::json lan = simSummary["lan"];
  EXPECT_EQ(lan.value("searches", 0), 1) << lan;
  EXPECT_EQ(lan.value("answers", 0), kDevices) << lan;
  EXPECT_GT(lan.value("answer_datagrams", 0), 1) << lan;
  EXPECT_EQ(lan.value("direct_links", 0), 2) << lan;
  EXPECT_EQ(lan.value("direct_requests", 0), 2) << lan;
  EXPECT_EQ(lan.value("ptz", 0), 1) << "the PTZ datagram reached the device: " << lan;

  // Each direct stream's start-up, as a live one's: its link was up when
  // the open returned, its first frame came.
  const std::vector<nlohmann::json> starts = with(out.snapshot(), "stream", "start");
  ASSERT_EQ(starts.size(), 2u);
  for (const nlohmann::json& s : starts) {
    EXPECT_EQ(s.value("kind", ""), "direct") << s;
    EXPECT_EQ(s.value("ms_to_link", -1), 0) << s;
    EXPECT_GE(s.value("ms_to_first_frame", -1), 0) << s;
  }

  // The first stream's file: the clip, pass after pass, in whole frames.
  const std::vector<nlohmann::json> stops = with(out.snapshot(), "record", "stop");
  ASSERT_EQ(stops.size(), 2u);
  const nlohmann::json& stop = stops[0]["handle"] == first ? stops[0] : stops[1];
  const std::string bytes = read_file(dir.path + "/" + stop.value("file", ""));
  EXPECT_EQ(stop.value("bytes", -1L), static_cast<long>(bytes.size()));
  ASSERT_GT(bytes.size(), clip.size());
  EXPECT_EQ(bytes.compare(0, clip.size(), clip), 0) << "the first pass is not the clip";
  bool passes = true;
  for (std::size_t at = 0; at < bytes.size() && passes; at += clip.size())
    passes = clip.compare(0, std::min(clip.size(), bytes.size() - at), bytes, at, clip.size()) == 0;
  EXPECT_TRUE(passes) << "a later pass differs from the clip";
  const Probe p = probe(dir.path + "/" + stop.value("file", ""));
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.frames, stop.value("frames", -1L));
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
