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
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Recorder.h"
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

}  // namespace
}  // namespace gateway
}  // namespace vek
