// End to end through the real programs: devlink-gateway with --http and a
// simulated fleet streaming the test clip, watched the way people watch:
// headless Chromium (Debian's chromium, chromium-driver and python3-selenium)
// opens the viewer page and decodes frames within 2 s; ffmpeg reads the
// fMP4 URL while the page watches, and both share one open of the device's
// stream; the stream closes after the last viewer (--linger 1 here; the 10 s
// default runs on the clock seam in the gateway's own tests); a device that
// is not there and URLs that do not parse get their errors.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include "child_process.h"
#include "annexb.h"
#include "ffprobe.h"
#include "free_port.h"
#include "gateway_run.h"
#include "http_get.h"
#include "read_file.h"
#include "temp_dir.h"

namespace vek {
namespace testsupport {
namespace {

bool have_browser() {
  return access("/usr/bin/chromedriver", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import selenium' >/dev/null 2>&1") == 0;
}

TEST(GatewayView, BrowserAndPlayerShareOneOnDemandStreamThatClosesAfterTheLastViewer) {
#if !VEK_TEST_MEDIA
  GTEST_SKIP() << "no test media (ffmpeg missing)";
#endif
  TempDir dir("e2e_view_");
  const int http = free_tcp_port();
  const std::string at = "127.0.0.1:" + std::to_string(http);
  std::string error;
  RunningGateway gw = start_gateway({"--http", at, "--linger", "1"}, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  GatewayLines& out = *gw.out;
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        quiet_sim_args(gw.port, "1", {"--devices", "2", "--clip", VEK_TEST_CLIP_10S}), error))
      << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return registered(ls) >= 2; }));

  // The refusals first: nothing is opened for them.
  struct Bad {
    const char* path;
    const char* status;
    const char* reason;
  };
  const Bad bads[] = {
      {"/live/SIM000001/99.mp4", "HTTP/1.1 400", "is not a channel"},
      {"/live/SIM%zz/1.mp4", "HTTP/1.1 400", "bad percent-encoding"},
      {"/live/SIM000001", "HTTP/1.1 404", "a live stream is /live/ID/CHANNEL"},
      {"/nothing", "HTTP/1.1 404", "no such page"},
      {"/live/NOBODY/1.mp4", "HTTP/1.1 404", "device not online"},
  };
  for (const Bad& b : bads) {
    const std::string answer = http_get(http, b.path);
    EXPECT_EQ(answer.rfind(b.status, 0), 0u) << b.path << ": " << answer;
    EXPECT_NE(answer.find(b.reason), std::string::npos) << b.path << ": " << answer;
  }

  // ffmpeg reads 4 s of the fMP4 URL while the browser opens the page.
  const std::string mp4 = dir.path + "/viewed.mp4";
  auto player = std::async(std::launch::async, [&] {
    return run_command("ffmpeg -v error -y -i 'http://" + at + "/live/SIM000001/1.mp4' -t 4 -c copy '" + mp4 +
                       "' 2>&1");
  });
  if (have_browser()) {
    const std::string shot = dir.path + "/page.png";
    const std::string result = run_command("/usr/bin/python3 " DEVLINK_PLAY_CHECK " 'http://" + at +
                                           "/live/SIM000001/1' --within 2 --screenshot '" + shot + "' 2>&1");
    EXPECT_NE(result.find("\"ok\": true"), std::string::npos) << result;
    EXPECT_NE(result.find("\"state\": \"live\""), std::string::npos) << result;
  } else {
    ADD_FAILURE() << "no chromium, chromium-driver or python3-selenium: scripts/deps installs them";
  }
  EXPECT_EQ(player.get(), "");
  const Probe p = probe(mp4);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_GE(p.frames, 75) << "about 4 s at 25 frames a second";

  // One open for both viewers, closed a second after the last one left.
  const std::string stream = "live/SIM000001/1";
  ASSERT_TRUE(out.wait([&](const std::vector<nlohmann::json>& ls) {
    return !with(with(ls, "view", "close"), "stream", stream).empty();
  })) << gw.process->stderr_tail();
  const std::vector<nlohmann::json> lines = out.snapshot();
  EXPECT_EQ(with(with(lines, "view", "open"), "stream", stream).size(), 1u);
  EXPECT_EQ(with(with(lines, "view", "close"), "stream", stream).size(), 1u);
  EXPECT_EQ(with(with(lines, "stream", "start"), "deviceid", "SIM000001").size(), 1u);
  EXPECT_TRUE(out.bad().empty());
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*gw.process));
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim));
  const nlohmann::json summary = last_json_line(sim.stdout_lines());
  EXPECT_EQ(summary.value("media_requests", -1), 1) << summary.dump();
}

using vek::testsupport::nal_units;

// How many of `got`'s units follow the clip's from where its first unit
// is found (the clip looping), after dropping the parameter sets a client's
// depayloader puts in front of ones the stream carries itself.
std::size_t matching_units(const std::vector<std::string>& clip, std::vector<std::string> got) {
  for (std::size_t k = 0; k + 2 < got.size(); ++k) {
    const int type = got[k].empty() ? 0 : got[k][0] & 0x1f;
    if ((type == 7 || type == 8) && got[k + 2] == got[k]) got.erase(got.begin() + static_cast<long>(k--));
  }
  if (got.empty()) return 0;
  std::size_t at = 0;
  while (at < clip.size() && clip[at] != got[0]) ++at;
  if (at == clip.size()) return 0;
  std::size_t n = 0;
  while (n < got.size() && got[n] == clip[(at + n) % clip.size()]) ++n;
  return n == got.size() ? n : 0;
}

// Two real RTSP clients, ffmpeg over TCP and GStreamer's rtspsrc, read one
// device's stream at once: each gets the clip's H.264 unit for unit from a
// key frame on, and the device's G.711 audio as a PCMA track of its own,
// byte for byte; the device is asked once, and the stream closes after
// them. A stream that cannot start is refused with its cause.
TEST(GatewayView, FfmpegAndRtspsrcReadTheDevicesH264AndG711OverRtsp) {
#if !VEK_TEST_MEDIA
  GTEST_SKIP() << "no test media (ffmpeg missing)";
#endif
  TempDir dir("e2e_rtsp_");
  const int rtsp = free_tcp_port();
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(rtsp);
  std::string error;
  RunningGateway gw = start_gateway({"--rtsp", "127.0.0.1:" + std::to_string(rtsp), "--linger", "1"}, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  GatewayLines& out = *gw.out;
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        quiet_sim_args(gw.port, "1",
                                       {"--devices", "1", "--clip", VEK_TEST_CLIP_10S, "--live-audio", VEK_TEST_LIVE_AUDIO}),
                        error))
      << error;
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return registered(ls) >= 1; }));
  // A device that is not there: the cause, as the reason and the body.
  const std::string offline = run_command("timeout 30 ffprobe -v error -rtsp_transport tcp '" + base + "/live/NOBODY/1' 2>&1");
  EXPECT_NE(offline.find("404 device not online"), std::string::npos) << offline;
  // Paths that are no stream.
  for (const char* bad : {"/live/SIM000001/99", "/nothing/x", "/live/SIM000001/1.mp4"}) {
    const std::string answer = run_command("ffprobe -v error -rtsp_transport tcp '" + base + bad + "' 2>&1");
    EXPECT_TRUE(answer.find("400") != std::string::npos || answer.find("404") != std::string::npos)
        << bad << ": " << answer;
  }
  const std::string byFfmpeg = dir.path + "/ffmpeg.h264";
  const std::string byGst = dir.path + "/rtspsrc.h264";
  const std::string audioByFfmpeg = dir.path + "/ffmpeg.alaw";
  const std::string audioByGst = dir.path + "/rtspsrc.alaw";
  auto ffmpeg = std::async(std::launch::async, [&] {
    return run_command("timeout 30 ffmpeg -v quiet -y -rtsp_transport tcp -i '" + base +
                       "/live/SIM000001/1' -map 0:v -t 4 -c copy -f h264 '" + byFfmpeg +
                       "' -map 0:a -t 4 -c copy -f alaw '" + audioByFfmpeg + "' 2>&1");
  });
  // Unbuffered files: rtspsrc may fail its TEARDOWN at the end, and
  // gst-launch then exits without flushing what a sink still buffers (the
  // audio's 32 KB would all be lost).
  const std::string gst = run_command("timeout -s INT 5 gst-launch-1.0 -q -e rtspsrc name=s location='" + base +
                                      "/live/SIM000001/1' protocols=tcp s. ! rtph264depay ! "
                                      "video/x-h264,stream-format=byte-stream,alignment=au ! "
                                      "filesink buffer-mode=unbuffered location='" + byGst +
                                      "' s. ! rtppcmadepay ! filesink buffer-mode=unbuffered location='" +
                                      audioByGst + "' 2>&1");
  ffmpeg.get();
  // The audio each got is the device's, a stretch of the looping file
  // (a rising tone: no stretch of it repeats).
  const std::string talk = read_file(VEK_TEST_LIVE_AUDIO);
  std::string looped;
  while (looped.size() < 4 * talk.size()) looped += talk;
  for (const std::string& file : {audioByFfmpeg, audioByGst}) {
    const std::string audio = read_file(file);
    EXPECT_GT(audio.size(), 8000u) << file << ": more than a second";
    EXPECT_NE(looped.find(audio), std::string::npos) << file << ": the device's G.711, byte for byte";
  }
  const std::vector<std::string> clip = nal_units(read_file(VEK_TEST_CLIP_10S));
  for (const std::string& file : {byFfmpeg, byGst}) {
    const std::vector<std::string> got = nal_units(read_file(file));
    EXPECT_GT(got.size(), 60u) << file << " " << gst;
    EXPECT_EQ(matching_units(clip, got), got.size() - (file == byGst ? 2 : 0)) << file;
    EXPECT_EQ(got.empty() ? 0 : got[0][0] & 0x1f, 7) << file << ": starts at a key frame's parameter sets";
  }
  const std::string stream = "live/SIM000001/1";
  ASSERT_TRUE(out.wait([&](const std::vector<nlohmann::json>& ls) {
    return !with(with(ls, "view", "close"), "stream", stream).empty();
  }));
  EXPECT_EQ(with(with(out.snapshot(), "view", "open"), "stream", stream).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*gw.process));
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim));
  EXPECT_EQ(last_json_line(sim.stdout_lines()).value("media_requests", -1), 1);
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
