// The gateway's recorder without the library: file names a device id
// cannot steer out of the directory, no file overwritten, frames written in
// order per stream, pictures cut at their size, and frames of handles not
// recorded counted instead of written.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MediaClip.h"
#include "Recorder.h"
#include "ffprobe.h"
#include "json_check.h"
#include "read_file.h"

namespace vek {
namespace gateway {
namespace {

const int kCodeDc = 0x63643030;    // "00dc"
const int kCodeDb = 0x62643030;    // "00db"
const int kCodeSnap = 0x70616e73;  // "snap"

using testsupport::read_file;

// A fresh directory, and the lines the recorder announced.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/recorder_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_out = std::tmpfile();
    m_writer.reset(new EventWriter(m_out));
  }
  void TearDown() override {
    if (m_writer) m_writer->close();
    std::fclose(m_out);
    ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
  }
  // Every notice line so far (ends the writer).
  std::vector<nlohmann::json> notices() {
    m_writer->close();
    return vek::testsupport::json_lines_of(m_out);
  }
  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  static Recorder::Info info(const std::string& token, const std::string& id, int channel = 1, int stream = 0) {
    Recorder::Info i;
    i.token = token;
    i.deviceId = id;
    i.channel = channel;
    i.streamType = stream;
    i.sessionId = "S-" + token;
    return i;
  }

  std::string m_dir;
  std::FILE* m_out = nullptr;
  std::unique_ptr<EventWriter> m_writer;
};

TEST(FileStem, HostileIdsStayInsideTheDirectory) {
  const std::string ids[] = {"../../etc/passwd", "/abs/path", "", "..", ".", "-rf", ".hidden",
                             std::string(300, 'A'), std::string("a\0b", 3), "dev/../../x", "\xff\xfe", "a b\tc"};
  std::set<std::string> stems;
  for (const std::string& id : ids) {
    const std::string s = file_stem(id);
    SCOPED_TRACE(s);
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.find('/'), std::string::npos);
    EXPECT_EQ(s.find(".."), std::string::npos);
    EXPECT_NE(s[0], '-');
    EXPECT_NE(s[0], '.');
    EXPECT_LE(s.size(), 32u + 9u) << "long ids are cut";
    for (const char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << s;
    stems.insert(s);
  }
  EXPECT_EQ(stems.size(), std::size(ids)) << "every id its own stem";
  EXPECT_EQ(file_stem("SIM000001"), file_stem("SIM000001")) << "stable";
  EXPECT_EQ(file_stem("SIM000001").rfind("SIM000001-", 0), 0u) << "a plain id is readable in its name";
  // Ids that sanitise alike, and long ids that agree in their first 32.
  EXPECT_NE(file_stem("a/b"), file_stem("a_b"));
  EXPECT_NE(file_stem("a.b"), file_stem("a/b"));
  EXPECT_NE(file_stem(std::string(40, 'x') + "1"), file_stem(std::string(40, 'x') + "2"));
}

TEST_F(RecorderTest, StreamsGetTheirOwnFilesInArrivalOrderAndNoFileIsOverwritten) {
  Recorder rec(*m_writer);
  std::string error;
  ASSERT_TRUE(rec.open(m_dir, error)) << error;
  // A file of an earlier run under the name the first stream would get.
  const std::string taken = file_stem("DEV1") + "-ch1-s0.h264";
  { std::ofstream(path(taken)) << "earlier"; }

  int h1 = 0, h2 = 0, h3 = 0;
  std::string f1, f2, f3;
  ASSERT_TRUE(rec.start_stream(&h1, info("h1", "DEV1"), f1, error)) << error;
  ASSERT_TRUE(rec.start_stream(&h2, info("h2", "DEV1", 2, 1), f2, error)) << error;
  ASSERT_TRUE(rec.start_stream(&h3, info("h3", "../DEV1"), f3, error)) << error;
  EXPECT_NE(f1, taken);
  EXPECT_EQ(read_file(path(taken)), "earlier");
  EXPECT_EQ(std::set<std::string>({f1, f2, f3}).size(), 3u);

  std::string want1, want2;
  for (int i = 0; i < 2000; ++i) {  // past the write buffer several times
    const std::string a(100 + i % 700, static_cast<char>('a' + i % 26));
    const std::string b = "frame" + std::to_string(i);
    rec.on_frame(&h1, reinterpret_cast<const unsigned char*>(a.data()), static_cast<int>(a.size()), i,
                 i % 25 == 0 ? kCodeDb : kCodeDc);
    rec.on_frame(&h2, reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), i, kCodeDc);
    want1 += a;
    want2 += b;
  }
  const unsigned char x = 'x';
  int unknown = 0;
  rec.on_frame(&unknown, &x, 1, 0, kCodeDc);
  rec.on_frame(&h1, &x, 1, 0, kCodeSnap);  // a picture piece on a stream
  JsonLine summary;
  ASSERT_TRUE(rec.stop(&h1, "closed", &summary));
  EXPECT_FALSE(rec.stop(&h1, "closed")) << "stopped once";
  rec.on_frame(&h1, &x, 1, 0, kCodeDc);  // after its stop
  rec.stop_all("exit");

  EXPECT_EQ(read_file(path(f1)), want1);
  EXPECT_EQ(read_file(path(f2)), want2);
  EXPECT_EQ(read_file(path(f3)), "");
  EXPECT_EQ(rec.counts().strayFrames, 2u);
  EXPECT_EQ(rec.counts().unexpectedFrames, 1u);
  const nlohmann::json s = nlohmann::json::parse(summary.str());
  EXPECT_EQ(s["frames"], 2000);
  EXPECT_EQ(s["bytes"], want1.size());

  int starts = 0, stops = 0;
  for (const nlohmann::json& n : notices()) {
    if (n["record"] == "start") ++starts;
    if (n["record"] == "stop") {
      ++stops;
      if (n["handle"] == "h1") {
        EXPECT_EQ(n["reason"], "closed");
        EXPECT_EQ(n["file"], f1);
        EXPECT_EQ(n["frames"], 2000);
      } else {
        EXPECT_EQ(n["reason"], "exit") << n;
      }
    }
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(stops, 3);
}

// A stream whose file waits for its first frame: none is made for a stream
// that never delivers; the first frame makes it and its start line; the
// totals count what was written, open and closed.
TEST_F(RecorderTest, FileAtTheFirstFrameIsMadeOnlyWhenAFrameComes) {
  Recorder rec(*m_writer);
  std::string error;
  ASSERT_TRUE(rec.open(m_dir, error)) << error;
  int never = 0;
  int streams = 0;
  Recorder::Info lazy = info("h1", "NEVER");
  lazy.fileAtFirstFrame = true;
  std::string file = "x";
  ASSERT_TRUE(rec.start_stream(&never, lazy, file, error)) << error;
  EXPECT_EQ(file, "");
  lazy = info("h2", "LATER");
  lazy.fileAtFirstFrame = true;
  ASSERT_TRUE(rec.start_stream(&streams, lazy, file, error)) << error;
  EXPECT_EQ(rec.totals().streams, 2u);
  const nlohmann::json listed = vek::testsupport::parse_event(rec.list_json());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["frames"], 0);
  EXPECT_EQ(std::system(("test -z \"$(ls '" + m_dir + "')\"").c_str()), 0) << "no file before a frame";
  const std::string frame = "\0\0\0\1frame";
  rec.on_frame(&streams, reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()), 0, kCodeDc);
  JsonLine summary;
  EXPECT_TRUE(rec.stop(&never, "closed", &summary));
  EXPECT_EQ(summary.str(), "{\"bytes\":0,\"frames\":0}");
  EXPECT_TRUE(rec.stop(&streams, "closed"));
  EXPECT_EQ(rec.totals().bytes, frame.size());
  EXPECT_EQ(rec.totals().streams, 0u);
  const std::vector<nlohmann::json> l = notices();
  ASSERT_EQ(l.size(), 2u) << "a start and a stop, of the stream that had a frame";
  EXPECT_EQ(l[0]["record"], "start");
  EXPECT_EQ(l[0]["handle"], "h2");
  EXPECT_EQ(l[1]["record"], "stop");
  EXPECT_EQ(read_file(path(l[0]["file"])), frame);
}

TEST_F(RecorderTest, PicturesEndAtTheirSizeOrWhenTheCaptureCloses) {
  Recorder rec(*m_writer);
  std::string error;
  ASSERT_TRUE(rec.open(m_dir, error)) << error;
  int h = 0;
  rec.start_capture(&h, info("h9", "CAM"));
  std::string picture(25000, '\0');
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7);
  // Two pictures of the announced size in 10 KB pieces, then one without a
  // size that the close ends.
  for (int n = 0; n < 2; ++n)
    for (std::size_t at = 0; at < picture.size(); at += 10240) {
      const std::size_t len = std::min<std::size_t>(10240, picture.size() - at);
      rec.on_frame(&h, reinterpret_cast<const unsigned char*>(picture.data() + at), static_cast<int>(len),
                   static_cast<long long>(picture.size()), kCodeSnap);
    }
  rec.on_frame(&h, reinterpret_cast<const unsigned char*>("abc"), 3, 0, kCodeSnap);
  const unsigned char v = 'v';
  rec.on_frame(&h, &v, 1, 0, kCodeDc);  // video on a capture
  JsonLine summary;
  ASSERT_TRUE(rec.stop(&h, "closed", &summary));
  EXPECT_EQ(nlohmann::json::parse(summary.str())["pictures"], 3);
  EXPECT_EQ(rec.counts().unexpectedFrames, 1u);

  std::vector<nlohmann::json> pics;
  for (const nlohmann::json& n : notices())
    if (n["record"] == "picture") pics.push_back(n);
  ASSERT_EQ(pics.size(), 3u);
  EXPECT_EQ(pics[0]["end"], "size");
  EXPECT_EQ(pics[1]["end"], "size");
  EXPECT_EQ(pics[2]["end"], "closed");
  EXPECT_NE(pics[0]["file"], pics[1]["file"]);
  EXPECT_EQ(read_file(path(pics[0]["file"])), picture);
  EXPECT_EQ(read_file(path(pics[1]["file"])), picture);
  EXPECT_EQ(read_file(path(pics[2]["file"])), "abc");
}

// A search again under the same handle: the device may answer before the
// call returns and the count restarts; that answer still counts.
TEST_F(RecorderTest, AnAnswerBeforeTheSearchCallReturnsCountsForTheNewSearch) {
  Recorder rec(*m_writer);
  std::string error;
  ASSERT_TRUE(rec.open(m_dir, error)) << error;
  int search = 0;
  rec.start_search(&search, info("h1", "DEV"));
  const std::string answer = "{\"eventtype\":\"31\",\"filename\":\"x\"}";
  std::thread device;
  {
    std::unique_lock<std::mutex> gate = rec.admit();  // the input thread, inside the call
    device = std::thread([&] {
      rec.on_frame(&search, reinterpret_cast<const unsigned char*>(answer.data()), static_cast<int>(answer.size()),
                   0, 0x74736c66);  // "flst"
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the answer is there first
    rec.start_search(&search, info("h1", "DEV"));
  }
  device.join();
  JsonLine summary;
  ASSERT_TRUE(rec.stop(&search, "closed", &summary));
  EXPECT_EQ(nlohmann::json::parse(summary.str())["results"], 1);
}

TEST_F(RecorderTest, SearchTextsBecomeLinesAndReplaysFilesOfTheirOwn) {
  Recorder rec(*m_writer);
  std::string error;
  ASSERT_TRUE(rec.open(m_dir, error)) << error;
  const int kFlst = 0x74736c66;  // "flst"
  const int kLste = 0x6574736c;  // "lste"
  const int kDi = 0x69643030;    // "00di"
  int search = 0, replay = 0;
  rec.start_search(&search, info("h1", "DEV"));
  auto text = [&](void* h, const std::string& t, int code) {
    rec.on_frame(h, reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()), 0, code);
  };
  text(&search, "{\"eventtype\":\"31\",\"filename\":\"a\\\"b\"}", kFlst);
  text(&search, "not json", kFlst);
  text(&search, "{\"eventtype\":\"37\",\"num\":2,\"ret\":0}", kLste);
  text(&search, "v", kCodeDc);  // video on a search
  Recorder::Info r = info("h2", "DEV", 2);
  r.replayOf = "../ch1 0001.264";
  std::string file;
  ASSERT_TRUE(rec.start_stream(&replay, r, file, error)) << error;
  text(&replay, "description", kDi);
  text(&replay, "frame", kCodeDc);
  text(&replay, "{}", kFlst);  // a search text on a stream
  EXPECT_EQ(rec.counts().unexpectedFrames, 2u);
  JsonLine summary;
  ASSERT_TRUE(rec.stop(&search, "closed", &summary));
  EXPECT_EQ(nlohmann::json::parse(summary.str())["results"], 2);
  ASSERT_TRUE(rec.stop(&replay, "closed"));

  std::vector<nlohmann::json> lines;
  std::vector<nlohmann::json> stops;
  for (const nlohmann::json& n : notices()) {
    if (n.contains("search")) lines.push_back(n);
    if (n.value("record", "") == "stop") stops.push_back(n);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["search"], "result");
  EXPECT_EQ(lines[0]["handle"], "h1");
  EXPECT_EQ(lines[0]["data"]["filename"], "a\"b");
  EXPECT_EQ(lines[1]["data"], "not json");
  EXPECT_TRUE(lines[1].contains("error"));
  EXPECT_EQ(lines[2]["search"], "end");
  EXPECT_EQ(lines[2]["results"], 2);
  EXPECT_EQ(lines[2]["data"]["num"], 2);
  // The replay's video and description in files named after the replayed
  // file, made safe.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(file, stops[0]["file"]);
  EXPECT_EQ(file.rfind(file_stem("DEV") + "-ch2-replay-" + file_stem("../ch1 0001.264"), 0), 0u) << file;
  EXPECT_EQ(stops[0]["replay"], "../ch1 0001.264");
  EXPECT_FALSE(stops[0].contains("stream"));
  EXPECT_EQ(read_file(path(file)), "frame");
  EXPECT_EQ(read_file(path(stops[1]["file"])), "description");
}

TEST_F(RecorderTest, AWriteThatFailsLosesFramesVisibly) {
  Recorder rec(*m_writer);
  std::string error;
  ASSERT_TRUE(rec.open(m_dir, error)) << error;
  // Frames that go through the buffer, and frames larger than it.
  const std::size_t sizes[] = {10000, 140000};
  static_assert(60 * 10000 > 300 * 1024, "the small frames alone pass the limit");
  int handles[2] = {};
  for (int i = 0; i < 2; ++i) {
    std::string file;
    ASSERT_TRUE(rec.start_stream(&handles[i], info("h" + std::to_string(i), "FULL", i + 1), file, error)) << error;
  }
  // A file size limit stands in for a full disk: writes past it fail.
  constexpr rlim_t kLimit = 300 * 1024;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < kLimit) GTEST_SKIP() << "file size limit too low already";
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string little(sizes[0], 's');
  const std::string large(sizes[1], 'L');
  std::vector<long> sent[2];  // frame sizes, in order
  for (int i = 0; i < 2; ++i) {
    for (int n = 0; n < 60; ++n) {
      // The second stream mixes them: a large frame meets a full buffer.
      const std::string& frame = i == 1 && n % 2 == 1 ? large : little;
      rec.on_frame(&handles[i], reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()),
                   n, kCodeDc);
      sent[i].push_back(static_cast<long>(frame.size()));
    }
    ASSERT_TRUE(rec.stop(&handles[i], "closed"));
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  std::vector<nlohmann::json> stops;
  for (const nlohmann::json& n : notices())
    if (n["record"] == "stop") stops.push_back(n);
  ASSERT_EQ(stops.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json& stop = stops[static_cast<std::size_t>(i)];
    SCOPED_TRACE(stop.dump());
    const long frames = stop.value("frames", -1L);
    EXPECT_EQ(frames + stop.value("lost_frames", 0L), 60) << "every frame is written or counted lost";
    EXPECT_GT(stop.value("lost_frames", 0L), 0);
    EXPECT_TRUE(stop.contains("error"));
    EXPECT_LE(stop.value("bytes", 0L), static_cast<long>(kLimit));
    // The frames counted are the first ones, and all of them are in the file.
    long counted = 0;
    for (long n = 0; n < frames && n < static_cast<long>(sent[i].size()); ++n) counted += sent[i][n];
    EXPECT_GE(stop.value("bytes", 0L), counted);
  }
}

TEST_F(RecorderTest, AFileThatCannotBeMadeIsAnError) {
  Recorder rec(*m_writer);
  std::string error;
  int h = 0;
  std::string file;
  EXPECT_FALSE(rec.start_stream(&h, info("h1", "D"), file, error)) << "no directory yet";
  ASSERT_TRUE(rec.open(m_dir, error)) << error;
  if (geteuid() != 0) {  // root writes anywhere
    ASSERT_EQ(chmod(m_dir.c_str(), 0500), 0);
    EXPECT_FALSE(rec.start_stream(&h, info("h1", "D"), file, error));
    EXPECT_NE(error.find("cannot make a file"), std::string::npos) << error;
    chmod(m_dir.c_str(), 0700);
  }
  const std::string notDir = path("plain");
  { std::ofstream(notDir) << "x"; }
  Recorder other(*m_writer);
  EXPECT_FALSE(other.open(notDir, error));
  EXPECT_FALSE(other.open("", error));
}


// ---- MP4 recordings ----

// ffmpeg's own way back from the MP4 files: the H.264 of each, in order.
std::string annexb_of(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files)
    out += testsupport::run_command("ffmpeg -v error -i '" + f + "' -c copy -bsf:v h264_mp4toannexb -f h264 -");
  return out;
}

// ffprobe's packets of a file: decode times (in its time base) and key flags.
struct Packets {
  std::vector<long long> dts;
  std::size_t keys = 0;
  bool firstIsKey = false;
};
Packets packets_of(const std::string& file) {
  Packets p;
  std::istringstream lines(testsupport::run_command(
      "ffprobe -v error -select_streams v:0 -show_entries packet=dts,flags -of csv=p=0 '" + file + "'"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    p.dts.push_back(std::stoll(line.substr(0, comma)));
    const bool key = line.find('K', comma) != std::string::npos;
    if (key) ++p.keys;
    if (p.dts.size() == 1) p.firstIsKey = key;
  }
  return p;
}

class Mp4RecorderTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    if (!VEK_TEST_MEDIA || !testsupport::have_ffprobe()) GTEST_SKIP() << "no test media or ffprobe";
    std::string error;
    ASSERT_TRUE(sim::MediaClip::load(VEK_TEST_CLIP_10S, m_clip, error)) << error;
  }
  // Frame n of the clip, looping, stamped 40 ms apart as a device does.
  std::string feed(Recorder& rec, void* handle, std::size_t n) {
    const std::string au = m_clip.frame(n % m_clip.size());
    rec.on_frame(handle, reinterpret_cast<const unsigned char*>(au.data()), static_cast<int>(au.size()),
                 1000000 + static_cast<long long>(n) * 40000, n % 7 == 0 ? kCodeDb : kCodeDc);
    return au;
  }
  // The segments the record lines name, in their order, by how they ended.
  std::vector<std::string> segments(const std::vector<nlohmann::json>& lines, const std::string& reason = "") {
    std::vector<std::string> out;
    for (const nlohmann::json& l : lines)
      if (l.value("record", "") == "stop" && (reason.empty() || l.value("reason", "") == reason))
        out.push_back(path(l.value("file", "")));
    return out;
  }
  sim::MediaClip m_clip;
};

// Segments begin at key frames, a segment's length apart, named by their
// start; each is a whole MP4 (ffprobe decodes its frames, which begin at a
// key frame in decode order), readable while the next one grows, and taken
// back out by ffmpeg they are the device's H.264 from its first key frame,
// byte for byte. The frames before that key frame are skipped and counted.
TEST_F(Mp4RecorderTest, SegmentsSplitAtKeyFramesAndGiveBackTheDevicesH264) {
  Recorder::Settings settings;
  settings.mp4 = true;
  settings.segment = std::chrono::seconds(3);  // the clip's key frames are 2 s apart: 4 s segments
  Recorder rec(*m_writer);
  rec.configure(settings);
  std::string error;
  ASSERT_TRUE(rec.open(m_dir, error)) << error;
  int h = 0;
  std::string file;
  ASSERT_TRUE(rec.start_stream(&h, info("h1", "DEV1"), file, error)) << error;
  EXPECT_EQ(file, "") << "the first file waits for the first key frame";

  std::string sent;  // from the first key frame on
  std::size_t n = 30;  // mid-group: 20 frames before the key frame at 50
  for (; n < 50 + 100 + 60; ++n) {
    const std::string au = feed(rec, &h, n);
    if (n >= 50) sent += au;
  }
  // One segment is finished (frames 50 to 149) and the next has a fragment.
  std::vector<std::string> done;
  std::string current;
  {
    const std::string list = rec.list_json();
    const nlohmann::json j = nlohmann::json::parse(list);
    ASSERT_EQ(j.size(), 1u) << list;
    current = path(j[0].value("file", ""));
    EXPECT_EQ(j[0]["segments"], 2) << list;
  }
  EXPECT_EQ(testsupport::probe(current).frames, 50) << "the segment in progress, up to its last fragment";
  for (; n < 50 + 100 * 3 + 30; ++n) sent += feed(rec, &h, n);
  JsonLine summary;
  ASSERT_TRUE(rec.stop(&h, "closed", &summary));
  const nlohmann::json s = nlohmann::json::parse(summary.str());
  EXPECT_EQ(s["frames"], 330);
  EXPECT_EQ(s["segments"], 4);
  EXPECT_EQ(s["skipped_frames"], 20);

  const std::vector<nlohmann::json> lines = notices();
  const std::vector<std::string> files = segments(lines);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(segments(lines, "segment").size(), 3u);
  EXPECT_EQ(s["file"], files.back().substr(m_dir.size() + 1));
  EXPECT_EQ(files[1], current);
  const std::size_t expected[] = {100, 100, 100, 30};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const std::string name = files[i].substr(m_dir.size() + 1);
    // Fed at once, they start in one second: all but the first get "-N".
    EXPECT_TRUE(std::regex_match(name, std::regex(file_stem("DEV1") + "-ch1-s0-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\\.mp4")));
    EXPECT_EQ(testsupport::probe(files[i]).frames, static_cast<long>(expected[i]));
    const Packets p = packets_of(files[i]);
    ASSERT_EQ(p.dts.size(), expected[i]);
    EXPECT_TRUE(p.firstIsKey);
    EXPECT_EQ(p.keys, (expected[i] + 49) / 50);
    EXPECT_TRUE(std::is_sorted(p.dts.begin(), p.dts.end()) &&
                std::adjacent_find(p.dts.begin(), p.dts.end()) == p.dts.end())
        << "decode times strictly increase";
  }
  const std::string back = annexb_of(files);
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent) << "the device's H.264, byte for byte";
}

// The oldest finished segments go first (an earlier run's among them, known
// by their names), until the bound holds; the one being written stays,
// whatever the bound, and so does every file that is no segment.
TEST_F(Mp4RecorderTest, RetentionRemovesTheOldestFinishedSegmentsFirst) {
  const std::string earlier = "OLD-0000abcd-ch1-s0-20260101T000000Z.mp4";
  const std::string others[] = {"notes.txt", "x.mp4", "OLD-0000abcd-ch1-s0.h264", "a-20260101T000000Z.mp4.part"};
  { std::ofstream(path(earlier)) << std::string(1000, 'o'); }
  for (const std::string& o : others) std::ofstream(path(o)) << "keep";
  const timespec old[2] = {{1767225600, 0}, {1767225600, 0}};  // 2026-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, path(earlier).c_str(), old, 0), 0);

  Recorder::Settings settings;
  settings.mp4 = true;
  settings.segment = std::chrono::seconds(1);  // a segment per group of pictures (2 s)
  settings.retainBytes = 1;                   // set below, once the sizes are known
  Recorder rec(*m_writer);
  rec.configure(settings);
  std::string error;
  ASSERT_TRUE(rec.open(m_dir, error)) << error;
  int h = 0;
  std::string file;
  ASSERT_TRUE(rec.start_stream(&h, info("h1", "DEV1"), file, error)) << error;
  // 5 finished, the 6th being written; each begins at its key frame.
  std::vector<std::string> finished;
  for (std::size_t n = 0; n < 50 * 5 + 10; ++n) {
    feed(rec, &h, n);
    if (n % 50 == 0) finished.push_back(nlohmann::json::parse(rec.list_json())[0].value("file", ""));
  }
  const std::string writing = path(finished.back());
  finished.pop_back();
  ASSERT_EQ(finished.size(), 5u);
  auto size_of = [&](const std::string& name) {
    struct stat st {};
    return stat(path(name).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  };
  settings.retainBytes = size_of(finished[3]) + size_of(finished[4]) + size_of(writing.substr(m_dir.size() + 1));
  rec.configure(settings);
  rec.apply_retention(std::chrono::system_clock::now());
  EXPECT_FALSE(std::ifstream(path(earlier)).good()) << "the earlier run's, oldest, went first";
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(std::ifstream(path(finished[i])).good(), i >= 3) << finished[i];

  // By age: everything finished goes, the segment being written stays.
  settings.retainBytes = 0;
  settings.retainHours = 1;
  rec.configure(settings);
  rec.apply_retention(std::chrono::system_clock::now() + std::chrono::minutes(59));
  EXPECT_TRUE(std::ifstream(path(finished[3])).good()) << "not an hour old yet";
  rec.apply_retention(std::chrono::system_clock::now() + std::chrono::minutes(61));
  EXPECT_FALSE(std::ifstream(path(finished[3])).good());
  EXPECT_FALSE(std::ifstream(path(finished[4])).good());
  EXPECT_TRUE(std::ifstream(writing).good()) << "never the segment being written";
  for (const std::string& o : others) EXPECT_EQ(read_file(path(o)), "keep") << o;
  rec.stop_all("exit");

  std::vector<std::string> removed;
  for (const nlohmann::json& l : notices())
    if (l.value("record", "") == "removed") removed.push_back(l.value("file", ""));
  const std::vector<std::string> order = {earlier, finished[0], finished[1], finished[2], finished[3], finished[4]};
  EXPECT_EQ(removed, order);
}

}  // namespace
}  // namespace gateway
}  // namespace vek
