// End to end through the real programs: devlink-gateway searching and
// replaying the recordings of devlink-sim. A search returns exactly the
// device's catalogue (from a file, and the generated one with its quotes,
// backslashes, bytes above 0x7F and a name of 247 bytes), every line valid
// JSON. A replayed clip is byte for byte what the device sent and ffprobe
// counts its frames; a replay closed while it runs ends its link, and the
// device sees the close. The replay test skips without the test media or
// ffprobe.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RecordCatalogue.h"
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
using vek::sim::CivilTime;
using vek::sim::RecordCatalogue;
using vek::sim::Recording;

constexpr int kClipFrames = 250;

// Device text as parse_event() reads it.
std::string as_parsed(const std::string& s) { return vek::testsupport::device_text(s); }

// The gateway recording into `dir` and one simulated device with `simArgs`,
// registered. The gateway's port is retried when another process takes it.
class Programs {
 public:
  bool start(const std::string& dir, const std::string& id, const std::vector<std::string>& simArgs,
             std::string& error) {
    gw = start_gateway({"--record-dir", dir}, error);
    if (gw.port < 0) {
      error = "the gateway did not start: " + error;
      return false;
    }
    out = gw.out.get();
    gateway = gw.process.get();
    std::vector<std::string> more = {"--ids", id};
    more.insert(more.end(), simArgs.begin(), simArgs.end());
    sim.reset(new ChildProcess());
    if (!sim->start(DEVLINK_SIM_PATH, quiet_sim_args(gw.port, "0", more), error)) return false;
    if (!out->wait([](const std::vector<nlohmann::json>& ls) { return registered(ls) > 0; })) {
      error = "the device did not register\n" + sim->stderr_tail() + gateway->stderr_tail();
      return false;
    }
    return true;
  }

  // Types a command and waits for its result line (the n-th of that command).
  nlohmann::json command(const std::string& line) {
    const std::string name = line.substr(0, line.find(' '));
    const std::size_t before = with(out->snapshot(), "cmd", name).size();
    if (!gateway->write_stdin(line + "\n")) return nlohmann::json();
    out->wait([&](const std::vector<nlohmann::json>& ls) { return with(ls, "cmd", name).size() > before; });
    const auto results = with(out->snapshot(), "cmd", name);
    return results.size() > before ? results[before] : nlohmann::json();
  }

  // The search lines of `handle` from index `from` once its next end came.
  std::vector<nlohmann::json> search_lines(const std::string& handle, std::size_t ends) {
    out->wait([&](const std::vector<nlohmann::json>& ls) {
      std::size_t n = 0;
      for (const nlohmann::json& l : with(ls, "search", "end")) n += l.value("handle", "") == handle;
      return n >= ends;
    });
    std::vector<nlohmann::json> lines;
    std::size_t seenEnds = 0;
    for (const nlohmann::json& l : out->snapshot()) {
      if (!l.contains("search") || l.value("handle", "") != handle) continue;
      if (seenEnds + 1 == ends) lines.push_back(l);
      if (l.value("search", "") == "end") ++seenEnds;
    }
    return lines;
  }

  // Stops both; `summary` gets the simulator's summary line. Fatal
  // failures return from here only: call under ASSERT_NO_FATAL_FAILURE.
  void stop(nlohmann::json& summary) {
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*sim));
    summary = last_json_line(sim->stdout_lines());
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*gateway));
    EXPECT_TRUE(out->bad().empty()) << out->bad().front();
  }

  // The gateway first: destroyed in reverse order, the simulator ends
  // before it.
  RunningGateway gw;
  GatewayLines* out = nullptr;      // gw's lines
  ChildProcess* gateway = nullptr;  // gw's process
  std::unique_ptr<ChildProcess> sim;
};

// The search's result lines match the recordings, in order, and the end
// line counts them.
void expect_results(const std::vector<nlohmann::json>& lines, const std::vector<const Recording*>& expected) {
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]->name.substr(0, 60));
    const Recording& r = *expected[i];
    ASSERT_EQ(lines[i].value("search", ""), "result");
    const nlohmann::json& d = lines[i]["data"];
    EXPECT_EQ(d.value("eventtype", ""), "31");
    EXPECT_EQ(d.value("filename", ""), as_parsed(r.name));
    char begin[32];
    std::snprintf(begin, sizeof begin, "%02d%02d%02d %02d%02d%02d", r.start.year % 100, r.start.month, r.start.day,
                  r.start.hour, r.start.minute, r.start.second);
    EXPECT_EQ(d.value("beginTime", ""), begin);
    EXPECT_EQ(d.value("filesize", -1L), static_cast<long>(r.bytes));
    EXPECT_EQ(d.value("timelen", -1L), static_cast<long>(r.seconds));
    EXPECT_EQ(d.value("channel", -1), r.channel);
    EXPECT_EQ(d.value("type", -1), r.type);
  }
  const nlohmann::json& end = lines.back();
  EXPECT_EQ(end.value("search", ""), "end");
  EXPECT_EQ(end.value("results", -1L), static_cast<long>(expected.size()));
  EXPECT_EQ(end["data"].value("num", -1L), static_cast<long>(expected.size()));
}

TEST(GatewaySearch, ASearchReturnsExactlyTheDevicesCatalogue) {
  TempDir dir("e2e_search_");
  ASSERT_FALSE(dir.path.empty());
  // A catalogue file with names of every kind a line can hold.
  const std::string catalogueText =
      "# channel start seconds bytes type name\n"
      "0 20240501-080000 1800 52428800 0 ch1_0800.264\n"
      "0 20240501-083000 600 1048576 1 alarm \"quoted\" \\and\\ back.264\n"
      "1 20240501-090000 60 4096 2 \xc3\xa9t\xc3\xa9_\xe9t\xe9.264\n"
      "2 20240501-235959 3600 77 3 midnight.264\n"
      "3 20240501-120000 1 1 0 " + std::string(247, 'L') + "\n"
      "1 20240430-230000 7200 99 1 yesterday_into_today.264\n";
  const std::string catalogueFile = dir.path + "/recordings.txt";
  std::ofstream(catalogueFile, std::ios::binary) << catalogueText;
  RecordCatalogue catalogue;
  std::string error;
  ASSERT_TRUE(RecordCatalogue::parse(catalogueText, catalogue, error)) << error;

  Programs p;
  ASSERT_TRUE(p.start(dir.path, "SRCH1", {"--recordings", catalogueFile}, error)) << error;
  // Every channel, the whole day, file type 4 (all, and nothing filtered
  // by the library): the catalogue, in its order.
  const nlohmann::json all = p.command("search SRCH1 0 240501-000000 240501-235959 4");
  ASSERT_EQ(all.value("ok", false), true) << all;
  const std::string handle = all.value("handle", "");
  std::vector<const Recording*> everything;
  for (const Recording& r : catalogue.recordings()) everything.push_back(&r);
  expect_results(p.search_lines(handle, 1), everything);

  // Narrower: channel 2 (from 1) of the morning, normal recordings only.
  const nlohmann::json narrow = p.command("search SRCH1 2 240501-000000 240501-100000 1");
  ASSERT_EQ(narrow.value("handle", ""), handle);  // one search per device
  CivilTime from, to;
  ASSERT_TRUE(CivilTime::parse("240501 000000", from) && CivilTime::parse("240501 100000", to));
  const auto expected = catalogue.matching(1, from, to, 1);
  ASSERT_TRUE(expected.empty());  // channel 2 holds no normal recording
  expect_results(p.search_lines(handle, 2), expected);
  const auto alarms = catalogue.matching(1, from, to, 2);
  ASSERT_EQ(alarms.size(), 1u);  // the one from yesterday reaching into the span
  p.command("search SRCH1 2 240501-000000 240501-100000 2");
  expect_results(p.search_lines(handle, 3), alarms);

  const nlohmann::json closed = p.command("close " + handle);
  EXPECT_EQ(closed.value("ok", false), true) << closed;
  EXPECT_EQ(closed.value("results", -1), 1) << closed;
  nlohmann::json summary;
  ASSERT_NO_FATAL_FAILURE(p.stop(summary));
  EXPECT_EQ(summary.value("search_requests", 0), 3) << summary;
  EXPECT_EQ(summary.value("search_results", 0L), static_cast<long>(everything.size() + alarms.size())) << summary;
}

TEST(GatewaySearch, AReplayedClipIsWhatTheDeviceSent) {
  if (!VEK_TEST_MEDIA) GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
  if (!have_ffprobe()) GTEST_SKIP() << "ffprobe missing (Debian's ffmpeg package)";
  const std::string clip = read_file(VEK_TEST_CLIP_10S);
  ASSERT_FALSE(clip.empty());
  ASSERT_EQ(probe(VEK_TEST_CLIP_10S).frames, kClipFrames) << "the clip itself";
  TempDir dir("e2e_search_");
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  Programs p;
  // The generated recordings of 1 May 2024; a replay takes 2.5 s.
  ASSERT_TRUE(p.start(dir.path, "PLAY1",
                      {"--clip", VEK_TEST_CLIP_10S, "--recordings-day", "20240501", "--frame-rate", "100"}, error))
      << error;

  // The generated catalogue, hostile names and all: every line valid JSON
  // (Programs::stop checks), every name as the device holds it.
  const RecordCatalogue catalogue = RecordCatalogue::generate(4, CivilTime{2024, 5, 1});
  const nlohmann::json search = p.command("search PLAY1 0 240501-000000 240501-235959 4");
  std::vector<const Recording*> everything;
  for (const Recording& r : catalogue.recordings()) everything.push_back(&r);
  expect_results(p.search_lines(search.value("handle", ""), 1), everything);

  // Two replays of one file: two handles and two files. The second is
  // closed once it has frames.
  const std::string file = catalogue.recordings().front().name;
  const nlohmann::json whole = p.command("replay PLAY1 " + file + " 1");
  const nlohmann::json cut = p.command("replay PLAY1 " + file + " 1");
  ASSERT_EQ(whole.value("ok", false), true) << whole;
  ASSERT_EQ(cut.value("ok", false), true) << cut;
  const std::string cutHandle = cut.value("handle", "");
  ASSERT_NE(whole.value("handle", ""), cutHandle);
  // Each file is made at its first frame and named by its start line.
  std::map<std::string, std::string> videoFiles;  // by handle
  ASSERT_TRUE(p.out->wait([&](const std::vector<nlohmann::json>& ls) {
    for (const nlohmann::json& l : with(ls, "record", "start")) {
      const std::string name = l.value("file", "");
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".h264") == 0) videoFiles[l.value("handle", "")] = name;
    }
    return videoFiles.size() >= 2;
  })) << p.sim->stderr_tail();
  const std::string wholeFile = videoFiles[whole.value("handle", "")];
  ASSERT_FALSE(wholeFile.empty());
  ASSERT_NE(wholeFile, videoFiles[cutHandle]);
  bool enough = false;
  for (int i = 0; i < 600 && !enough; ++i) {
    const nlohmann::json list = p.command("recordings");  // kept: the loop walks a member of it
    for (const nlohmann::json& r : list["recordings"])
      if (r.value("handle", "") == cutHandle && r.value("frames", 0) >= 25) enough = true;
    if (!enough) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(enough) << "the replay to close never reached 25 frames";
  const nlohmann::json stopped = p.command("replaystop " + cutHandle);
  EXPECT_EQ(stopped.value("ok", false), true) << stopped;
  const long cutFrames = stopped.value("frames", -1L);
  EXPECT_GE(cutFrames, 25) << stopped;
  EXPECT_LT(cutFrames, kClipFrames) << stopped;

  // The whole one ends when the device drops its link after the clip.
  ASSERT_TRUE(p.out->wait([&](const std::vector<nlohmann::json>& ls) {
    for (const nlohmann::json& l : with(ls, "record", "stop"))
      if (l.value("handle", "") == whole.value("handle", "") && l.value("file", "") == wholeFile)
        return true;
    return false;
  })) << p.sim->stderr_tail();
  // The device saw the close of the other link: its end (an orderly close,
  // or a reset when the library closed with frames unread) while streaming.
  bool deviceSawClose = false;
  const std::string ended[] = {"closed by the server", "read failed", "write failed", "wait failed"};
  for (int i = 0; i < 600 && !deviceSawClose; ++i) {
    for (const std::string& l : p.sim->stderr_lines())
      for (const std::string& why : ended)
        if (l == "[PLAY1] replay link: " + why) deviceSawClose = true;
    if (!deviceSawClose) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(deviceSawClose) << p.sim->stderr_tail();
  nlohmann::json summary;
  ASSERT_NO_FATAL_FAILURE(p.stop(summary));

  for (const nlohmann::json& stop : with(p.out->snapshot(), "record", "stop")) {
    const std::string name = stop.value("file", "");
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".h264") != 0) continue;  // the descriptions
    SCOPED_TRACE(name);
    const std::string bytes = read_file(dir.path + "/" + name);
    EXPECT_EQ(stop.value("bytes", -1L), static_cast<long>(bytes.size()));
    if (stop.value("handle", "") == cutHandle) {
      EXPECT_EQ(stop.value("reason", ""), "closed");
      EXPECT_TRUE(bytes.size() < clip.size() && clip.compare(0, bytes.size(), bytes) == 0)
          << "not the clip's first " << bytes.size() << " bytes";
      EXPECT_EQ(probe(dir.path + "/" + name).frames, cutFrames);
    } else {
      EXPECT_EQ(stop.value("reason", ""), "media offline");
      EXPECT_EQ(stop.value("frames", -1), kClipFrames);
      EXPECT_TRUE(bytes == clip) << bytes.size() << " bytes, the clip has " << clip.size();
      EXPECT_EQ(probe(dir.path + "/" + name).frames, kClipFrames);
    }
  }
  EXPECT_EQ(summary.value("replay_requests", 0), 2) << summary;
  EXPECT_EQ(summary.value("replays_completed", 0), 1) << summary;
  EXPECT_EQ(summary.value("replay_server_closes", 0), 1) << summary;
  EXPECT_GE(summary.value("replay_frames", 0L), kClipFrames + cutFrames) << summary;
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
