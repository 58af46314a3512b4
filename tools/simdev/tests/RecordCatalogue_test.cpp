// The simulated recorder's recordings: the catalogue file's rules, the
// generated set, and which recordings a search request matches.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "RecordCatalogue.h"

namespace vek {
namespace sim {
namespace {

TEST(RecordCatalogue, FileLinesAreReadOrRefusedWithTheirLine) {
  RecordCatalogue c;
  std::string error;
  // The comment and the blank line yield no recording, the CR of a CRLF ending stays out of the
  // name, and the last line needs no newline. The second recording sits on the upper limits for
  // channel, bytes, type and name length, and starts on a leap day.
  ASSERT_TRUE(RecordCatalogue::parse("# comment\n\n0 20240501-080000 1800 1000 1 a name  with blanks\r\n"
                                     "63 20240229-235959 0 2147483647 255 " + std::string(247, 'n'),
                                     c, error))
      << error;
  ASSERT_EQ(c.recordings().size(), 2u);
  const Recording& r = c.recordings()[0];
  EXPECT_EQ(r.name, "a name  with blanks");
  EXPECT_EQ(r.start.year, 2024);
  EXPECT_EQ(r.start.hour, 8);
  EXPECT_EQ(r.seconds, 1800u);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(c.recordings()[1].channel, 63);
  // The name must match whole, and the result points at the entry in recordings(), not at a copy.
  EXPECT_EQ(c.find("a name  with blanks"), &c.recordings()[0]);
  EXPECT_EQ(c.find("a name"), nullptr);

  // Here `why` is the text the message must contain. 2147483648 and 248 characters are one past
  // the values accepted above, 2023 has no 29 February, 0860 has minute 60, and a comma or '#'
  // would clash with the section separator and the end mark of text packets.
  const struct {
    std::string line;
    const char* why;
  } bad[] = {{"0 20240501-080000 1800 1000 1", "expected CHANNEL"},
             {"64 20240501-080000 1800 1000 1 n", "CHANNEL"},
             {"0 240501-080000 1800 1000 1 n", "START"},
             {"0 20230229-080000 1800 1000 1 n", "START"},
             {"0 20240501-086000 1800 1000 1 n", "START"},
             {"0 20240501-080000 -1 1000 1 n", "SECONDS"},
             {"0 20240501-080000 1800 2147483648 1 n", "BYTES"},
             {"0 20240501-080000 1800 1000 256 n", "TYPE"},
             {"0 20240501-080000 1800 1000 1 ", "NAME"},
             {"0 20240501-080000 1800 1000 1 " + std::string(248, 'n'), "NAME"},
             {"0 20240501-080000 1800 1000 1 a,b", "NAME"},
             {"0 20240501-080000 1800 1000 1 a#b", "NAME"}};
  for (const auto& b : bad) {
    RecordCatalogue out;
    EXPECT_FALSE(RecordCatalogue::parse("0 20240501-000000 1 1 0 fine\n" + b.line + "\n", out, error)) << b.line;
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
    EXPECT_NE(error.find(b.why), std::string::npos) << error;
  }
}

TEST(RecordCatalogue, TheGeneratedSetHasEveryKindOfName) {
  // The last day of the year at 15:00 would expose a start that spilled into 2025 or was counted
  // from the given hour.
  const RecordCatalogue c = RecordCatalogue::generate(3, CivilTime{2024, 12, 31, 15, 0, 0});
  ASSERT_EQ(c.recordings().size(), 3u * 6 + 3);
  std::set<int> types;
  std::set<std::string> names;
  bool quote = false, backslash = false, high = false, longest = false;
  for (const Recording& r : c.recordings()) {
    types.insert(r.type);
    names.insert(r.name);
    EXPECT_EQ(r.start.year, 2024);
    EXPECT_EQ(r.start.day, 31) << "the given day, from midnight";
    EXPECT_EQ(r.name.find_first_of(",#"), std::string::npos) << r.name;
    quote |= r.name.find('"') != std::string::npos;
    backslash |= r.name.find('\\') != std::string::npos;
    // Where char is signed, a byte such as 0x80 is negative and without the cast would not compare
    // as high.
    for (char ch : r.name) high |= static_cast<unsigned char>(ch) >= 0x80;
    longest |= r.name.size() == RecordCatalogue::kMaxName;
  }
  EXPECT_EQ(types, (std::set<int>{0, 1, 2, 3}));
  // A set drops duplicates, so equal sizes mean that no two recordings share a name and find() is
  // unambiguous.
  EXPECT_EQ(names.size(), c.recordings().size());
  EXPECT_TRUE(quote && backslash && high && longest);
  EXPECT_EQ(c.recordings().front().name, "ch1_20241231_000000_t0.264");
}

TEST(RecordCatalogue, ASearchMatchesChannelSpanAndFileType) {
  RecordCatalogue c;
  std::string error;
  ASSERT_TRUE(RecordCatalogue::parse("0 20240501-100000 600 1 0 a\n"  // 10:00-10:10
                                     "1 20240501-100000 600 1 1 b\n"
                                     "0 20240430-235000 1200 1 1 c\n"  // 23:50-00:10 over midnight
                                     "0 20240501-120000 60 1 2 d\n",
                                     c, error))
      << error;
  // Joins the one-letter names in the order returned, so an expected string checks both which
  // recordings match and their order.
  auto names = [&](int channel, const char* begin, const char* end, int fileType) {
    CivilTime b, e;
    EXPECT_TRUE(CivilTime::parse(begin, b) && CivilTime::parse(end, e)) << begin << " " << end;
    std::string out;
    for (const Recording* r : c.matching(channel, b, e, fileType)) out += r->name;
    return out;
  };
  // Recording c began the day before but runs until 00:10, so it belongs to this day too.
  EXPECT_EQ(names(0, "240501 000000", "240501 235959", 0), "acd");
  EXPECT_EQ(names(-1, "240501 000000", "240501 235959", 0), "abcd");
  EXPECT_EQ(names(-1, "240501 000000", "240501 235959", 1), "a");   // normal: record type 0
  EXPECT_EQ(names(-1, "240501 000000", "240501 235959", 2), "bc");  // alarm: record type 1
  EXPECT_EQ(names(-1, "240501 000000", "240501 235959", 7), "abcd");
  // The span meets a recording at either end.
  EXPECT_EQ(names(0, "240501 101000", "240501 115959", 0), "a");
  EXPECT_EQ(names(0, "240501 090000", "240501 100000", 0), "a");
  // Recording a lasts 600 s from 10:00:00: a search from 10:10:00 still meets it, one from
  // 10:10:01 does not.
  EXPECT_EQ(names(0, "240501 101001", "240501 115959", 0), "");
  EXPECT_EQ(names(0, "20240501 000500", "20240501 000500", 0), "c");  // four-digit years too
  CivilTime t;
  for (const char* bad : {"2405011 00000", "240501-10000", "240230 000000", "24050a 000000", ""})
    EXPECT_FALSE(CivilTime::parse(bad, t)) << bad;
}

}  // namespace
}  // namespace sim
}  // namespace vek
