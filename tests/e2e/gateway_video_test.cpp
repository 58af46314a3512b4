// End to end through the real programs: devlink-gateway recording with
// --auto-video, and devlink-sim with 20 devices that stream a 10-second
// clip at its own rate, once each, then drop their media link. Every
// recorded file is the clip byte for byte and ffprobe counts its 250
// frames; each dropped link raises event 48 and ends its recording with
// "media offline". One stream is closed by a command while it runs: the
// device sees the close and its link ends, and the file holds exactly the
// frames recorded up to then, in order. A capture's picture arrives
// identical to the test picture and decodes as MJPEG; a PTZ command reaches
// the device over a stream's media link. Skips without the
// test media or ffprobe.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ffprobe.h"
#include "gateway_run.h"
#include "json_check.h"
#include "read_file.h"
#include "temp_dir.h"

namespace vek {
namespace testsupport {
namespace {

using std::chrono::milliseconds;

constexpr int kDevices = 20;
constexpr int kClipFrames = 250;
// The stream closed by command, once it has this many frames recorded.
constexpr int kClosedAfter = 25;
// Every wait is kProgramLimit; the run itself takes the clip's 10 seconds
// and a little more.

std::string device_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "VID%04d", n);
  return id;
}

TEST(GatewayVideo, TwentyDevicesRecordedByteForByte) {
  if (!VEK_TEST_MEDIA) GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe missing";
  const std::string clip = read_file(VEK_TEST_CLIP_10S);
  const std::string picture = read_file(VEK_TEST_PICTURE);
  ASSERT_FALSE(clip.empty());
  ASSERT_FALSE(picture.empty());
  ASSERT_EQ(probe(VEK_TEST_CLIP_10S).frames, kClipFrames) << "the clip itself";

  TempDir dir("e2e_video_");
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  RunningGateway gw = start_gateway({"--record-dir", dir.path, "--auto-video", "1"}, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  GatewayLines& out = *gw.out;
  const int port = gw.port;

  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        quiet_sim_args(port, "2",
                                       {"--devices", std::to_string(kDevices), "--id-prefix", "VID", "--id-width", "4",
                                        "--clip", VEK_TEST_CLIP_10S, "--picture", VEK_TEST_PICTURE, "--clip-passes",
                                        "1", "--frame-rate", "clip"}),
                        error))
      << error;

  // Every device registers and its stream starts recording.
  const bool allStarted = out.wait(
      [](const std::vector<nlohmann::json>& ls) { return with(ls, "record", "start").size() >= kDevices; });
  ASSERT_TRUE(allStarted) << with(out.snapshot(), "record", "start").size() << " recordings started\n"
                          << sim.stderr_tail() << gateway.stderr_tail();
  std::map<std::string, nlohmann::json> started;  // by device
  for (const nlohmann::json& r : with(out.snapshot(), "record", "start")) started[r["deviceid"]] = r;
  ASSERT_EQ(started.size(), static_cast<std::size_t>(kDevices));
  for (const nlohmann::json& r : with(out.snapshot(), "cmd", "open")) {
    EXPECT_EQ(r.value("ok", false), true) << r;
    EXPECT_EQ(r.value("auto", false), true) << r;
  }

  // A capture while the streams run.
  const std::string first = device_id(1);
  ASSERT_TRUE(gateway.write_stdin("capture " + first + " 1\n"));
  const bool pictured = out.wait([](const std::vector<nlohmann::json>& ls) {
    return !with(ls, "record", "picture").empty() && !with(ls, "cmd", "capture").empty();
  });
  ASSERT_TRUE(pictured) << "no picture\n" << sim.stderr_tail() << gateway.stderr_tail();
  const nlohmann::json pic = with(out.snapshot(), "record", "picture").front();
  const std::string captureHandle = with(out.snapshot(), "cmd", "capture").at(0).value("handle", "");
  ASSERT_TRUE(gateway.write_stdin("closecapture " + captureHandle + "\n"));
  // PTZ over a running stream's media link (the links are registered: the
  // recordings have frames by now, see below).
  const std::string ptzHandle = started[device_id(2)]["handle"];

  // The last device's stream is closed once it has some frames recorded.
  const std::string closedId = device_id(kDevices);
  const std::string closedHandle = started[closedId]["handle"];
  std::size_t asked = 0;
  bool enough = false;
  const auto closeBy = std::chrono::steady_clock::now() + kProgramLimit;
  while (!enough && std::chrono::steady_clock::now() < closeBy) {
    ASSERT_TRUE(gateway.write_stdin("recordings\n"));
    ++asked;
    ASSERT_TRUE(out.wait(
        [asked](const std::vector<nlohmann::json>& ls) { return with(ls, "cmd", "recordings").size() >= asked; }));
    const nlohmann::json list = with(out.snapshot(), "cmd", "recordings").back()["recordings"];
    for (const nlohmann::json& r : list)
      if (r.value("handle", "") == closedHandle && r.value("frames", 0) >= kClosedAfter) enough = true;
    if (!enough) std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(enough) << "the stream to close never reached " << kClosedAfter << " frames";
  ASSERT_TRUE(gateway.write_stdin("ptz " + ptzHandle + " 1 5 0\n"));
  ASSERT_TRUE(gateway.write_stdin("close " + closedHandle + "\n"));
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "close").empty(); }));
  const nlohmann::json closed = with(out.snapshot(), "cmd", "close").front();
  EXPECT_EQ(closed.value("ok", false), true) << closed;
  EXPECT_EQ(closed.value("file", ""), started[closedId]["file"]) << closed;
  const long closedFrames = closed.value("frames", -1L);
  EXPECT_GE(closedFrames, kClosedAfter) << closed;
  EXPECT_LT(closedFrames, kClipFrames) << closed;

  // The other devices drop their links after one pass: event 48, and the
  // recording stops with "media offline".
  const bool allStopped = out.wait(
      [](const std::vector<nlohmann::json>& ls) { return with(ls, "record", "stop").size() >= kDevices; });
  ASSERT_TRUE(allStopped) << with(out.snapshot(), "record", "stop").size() << " recordings stopped\n"
                          << sim.stderr_tail() << gateway.stderr_tail();

  // The device got the close body for that stream, and its link ended (by
  // its side on the close request, or by the server's).
  const std::string closeRequest = "[" + closedId + "] close request for media link 0/0";
  const std::string linkEnded = "[" + closedId + "] media link 0/0: closed";
  bool deviceGotClose = false;
  bool deviceLinkEnded = false;
  for (int i = 0; i < 600 && !(deviceGotClose && deviceLinkEnded); ++i) {
    for (const std::string& l : sim.stderr_lines()) {
      if (l.rfind(closeRequest, 0) == 0) deviceGotClose = true;
      if (l.rfind(linkEnded, 0) == 0) deviceLinkEnded = true;
    }
    if (!(deviceGotClose && deviceLinkEnded)) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(deviceGotClose) << sim.stderr_tail();
  EXPECT_TRUE(deviceLinkEnded) << sim.stderr_tail();

  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim));
  const nlohmann::json summary = last_json_line(sim.stdout_lines());
  ASSERT_TRUE(summary.is_object()) << sim.stderr_tail();

  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(gateway));
  EXPECT_TRUE(out.bad().empty()) << out.bad().front();

  const std::vector<nlohmann::json> lines = out.snapshot();
  std::set<std::string> mediaOffline;
  for (const nlohmann::json& l : lines)
    if (l.value("event", 0) == 48 && l["data"].is_object()) mediaOffline.insert(l["data"].value("deviceid", ""));

  // Every file: what the device sent, in order, and ffprobe agrees.
  long framesRecorded = 0;
  for (const nlohmann::json& stop : with(lines, "record", "stop")) {
    const std::string id = stop["deviceid"];
    const std::string file = stop["file"];
    SCOPED_TRACE(id + " " + file);
    EXPECT_EQ(file, started[id]["file"]);
    EXPECT_FALSE(stop.contains("lost_frames")) << stop;
    const std::string bytes = read_file(dir.path + "/" + file);
    const long frames = stop.value("frames", -1L);
    framesRecorded += frames;
    EXPECT_EQ(stop.value("bytes", -1L), static_cast<long>(bytes.size()));
    if (id == closedId) {
      EXPECT_EQ(stop["reason"], "closed");
      EXPECT_EQ(frames, closedFrames);
      EXPECT_TRUE(bytes.size() < clip.size() && clip.compare(0, bytes.size(), bytes) == 0)
          << "not the clip's first " << bytes.size() << " bytes";
    } else {
      EXPECT_EQ(stop["reason"], "media offline");
      EXPECT_EQ(frames, kClipFrames);
      EXPECT_TRUE(bytes == clip) << bytes.size() << " bytes, the clip has " << clip.size();
      EXPECT_TRUE(mediaOffline.count(id)) << "no event 48";
    }
    const Probe p = probe(dir.path + "/" + file);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.frames, frames);
  }
  // What the devices wrote: the full passes and the closed stream's frames,
  // bar the few in flight when it closed.
  EXPECT_GE(summary.value("media_frames", 0L), framesRecorded) << summary;
  EXPECT_LT(summary.value("media_frames", 0L), framesRecorded + kClipFrames - closedFrames) << summary;
  EXPECT_GE(summary.value("media_stops", 0), 1) << "the close request reached the device: " << summary;
  ASSERT_FALSE(with(lines, "cmd", "ptz").empty());
  EXPECT_EQ(with(lines, "cmd", "ptz").front().value("ret", -1), 0) << with(lines, "cmd", "ptz").front();
  EXPECT_EQ(summary.value("media_ptz", 0), 1) << "the PTZ packet reached the device: " << summary;

  // The picture.
  EXPECT_EQ(pic["deviceid"], first);
  EXPECT_EQ(pic["end"], "size") << pic;
  EXPECT_EQ(pic.value("capture_value", 0L), static_cast<long>(picture.size()));
  const std::string pictureFile = dir.path + "/" + pic["file"].get<std::string>();
  EXPECT_TRUE(read_file(pictureFile) == picture) << "the picture differs";
  EXPECT_EQ(probe(pictureFile).codec, "mjpeg");
  EXPECT_EQ(summary.value("snaps_sent", 0), 1) << summary;
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
