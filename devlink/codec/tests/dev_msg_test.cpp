// Packet finding, splitting, conversions, building, time texts, session ids.

#include "codec/dev_msg.h"
#include "codec/media_packet.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The length digits count the 27 body bytes, so the closing '#' stands at offset 8 + 27 = 35 and
// the packet has 36 bytes.
const std::string kPacket = "$$dc0027,1,C501,AB12,,191103 175749#";

// Sections hold offsets and no text, so `data` must be the very text they were made from.
std::vector<std::string> texts(const std::string& data, const dev_msg_sections& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) out.push_back(dev_msg_Section2String(data.c_str(), s));
  return out;
}

// Sections of one comma-free text per entry, as offsets into `joined`.
struct Split {
  std::string joined;
  dev_msg_sections sections;
};

// The text is copied first and then parsed in place, so the offsets belong to `joined` and stay
// right when the Split is returned.
Split split_of(const std::string& text) {
  Split s{text, {}};
  dev_msg_ParseSection(s.joined.c_str(), 0, static_cast<int>(s.joined.size()), s.sections);
  return s;
}

// ---- Building and splitting ------------------------------------------------

TEST(DevMsgPacket, BuildsAndSplitsTheRegistrationAnswer) {
  const std::string body = ",1,C501,AB12,,191103 175749";
  ASSERT_EQ(27u, body.size());
  char buf[64] = "$$dc0000";
  // Overwrites the NUL behind the eight head characters; the rest of buf is zero, so the text
  // stays terminated.
  std::memcpy(buf + 8, body.data(), body.size());
  // 35 bytes are in place, 8 of head and 27 of body. The call writes 0027 over the zeros, puts '#'
  // at offset 35 and returns the new size.
  EXPECT_EQ(36, dev_msg_FillLength(buf, 35));
  EXPECT_EQ(kPacket, std::string(buf, 36));

  dev_msg_sections sections;
  std::string id;
  char letter = 'x';
  int number = -1;
  ASSERT_TRUE(dev_msg_ParseCommand(buf, 0, 36, sections, id, letter, number));
  EXPECT_EQ((std::vector<std::string>{"$$dc0027", "1", "C501", "AB12", "", "191103 175749#"}),
            texts(kPacket, sections));
  // The id ends at 19 and commas stand at 20 and 21, so the empty section begins at 21 and ends at
  // 20. An end one below the beginning is how emptiness is written.
  EXPECT_EQ(sections[4].nBegin - 1, sections[4].nEnd);  // an empty section
  EXPECT_EQ('C', letter);
  EXPECT_EQ(501, number);
  EXPECT_EQ("AB12", id);
}

TEST(DevMsgPacket, ParseCommandNeedsFiveSections) {
  const std::string p = "$$dc0012,1,V101,AB#";
  dev_msg_sections sections;
  std::string id = "kept";
  char letter = 'x';
  int number = 7;
  EXPECT_FALSE(dev_msg_ParseCommand(p.c_str(), 0, static_cast<int>(p.size()), sections, id, letter, number));
  EXPECT_EQ(4u, sections.size());
  // On failure the letter and number are reset, but the id keeps its old value, so callers must go
  // by the return value before using it.
  EXPECT_EQ(0, letter);
  EXPECT_EQ(0, number);
  EXPECT_EQ("kept", id);
}

TEST(DevMsgPacket, ParseCommandRmReadsSectionsThreeAndOne) {
  // The command is in section 3 and the id in section 1, where dev_msg_ParseCommand takes them
  // from 2 and 3. The digits 0000 do not match the body, and the call succeeds all the same: the
  // length is not checked.
  const std::string p = "$$dc0000,DEV9,x,V207,,#";
  dev_msg_sections sections;
  std::string id;
  char letter = 0;
  int number = 0;
  ASSERT_TRUE(dev_msg_ParseCommandRm(p.c_str(), 0, static_cast<int>(p.size()), sections, id, letter, number));
  EXPECT_EQ('V', letter);
  EXPECT_EQ(207, number);
  EXPECT_EQ("DEV9", id);
}

TEST(DevMsgPacket, ParseCommandReadsTheSectionsItAppended) {
  // A vector that already holds another packet's sections must not lend them.
  dev_msg_sections sections;
  // Six foreign sections come first. Counting from the start of the vector would take "c" as the
  // command and "d" as the id.
  dev_msg_ParseSection("a,b,c,d,e,f", 0, 11, sections);
  std::string id;
  char letter = 0;
  int number = 0;
  ASSERT_TRUE(dev_msg_ParseCommand(kPacket.c_str(), 0, 36, sections, id, letter, number));
  EXPECT_EQ(12u, sections.size());
  EXPECT_EQ('C', letter);
  EXPECT_EQ(501, number);
  EXPECT_EQ("AB12", id);
  // Fewer than five of its own sections fail even in a long vector.
  EXPECT_FALSE(dev_msg_ParseCommand("$$dc,1,V1#", 0, 10, sections, id, letter, number));
}

TEST(DevMsgPacket, EmptyCommandSectionGivesNoLetter) {
  const std::string p = "$$dc0000,1,,AB,,x#";
  dev_msg_sections sections;
  std::string id;
  char letter = 'x';
  int number = 9;
  // Success means that enough sections were found, not that there is a command: an empty one gives
  // letter 0 and number 0, and callers have to handle that.
  ASSERT_TRUE(dev_msg_ParseCommand(p.c_str(), 0, static_cast<int>(p.size()), sections, id, letter, number));
  EXPECT_EQ(0, letter);
  EXPECT_EQ(0, number);
}

TEST(DevMsgPacket, ParseSectionRanges) {
  struct Case {
    const char* text;
    int from, to;
    // Begin and end offsets, both inclusive, whereas `to` is exclusive.
    std::vector<std::pair<int, int>> sections;
  } cases[] = {
      {"", 0, 0, {{0, -1}}},
      {"abc", 0, 3, {{0, 2}}},
      {"a,b", 0, 3, {{0, 0}, {2, 2}}},
      {",,", 0, 2, {{0, -1}, {1, 0}, {2, 1}}},
      {"ab,", 0, 3, {{0, 1}, {3, 2}}},
      {"xx,ab,c,yy", 3, 7, {{3, 4}, {6, 6}}},  // a comma at `to` is outside
      {"abc", 2, 1, {{2, 1}}},                 // to before from: one empty section
      {"abc", -5, 1, {{0, 0}}},                // nothing read before the text
  };
  for (const auto& c : cases) {
    // The marker entry must survive in front, which is why the expected sections are compared from
    // index 1.
    dev_msg_sections sections{{99, 99}};
    dev_msg_ParseSection(c.text, c.from, c.to, sections);
    ASSERT_EQ(c.sections.size() + 1, sections.size()) << c.text;
    EXPECT_EQ(99, sections[0].nBegin) << "appends, does not clear";
    for (size_t i = 0; i < c.sections.size(); ++i) {
      EXPECT_EQ(c.sections[i].first, sections[i + 1].nBegin) << c.text << " #" << i;
      EXPECT_EQ(c.sections[i].second, sections[i + 1].nEnd) << c.text << " #" << i;
    }
  }
}

TEST(DevMsgPacket, SplitAndSperatorStringAppendEveryPiece) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a|b", {"a", "b"}}, {"abc", {"abc"}}, {"a|", {"a", ""}},
      {"", {""}},          {"||", {"", "", ""}}, {"|x", {"", "x"}},
  };
  for (const auto& c : cases) {
    // Both functions must give the same pieces: n separators make n + 1 of them, empty ones
    // included, so even an empty text yields one.
    for (auto fn : {dev_msg_split, dev_msg_SperatorString}) {
      std::vector<std::string> pieces{"old"};
      fn(c.text, '|', pieces);
      std::vector<std::string> expected{"old"};
      expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
      EXPECT_EQ(expected, pieces) << c.text;
    }
  }
}

TEST(DevMsgPacket, CatSectionAppendsTextAndComma) {
  const Split s = split_of("AB12,,x");
  // dev_msg_CatSection is given no size, so the caller must provide a terminated text with enough
  // room behind it.
  char dest[32] = "v,";
  // The text grows from "v," to "v,AB12,", then by a lone comma for the empty section and by
  // another for the missing one, so later fields keep their positions.
  dev_msg_CatSection(s.joined.c_str(), s.sections, 0, dest);
  dev_msg_CatSection(s.joined.c_str(), s.sections, 1, dest);
  dev_msg_CatSection(s.joined.c_str(), s.sections, 7, dest);  // no such section
  EXPECT_STREQ("v,AB12,,,", dest);
}

// ---- Finding ---------------------------------------------------------------

TEST(DevMsgFind, SearchPackHead) {
  // Two characters out of a fixed set and then a lower-case "dc" make a head: "89dc" does not
  // count although "88dc" and "99dc" do. The result is an offset from the start of the buffer, not
  // from `from`.
  struct Case {
    std::string data;
    int from;
    int expected;
  } cases[] = {
      {"xx90dc0000#", 0, 2},
      {"$$d", 0, -1},
      {"$$dc", 0, 0},
      {"x$$dc", 0, 1},
      {"88dc", 0, 0},
      {"99dc", 0, 0},
      {"$#dc", 0, 0},
      {"89dc$$dc", 0, 4},
      {"$$dc$$dc", 1, 4},
      {"$$dc", 1, -1},        // from + 3 >= count
      {"$$dc", -4, 0},        // before the buffer counts as its start
      {"$$DC", 0, -1},
      {"abcdefgh", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, dev_msg_SearchPackHead(c.data.c_str(), static_cast<int>(c.data.size()), c.from))
        << c.data << " from " << c.from;
  }
  // Adding the head's length to a start of INT_MAX would overflow, so such a start has to be
  // turned down without that sum.
  EXPECT_EQ(-1, dev_msg_SearchPackHead("$$dc", 4, INT_MAX));
}

TEST(DevMsgFind, GetPackLenTakesBytesAsSignedDigits) {
  EXPECT_EQ(102, dev_msg_GetPackLen("$$dc0102"));
  // Each byte minus '0' is weighed by its place without a digit check: 'a' is 97 - 48 = 49, so 0 +
  // 100 + 490 + 2 = 592.
  EXPECT_EQ(592, dev_msg_GetPackLen("$$dc01a2"));
  EXPECT_EQ(9999, dev_msg_GetPackLen("$$dc9999"));
  const char high[] = {'$', '$', 'd', 'c', '0', '0', '0', static_cast<char>(0xFF)};
  // 0xFF counts as -1 and not 255, so lengths can be negative and users of this value must expect
  // that.
  EXPECT_EQ(-1 - '0', dev_msg_GetPackLen(high));
  // The counted form reads nothing from a short buffer.
  EXPECT_EQ(0, dev_msg_GetPackLen("$$dc01", 6));
  EXPECT_EQ(102, dev_msg_GetPackLen("$$dc0102", 8));
}

// The tail is looked for at head + 8 + length and must be a '#'. For "$$dc1#KKx" the digits give
// 1000 - 1300 + 270 + 27 = -3, so offset 5 is tried. A length of -7 leads to head + 1, which is
// refused even though a '#' stands there.
TEST(DevMsgFind, SearchPackTailAndOnePack) {
  struct Case {
    std::string data;
    int head;
    int expected;
  } cases[] = {
      {kPacket, 0, 35},
      {"xy" + kPacket, 2, 37},
      {kPacket.substr(0, 35), 0, -1},                // '#' not yet there
      {"$$dc0027,1,C501,AB12,,191103 175749X", 0, -1},  // not '#'
      {"$$dc0000#", 0, 8},
      {"$$dc0000", 0, -1},                           // head + 8 == count
      {"$$dc1#KKx", 0, 5},                           // length -3: the '#' at head + 5
      {"$#dc000)x", 0, -1},                          // length -7: p = head + 1 is too early
      {"$$dc00/0#", 0, -1},                          // length -10: p lies before the head
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, dev_msg_SearchPackTail(c.data.c_str(), static_cast<int>(c.data.size()), c.head))
        << c.data;
  }
  EXPECT_EQ(-1, dev_msg_SearchPackTail(kPacket.c_str(), 36, -1));
  // A head this close to INT_MAX would overflow once the head length is added.
  EXPECT_EQ(-1, dev_msg_SearchPackTail(kPacket.c_str(), 36, INT_MAX - 2));

  int head = 0, tail = 0;
  // 74 bytes: two of garbage, then packets at 2 to 37 and 38 to 73.
  const std::string two = "zz" + kPacket + kPacket;
  EXPECT_TRUE(dev_msg_SearchOnePack(two.c_str(), static_cast<int>(two.size()), 0, head, tail));
  EXPECT_EQ(2, head);
  EXPECT_EQ(37, tail);
  // A start of 3 is just past the first head, so the search moves on to the second packet.
  EXPECT_TRUE(dev_msg_SearchOnePack(two.c_str(), static_cast<int>(two.size()), 3, head, tail));
  EXPECT_EQ(38, head);
  EXPECT_EQ(73, tail);
  // The count of 50 ends inside the second packet. Its head is still reported with a tail of -1,
  // which tells a packet that has begun from no head at all.
  EXPECT_FALSE(dev_msg_SearchOnePack(two.c_str(), 50, 3, head, tail));
  EXPECT_EQ(38, head);
  EXPECT_EQ(-1, tail);
}

TEST(DevMsgFind, SearchSeparator) {
  const char* d = "ab,cd,";
  // `to` is exclusive: the comma at offset 5 is found with 6 and not with 5. A negative start
  // counts as 0.
  EXPECT_EQ(2, dev_msg_SearchSeparator(d, 0, 6));
  EXPECT_EQ(5, dev_msg_SearchSeparator(d, 3, 6));
  EXPECT_EQ(-1, dev_msg_SearchSeparator(d, 3, 5));
  EXPECT_EQ(-1, dev_msg_SearchSeparator(d, 2, 2));
  EXPECT_EQ(-1, dev_msg_SearchSeparator(d, 4, 1));
  EXPECT_EQ(2, dev_msg_SearchSeparator(d, -3, 6));
}

// ---- Conversions -----------------------------------------------------------

TEST(DevMsgConvert, String2IntWeighsEveryCharacter) {
  // A character that is no digit counts as zero but keeps its place: "12#" is 100 + 20 + 0 = 120,
  // and the minus in "-5" is just such a zero. In the 41-character case 10^40 is a multiple of
  // 2^32, so the wrapped result is 0.
  struct Case {
    const char* text;
    int len;
    int expected;
  } cases[] = {
      {"12#", 3, 120},  {"1a2", 3, 102},    {"-5", 2, 5},   {"0027", 4, 27},
      {"123", 0, 0},    {"123", -4, 0},     {"", 0, 0},     {"999", 2, 99},
      {"2147483647", 10, INT_MAX},
      {"4294967296", 10, 0},  // wraps modulo 2^32 instead of overflowing
      {"10000000000000000000000000000000000000000", 41, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, dev_msg_String2Int(c.text, c.len)) << c.text;
  // First and last offset, both inclusive: 1 to 3 reads "501". A reversed or negative range gives
  // 0.
  EXPECT_EQ(501, dev_msg_String2IntEx("C501", 1, 3));
  EXPECT_EQ(0, dev_msg_String2IntEx("C501", 3, 1));
  EXPECT_EQ(0, dev_msg_String2IntEx("C501", -1, 3));
  EXPECT_EQ(0, dev_msg_String2IntEx("C501", INT_MIN, INT_MAX));
}

TEST(DevMsgConvert, Section2IntAndFloat2Int) {
  // Nine sections, index 0 to 8, so 9 is the first index out of range below.
  const Split s = split_of("12#, -7x,,12.5,-1.25,1e300,-1e300,nan,abc");
  const char* d = s.joined.c_str();
  // This conversion stops at the first character that is no digit and takes the sign and leading
  // blanks, unlike dev_msg_String2Int, which would make 120 of "12#".
  EXPECT_EQ(12, dev_msg_Section2Int(d, s.sections, 0));
  EXPECT_EQ(-7, dev_msg_Section2Int(d, s.sections, 1));
  EXPECT_EQ(0, dev_msg_Section2Int(d, s.sections, 2));
  EXPECT_EQ(0, dev_msg_Section2Int(d, s.sections, 8));
  // The value is multiplied before it is cut to an int, so 12.5 keeps its half: 12.5 * 10 = 125.
  EXPECT_EQ(125, dev_msg_Section2Float2Int(d, s.sections, 3, 10));
  EXPECT_EQ(-125, dev_msg_Section2Float2Int(d, s.sections, 4, 100));
  EXPECT_EQ(-1, dev_msg_Section2Float2Int(d, s.sections, 4, 1));  // toward zero
  // Values beyond the range of int are held at its limits, and one that is no number gives 0.
  EXPECT_EQ(INT_MAX, dev_msg_Section2Float2Int(d, s.sections, 5, 1));
  EXPECT_EQ(INT_MIN, dev_msg_Section2Float2Int(d, s.sections, 6, 1));
  EXPECT_EQ(0, dev_msg_Section2Float2Int(d, s.sections, 7, 1));
  EXPECT_EQ(0, dev_msg_Section2Float2Int(d, s.sections, 8, 1000));
  for (int bad : {-1, 9, 1000, INT_MAX, INT_MIN}) {
    EXPECT_EQ(0, dev_msg_Section2Int(d, s.sections, bad));
    EXPECT_EQ(0, dev_msg_Section2Float2Int(d, s.sections, bad, 10));
  }
}

TEST(DevMsgConvert, String2FloatRules) {
  // The parts around the first point are converted separately and the fraction is also returned.
  // In "1.2.3" the fraction is "2.3", where the second point holds a zero's place: 203. "5."
  // counts as having no point, so it reads 50. 70000 does not fit a short and becomes 70000 -
  // 65536 = 4464.
  struct Case {
    const char* text;
    short integer, fraction;
    int result;
  } cases[] = {
      {"-113.25", -113, 25, 25},
      {"5.", 50, 0, 0},        // the final point is not looked at
      {"3.05", 3, 5, 5},       // leading zeros of the fraction are lost
      {"22.5#", 22, 5, 5},     // a last section's closing '#' is no part of the number
      {"7", 7, 0, 0},
      {"-", 0, 0, 0},
      {"", 0, 0, 0},
      {"-113", 113, 0, 0},     // without a point the sign is ignored
      {".5", 0, 5, 5},
      {"-.5", 0, 5, 5},
      {"1.2.3", 1, 203, 203},
      {"70000.1", 4464, 1, 1}, // integer part kept in a short
  };
  for (const auto& c : cases) {
    const Split s = split_of(c.text);
    // 99 appears in no expected result, so an output left unwritten would show.
    short integer = 99, fraction = 99;
    EXPECT_EQ(c.result, dev_msg_Section2Float(s.joined.c_str(), s.sections, 0, integer, fraction)) << c.text;
    EXPECT_EQ(c.integer, integer) << c.text;
    EXPECT_EQ(c.fraction, fraction) << c.text;
  }
  short integer = 1, fraction = 1;
  const Split s = split_of("1.5");
  // A missing section returns 0 and also sets both outputs to 0 instead of leaving the old values.
  EXPECT_EQ(0, dev_msg_Section2Float(s.joined.c_str(), s.sections, 3, integer, fraction));
  EXPECT_EQ(0, integer);
  EXPECT_EQ(0, fraction);
  // Offsets below the text read as empty.
  EXPECT_EQ(0, dev_msg_String2Float("1.5", st_dev_msg_str_section{-3, 2}, integer, fraction));
  EXPECT_EQ(0, integer);
}

TEST(DevMsgConvert, Section2StringVariants) {
  const Split s = split_of("AB12,,xyz");
  const char* d = s.joined.c_str();
  EXPECT_EQ("AB12", dev_msg_Section2String(d, s.sections, 0));
  EXPECT_EQ("", dev_msg_Section2String(d, s.sections, 1));
  EXPECT_EQ("", dev_msg_Section2String(d, s.sections, 3));
  EXPECT_EQ("", dev_msg_Section2String(d, s.sections, -1));
  // A begin before the text, or an end before the begin, gives an empty string.
  EXPECT_EQ("", dev_msg_Section2String(d, st_dev_msg_str_section{-2, 1}));
  EXPECT_EQ("", dev_msg_Section2String(d, st_dev_msg_str_section{3, 2}));

  char out[8];
  // The stars show exactly which bytes each call writes.
  std::memset(out, '*', sizeof out);
  dev_msg_Section2String(d, s.sections, 0, out, 6);
  EXPECT_EQ(0, std::memcmp(out, "AB12\0\0**", 8));  // zero-padded to n
  std::memset(out, '*', sizeof out);
  // With n = 3 the copy is cut to "AB1" and has no NUL, so a caller wanting a C string must leave
  // room or add one.
  dev_msg_Section2String(d, s.sections, 0, out, 3);
  EXPECT_EQ(0, std::memcmp(out, "AB1*****", 8));  // no terminator
  std::memset(out, '*', sizeof out);
  // A missing section still clears all n bytes, so nothing of the old content remains.
  dev_msg_Section2String(d, s.sections, 42, out, 4);
  EXPECT_EQ(0, std::memcmp(out, "\0\0\0\0****", 8));
  std::memset(out, '*', sizeof out);
  dev_msg_Section2String(d, s.sections, 0, out, 0);
  EXPECT_EQ('*', out[0]);
  // strncpy stops at a NUL inside the section.
  const std::string withNul("a\0b", 3);
  dev_msg_sections one{{0, 2}};
  std::memset(out, '*', sizeof out);
  dev_msg_Section2String(withNul.data(), one, 0, out, 4);
  // The 'b' behind the NUL is not copied; the rest of the n bytes is zero.
  EXPECT_EQ(0, std::memcmp(out, "a\0\0\0****", 8));
}

TEST(DevMsgConvert, Hex) {
  // Only 0 to 9 and A to F have a value. Lower-case letters read as 0, the same as any other
  // character, so the result does not reveal bad input.
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15},
                                        {'a', 0}, {'f', 0}, {'G', 0}, {'\xff', 0}};
  for (const auto& c : cases) EXPECT_EQ(c.second, dev_msg_Hex2Char(c.first)) << c.first;
  EXPECT_EQ(31, dev_msg_2Hex2Char("1F"));
  EXPECT_EQ(255, dev_msg_2Hex2Char("FF"));
  EXPECT_EQ(0, dev_msg_2Hex2Char("ff"));
}

TEST(DevMsgConvert, DatesAndTimes) {
  // Six or eight digits are accepted for a date, and a time needs a separator and six more. A tm
  // counts years from 1900 and months from 0, so "191103" gives 119 and 10. Ranges are not
  // checked: "000000" succeeds with month -1. When parsing fails, the fields stay untouched.
  struct Case {
    const char* text;
    bool time;
    bool ok;
    int year, mon, mday, hour, min, sec;
  } cases[] = {
      {"191103", false, true, 119, 10, 3, -1, -1, -1},
      {"20191103", false, true, 119, 10, 3, -1, -1, -1},
      {"1911", false, false, -1, -1, -1, -1, -1, -1},
      {"1911030", false, false, -1, -1, -1, -1, -1, -1},
      {"000000", false, true, 100, -1, 0, -1, -1, -1},
      {"191103 175749", true, true, 119, 10, 3, 17, 57, 49},
      {"20191103 175749", true, true, 119, 10, 3, 17, 57, 49},
      {"191103T175749", true, true, 119, 10, 3, 17, 57, 49},  // any separator
      {"191103 17574", true, false, -1, -1, -1, -1, -1, -1},
      {"191103", true, false, -1, -1, -1, -1, -1, -1},
  };
  for (const auto& c : cases) {
    tm t;
    std::memset(&t, 0xff, sizeof t);  // untouched fields stay -1
    // The functions take the distance from the first to the last character, one less than the
    // length.
    const int span = static_cast<int>(std::strlen(c.text)) - 1;
    EXPECT_EQ(c.ok, c.time ? dev_msg_ParseTime(c.text, span, t) : dev_msg_ParseDate(c.text, span, t)) << c.text;
    EXPECT_EQ(c.year, t.tm_year) << c.text;
    EXPECT_EQ(c.mon, t.tm_mon) << c.text;
    EXPECT_EQ(c.mday, t.tm_mday) << c.text;
    EXPECT_EQ(c.hour, t.tm_hour) << c.text;
    EXPECT_EQ(c.min, t.tm_min) << c.text;
    EXPECT_EQ(c.sec, t.tm_sec) << c.text;
  }
}

TEST(DevMsgConvert, SectionDatesTimesAndSeconds) {
  const Split s = split_of("191103,191103 175749,010203,01020,,235959#");
  const char* d = s.joined.c_str();
  const tm date = dev_msg_Section2TDate(d, s.sections, 0);
  EXPECT_EQ(119, date.tm_year);
  EXPECT_EQ(10, date.tm_mon);
  EXPECT_EQ(3, date.tm_mday);
  // A date section sets no time, so the hour reads 0.
  EXPECT_EQ(0, date.tm_hour);
  const tm time = dev_msg_Section2Time(d, s.sections, 1);
  EXPECT_EQ(17, time.tm_hour);
  EXPECT_EQ(49, time.tm_sec);
  // 01:02:03 is 3600 + 120 + 3. The five digits in the next section are refused with 0, which
  // looks the same as midnight.
  EXPECT_EQ(3723, dev_msg_Section2Second(d, s.sections, 2));
  EXPECT_EQ(0, dev_msg_Section2Second(d, s.sections, 3));
  EXPECT_EQ(0, dev_msg_Section2Second(d, s.sections, 4));
  EXPECT_EQ(86399, dev_msg_Section2Second(d, s.sections, 5));  // the closing '#' left out
  // There are six sections, so 6 is the first index past the end.
  for (int bad : {-1, 6, INT_MAX}) {
    const tm zero{};
    const tm t1 = dev_msg_Section2TDate(d, s.sections, bad);
    const tm t2 = dev_msg_Section2Time(d, s.sections, bad);
    // Bytewise, so that every field of the tm has to be zero and not just the ones a date uses.
    EXPECT_EQ(0, std::memcmp(&zero, &t1, sizeof zero));
    EXPECT_EQ(0, std::memcmp(&zero, &t2, sizeof zero));
    EXPECT_EQ(0, dev_msg_Section2Second(d, s.sections, bad));
  }
}

// ---- Building --------------------------------------------------------------

TEST(DevMsgBuild, MediaHeader) {
  char header[8];
  // Returns the size of the whole packet, 8 + 10, though only the 8 header bytes are written; the
  // payload is the caller's to add. The last argument, 0x1234, does not appear in the bytes.
  EXPECT_EQ(18, dev_msg_FillMediaPack(header, 10, 0x6002, 0x1234));
  const unsigned char expected[] = {0x40, 0x40, 0x02, 0x60, 0x0A, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(expected, header, 8));
  unsigned short type = 0;
  unsigned int length = 0;
  // Both values have their top bit set, so a sign carried over while joining the bytes would show.
  dev_msg_FillMediaPack(header, 0xA1B2C3D4u, 0xFEDC, 0);
  ASSERT_TRUE(dev_msg_ReadMediaPack(header, 8, type, length));
  EXPECT_EQ(0xFEDC, type);
  EXPECT_EQ(0xA1B2C3D4u, length);
  EXPECT_FALSE(dev_msg_ReadMediaPack(header, 7, type, length));
  // Eight bytes are enough, but they do not begin with "@@".
  EXPECT_FALSE(dev_msg_ReadMediaPack("$$dc0000", 8, type, length));
}

// The packets every business builds, byte for byte.
TEST(DevMsgBuild, MediaPackets) {
  using namespace vek::media;
  struct Case {
    const char* name;
    std::string built;
    std::string expected;
  };
  // The lengths are spelled out because the texts contain NUL bytes, at which a plain literal
  // would end. The stamped packet declares 10 payload bytes, 8 of stamp and 2 of data; two words
  // declare 8 and make 16 bytes in all.
  const Case cases[] = {
      {"payload", packet(0x6102, std::string("abc")), std::string("@@\x02\x61\x03\0\0\0abc", 11)},
      {"empty", packet(0x6002, std::string()), std::string("@@\x02\x60\0\0\0\0", 8)},
      {"stamped", stamped_packet(0x6411, 0x0102030405060708ull, "xy", 2),
       std::string("@@\x11\x64\x0a\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01xy", 18)},
      {"words", word_packet<2>(0x6401, {0x60000001u, 1u}).str(),
       std::string("@@\x01\x64\x08\0\0\0\x01\0\0\x60\x01\0\0\0", 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
    unsigned type = 0;
    std::uint32_t payload = 0;
    ASSERT_TRUE(read_head(reinterpret_cast<const unsigned char*>(c.built.data()), c.built.size(),
                          type, payload));
    // The declared payload length has to match the bytes that are really there.
    EXPECT_EQ(payload + kHeadSize, c.built.size());
  }
  const unsigned char stamp[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(get_le64(stamp), 0x0102030405060708ull);
  // Only the first two bytes count here, 08 and then 07, low byte first.
  EXPECT_EQ(get_le16(stamp), 0x0708);
  unsigned type = 0;
  std::uint32_t payload = 0;
  EXPECT_FALSE(read_head(reinterpret_cast<const unsigned char*>("@@\x01\x64\x08\0\0"), 7, type, payload));
}

TEST(DevMsgBuild, LengthDigits) {
  const std::pair<int, const char*> cases[] = {{0, "0000"}, {27, "0027"}, {9999, "9999"}, {305, "0305"}};
  for (const auto& c : cases) {
    // dev_msg_FillDataLength writes the four digits and no NUL; the fifth byte comes from this
    // initializer.
    char four[5] = "xxxx";
    dev_msg_FillDataLength(four, c.first);
    EXPECT_STREQ(c.second, four);
  }
  char packet[16] = "$$dcxxxx,1";
  // 10 bytes less the 8 of head leave 2, written as 0002; the '#' goes to offset 10, so the buffer
  // needs one byte beyond the given length.
  EXPECT_EQ(11, dev_msg_FillLength(packet, 10));
  EXPECT_EQ("$$dc0002,1#", std::string(packet, 11));
  EXPECT_EQ(-1, dev_msg_FillLength(packet, 7));  // would overwrite the head
}

TEST(DevMsgBuild, VehicleRequestHead) {
  char buf[128];
  const int n = dev_msg_FillVehiReqHead(buf, 7, 101, "AB12", "x");
  const std::string head(buf, n);
  const std::string prefix = "$$dc0000,7,V101,AB12,x,";
  // The 13 characters after the prefix are the current time as "YYMMDD HHMMSS", which changes from
  // run to run, so just its length and its blank are checked.
  ASSERT_EQ(prefix.size() + 13, head.size()) << head;
  EXPECT_EQ(prefix, head.substr(0, prefix.size()));
  EXPECT_EQ(' ', head[prefix.size() + 6]);
  // Finished as a packet, it splits into the documented sections.
  const int size = dev_msg_FillLength(buf, n);
  dev_msg_sections sections;
  std::string id;
  char letter = 0;
  int number = 0;
  ASSERT_TRUE(dev_msg_ParseCommand(buf, 0, size, sections, id, letter, number));
  // Head and '#' take 9 bytes, which the digits leave out.
  EXPECT_EQ(size - 9, dev_msg_GetPackLen(buf));
  EXPECT_EQ('V', letter);
  EXPECT_EQ(101, number);
  EXPECT_EQ("AB12", id);

  std::memset(buf, '*', sizeof buf);
  EXPECT_EQ(-1, dev_msg_FillVehiReqHead(buf, 7, 101, "AB12", "x", n));  // no room for the NUL
  // A buffer that is too small is refused before anything is written, so no half head is left
  // behind.
  EXPECT_EQ('*', buf[0]);
  EXPECT_EQ(n, dev_msg_FillVehiReqHead(buf, 7, 101, "AB12", "x", n + 1));
  // The size function has to cover the NUL as well; it may give more than needed, never less.
  EXPECT_GE(dev_msg_VehiReqHeadSize("AB12", "x"), n + 1);
}

// ---- Time and identifiers --------------------------------------------------

TEST(DevMsgTime, TimeText) {
  tm t{};
  t.tm_year = 119;
  t.tm_mon = 10;
  t.tm_mday = 3;
  t.tm_hour = 17;
  t.tm_min = 57;
  t.tm_sec = 49;
  // Only the last two digits of the year are kept: 119 stands for 2019 and gives 19, and 100 gives
  // 00.
  EXPECT_EQ("191103 175749", vek_convert_time_to_string(t));
  t.tm_year = 100;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  EXPECT_EQ("000101 000000", vek_convert_time_to_string(t));
  t.tm_mon = INT_MAX;  // a tm built from device fields: no overflow
  EXPECT_FALSE(vek_convert_time_to_string(t).empty());

  const std::string now = dev_msg_curtime_string();
  // Six date digits, a blank at offset 6 and six time digits.
  ASSERT_EQ(13u, now.size());
  for (int i = 0; i < 13; ++i) {
    if (i == 6) {
      EXPECT_EQ(' ', now[i]);
    } else {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    }
  }
  const tm local = vek_getlocaltime();
  EXPECT_GE(local.tm_year, 120);
}

bool well_formed_session_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // The first digit of the fourth group carries the UUID variant in its top two bits, binary 10,
  // which leaves 8, 9, A and B.
  return id[19] == '8' || id[19] == '9' || id[19] == 'A' || id[19] == 'B';
}

TEST(DevMsgSessionId, FormatAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = GenerateSessionID();
    ASSERT_TRUE(well_formed_session_id(id)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a repeated id would make it smaller than 2000.
  EXPECT_EQ(2000u, seen.size());
}

TEST(DevMsgSessionId, ProcessesDoNotShareASequence) {
  // A generator state copied into a child (or never seeded at all) would
  // make both processes produce the same next id.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // The parent has not asked for an id in this test before the fork, and both sides make theirs
  // after it, so a shared state would give them the same one.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = GenerateSessionID();
    const ssize_t w = write(fds[1], id.data(), id.size());
    // _exit leaves the child at once, without running the remaining tests or flushing output
    // buffers inherited from the parent.
    _exit(w == 36 ? 0 : 1);
  }
  const std::string mine = GenerateSessionID();
  char theirs[36];
  // Blocks until the child has written; 36 bytes are below the pipe's atomic write size, so they
  // arrive in one piece.
  ASSERT_EQ(36, read(fds[0], theirs, 36));
  int status = 0;
  // Collects the child so that no zombie process stays behind.
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  // `theirs` has no terminating NUL, hence the explicit length.
  EXPECT_NE(mine, std::string(theirs, 36));
}

}  // namespace
