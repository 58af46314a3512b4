// The gateway's download sink without the library: file names a device id
// or file name cannot steer out of the directory, no file overwritten, a
// file complete when its bytes reach the size its pieces carry (with the
// SHA-256 of those bytes), one without a usable size ended by its stop.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Downloads.h"
#include "Sha256.h"
#include "json_check.h"
#include "read_file.h"

namespace vek {
namespace gateway {
namespace {

using testsupport::read_file;

// Gives each test a new directory and a Downloads whose notices go through a real EventWriter into
// a temporary file, so the tests check the written lines as well as the files on disk.
class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/downloads_test_XXXXXX";
    // mkdtemp() replaces the X's in place, which is why the template is a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_out = std::tmpfile();
    m_writer.reset(new EventWriter(m_out));
    m_downloads.reset(new Downloads(*m_writer));
    std::string error;
    ASSERT_TRUE(m_downloads->open(m_dir, error)) << error;
  }
  void TearDown() override {
    // Downloads was given a reference to the writer, so it goes first; the writer is closed before
    // the file it writes to.
    m_downloads.reset();
    if (m_writer) m_writer->close();
    std::fclose(m_out);
    ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
  }
  // Closing the writer first brings its queued lines into the file. Call this after the last step
  // whose notice matters; TearDown() closes the writer a second time.
  std::vector<nlohmann::json> notices() {
    m_writer->close();
    return vek::testsupport::json_lines_of(m_out);
  }
  // Returns the file name chosen for the download. The tests pass addresses of their own ints as
  // handles, which just have to differ from each other.
  std::string start(void* handle, const std::string& id, const std::string& name, bool snapshot = false) {
    Downloads::Info i;
    i.token = "h" + std::to_string(++m_tokens);
    i.deviceId = id;
    i.name = name;
    i.snapshot = snapshot;
    i.sessionId = "S" + i.token;
    std::string file, error;
    EXPECT_TRUE(m_downloads->start(handle, i, file, error)) << error;
    return file;
  }
  // `size` is the total file size stamped on the piece, not the length of the piece, which comes
  // from `data`.
  void piece(void* handle, const std::string& data, long long size) {
    m_downloads->on_frame(handle, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
                          size);
  }

  std::string m_dir;
  std::FILE* m_out = nullptr;
  std::unique_ptr<EventWriter> m_writer;
  std::unique_ptr<Downloads> m_downloads;
  int m_tokens = 0;
};

// A slash passes here; keeping the file inside the directory is up to the name start() chooses,
// which the next test checks. Lengths of 0 and 128 are both refused.
TEST(DownloadName, PrintableWithoutTheRequestsSeparators) {
  std::string error;
  EXPECT_TRUE(Downloads::parse_name("rec/2024-05-01/ch1.264", error));
  EXPECT_TRUE(Downloads::parse_name(std::string(127, 'a'), error));
  for (const std::string& bad : {std::string(), std::string(128, 'a'), std::string("a,b"), std::string("a#"),
                                std::string("a b"), std::string("\x01"), std::string("\xc3\xa4")})
    EXPECT_FALSE(Downloads::parse_name(bad, error)) << bad;
}

TEST_F(DownloadsTest, HostileNamesStayInsideTheDirectoryAndNothingIsOverwritten) {
  int a = 0, b = 0, c = 0;
  const std::string f1 = start(&a, "../../etc", "../../passwd");
  const std::string f2 = start(&b, "../../etc", "../../passwd");
  const std::string f3 = start(&c, "DEV", "pic.jpg", true);
  for (const std::string& f : {f1, f2, f3}) {
    EXPECT_EQ(f.find('/'), std::string::npos) << f;
    // rfind() from position 0 looks at the very start alone, so this says that the name does not
    // begin with a dot.
    EXPECT_NE(f.rfind('.', 0), 0u) << f;
  }
  EXPECT_NE(f1, f2);
  // The number goes before the four characters of the extension: a first file x.bin makes the
  // second x-2.bin.
  EXPECT_EQ(f2, f1.substr(0, f1.size() - 4) + "-2.bin");
  EXPECT_EQ(f3.substr(f3.size() - 4), ".jpg");
  EXPECT_NE(f3.find("-snap-"), std::string::npos);
  std::ifstream probe(m_dir + "/" + f1);
  EXPECT_TRUE(probe.good());
}

TEST_F(DownloadsTest, CompleteAtItsSizeWithTheHashOfItsBytes) {
  int h = 0;
  const std::string file = start(&h, "DEV1", "a.log");
  // The lengths 6 + 0 + 3 + 2 reach the stamped 11 with "ld". The empty piece must neither end the
  // download nor change the hash.
  const std::string parts[] = {"hello ", "", "wor", "ld"};
  for (const std::string& p : parts) piece(&h, p, 11);
  piece(&h, "late", 11);  // after the end: not written
  EXPECT_EQ(m_downloads->stray(), 1u);
  JsonLine summary;
  // The finished download is still known until it is stopped, so this returns true. It writes no
  // second line, and "closed" does not appear as a reason.
  EXPECT_TRUE(m_downloads->stop(&h, "closed", &summary));
  EXPECT_EQ(read_file(m_dir + "/" + file), "hello world");
  const auto lines = notices();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["download"], "complete");
  EXPECT_EQ(lines[0]["name"], "a.log");
  EXPECT_EQ(lines[0]["file"], file);
  EXPECT_EQ(lines[0]["bytes"], 11);
  EXPECT_EQ(lines[0]["file_size"], 11);
  EXPECT_EQ(lines[0]["sha256"], vek::sim::Sha256::hex_of("hello world", 11));
  EXPECT_FALSE(lines[0].contains("reason"));
}

TEST_F(DownloadsTest, WithoutAUsableSizeTheStopEndsIt) {
  struct Case {
    const char* what;
    long long size;  // the stamp every piece carries
  };
  // Each case receives 3 + 4 = 7 bytes. Size 0 gives no total, 5 is skipped over (3, then 7) and
  // 100 is not reached, so none completes and the stop writes the line.
  const Case cases[] = {{"no size", 0}, {"passed", 5}, {"short", 100}};
  // Sized once: the addresses of the elements serve as handles and must not move.
  std::vector<int> handles(3);
  for (std::size_t i = 0; i < 3; ++i) {
    start(&handles[i], "DEV2", cases[i].what);
    piece(&handles[i], "abc", cases[i].size);
    piece(&handles[i], "defg", cases[i].size);
    m_downloads->stop(&handles[i], "media offline");
  }
  const auto lines = notices();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(lines[i]["download"], "incomplete");
    EXPECT_EQ(lines[i]["reason"], "media offline");
    EXPECT_EQ(lines[i]["bytes"], 7);
    // The stamp is reported as it came, even when it is 0 or smaller than the bytes received.
    EXPECT_EQ(lines[i]["file_size"], cases[i].size);
    EXPECT_EQ(lines[i]["sha256"], vek::sim::Sha256::hex_of("abcdefg", 7));
  }
  // A handle never started, or stopped already: counted, nothing written.
  piece(&handles[0], "x", 1);
  // One byte stamped with size 1 would complete a live download at once; after the stop it just
  // raises the count.
  EXPECT_EQ(m_downloads->stray(), 1u);
  EXPECT_FALSE(m_downloads->stop(&handles[0], "closed"));
}

}  // namespace
}  // namespace gateway
}  // namespace vek
