// Stream reassembly: units fed whole, at every split point, byte by byte and
// as one long stream; garbage, bad lengths, limits and growth.

#include "codec/DeviceMsgAnaly.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devlink/vek_errors.h"

using VEK_Device::DeviceMsgAnaly;

namespace {

// 36 bytes: 8 of head, the 27 body bytes that the digits 0027 count, and the closing '#'.
const std::string kPacket = "$$dc0027,1,C501,AB12,,191103 175749#";

// A media frame header declaring `payload` bytes.
std::string media_head(uint16_t type, uint32_t payload) {
  std::string f(8, '\0');
  dev_msg_FillMediaPack(&f[0], payload, type, 0);
  return f;
}

// The payload is really present here, so the unit is 8 + `payload` bytes long and can be cut.
std::string media(uint16_t type, uint32_t payload, char fill = 'm') {
  return media_head(type, payload).append(payload, fill);
}

// The digits count the body alone, neither the 8 head bytes nor the '#': ",1,V101,AB" has 10 bytes
// and gives "$$dc0010,1,V101,AB#".
std::string packet(const std::string& body) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", static_cast<int>(body.size()));
  return "$$dc" + std::string(digits) + body + "#";
}

// A text head whose four length bytes hold the binary little-endian length n.
std::string binary_head(uint32_t n) {
  std::string p = "$$dc";
  for (int i = 0; i < 4; ++i) p += static_cast<char>((n >> (8 * i)) & 0xFF);
  return p;
}

// Unlike the digit form, the binary length counts everything after the 8 head bytes, a closing '#'
// in `rest` included: 16 bytes of rest make a unit of 24.
std::string binary_packet(const std::string& rest) {
  return binary_head(static_cast<uint32_t>(rest.size())) + rest;
}

// Holds copies, so units can be compared after later pops, whatever has become of the buffer they
// were cut from.
struct Unit {
  int rc = 0;
  std::string bytes;
  int command = 0;
  std::vector<std::string> sections;
};

// Cuts until the reassembler stops giving units; returns the units and the
// final result.
int cut_all(DeviceMsgAnaly& a, std::vector<Unit>& units) {
  for (;;) {
    char* p = nullptr;
    // Starts at -1 so that the check for 0 below proves a failing pop wrote the length itself.
    int len = -1;
    int cmd = -1;
    std::vector<st_dev_msg_str_section> sections;
    const int rc = a.pop_msgex(p, len, cmd, sections);
    if (rc != 0) {
      EXPECT_EQ(nullptr, p);
      EXPECT_EQ(0, len);
      return rc;
    }
    Unit u;
    u.bytes.assign(p, static_cast<size_t>(len));
    u.command = cmd;
    for (const auto& s : sections) {
      EXPECT_GE(s.nBegin, 0);
      // nEnd is the offset of a section's last byte, not one past it, so it has to stay below len.
      EXPECT_LT(s.nEnd, len);
      u.sections.push_back(dev_msg_Section2String(p, s));
    }
    units.push_back(u);
  }
}

// The ASSERT ends only this helper when a push fails; the calling test runs on and fails again at
// its own checks.
void feed(DeviceMsgAnaly& a, const std::string& bytes) {
  std::string copy = bytes;
  ASSERT_EQ(0, a.push_msg(copy.empty() ? nullptr : &copy[0], static_cast<int>(copy.size())));
}

// One input and what must come out of it. An empty `sections` means that the texts are not
// compared, not that none are expected.
struct UnitCase {
  const char* name;
  std::string input;  // what the device sends
  std::string unit;   // what is cut (without skipped garbage)
  int command;
  std::vector<std::string> sections;
};

// The command is the number in the third section, V100 giving 100 even when C501 follows later in
// the packet. Fewer than five sections give command 0, yet the unit is still cut. Skipped garbage
// is missing from the unit, while an "@@" prefix in front of a text head stays part of it.
std::vector<UnitCase> unit_cases() {
  const std::vector<std::string> regSections{"$$dc0027", "1", "C501", "AB12", "", "191103 175749#"};
  // The same X501 packet expects command 0 when it stands alone and 501 behind the "@@" prefix, so
  // the two forms are told apart by more than their sections.
  const std::string x501 = packet(",1,X501,AB12,,191103 175749");
  // A media type comes back as a signed 16-bit value: 0x6011 stays as it is, but 0x8001 is 32769 -
  // 65536 = -32767.
  return {
      {"text", kPacket, kPacket, 501, regSections},
      {"answer", packet(",3,V100,AB12,,191103 175749,C501"), packet(",3,V100,AB12,,191103 175749,C501"), 100,
       {"$$dc0032", "3", "V100", "AB12", "", "191103 175749", "C501#"}},
      {"head 88dc", "88dc" + kPacket.substr(4), "88dc" + kPacket.substr(4), 501, {}},
      {"head 90dc", "90dc" + kPacket.substr(4), "90dc" + kPacket.substr(4), 501, {}},
      {"head 99dc", "99dc" + kPacket.substr(4), "99dc" + kPacket.substr(4), 501, {}},
      {"head $#dc", "$#dc" + kPacket.substr(4), "$#dc" + kPacket.substr(4), 501, {}},
      {"letter X", x501, x501, 0, {}},
      {"four sections", packet(",1,V101,AB"), packet(",1,V101,AB"), 0, {"$$dc0010", "1", "V101", "AB#"}},
      {"empty body", "$$dc0000#", "$$dc0000#", 0, {"$$dc0000#"}},
      {"garbage xyz", "xyz" + kPacket, kPacket, 501, regSections},
      {"garbage 5", "12345" + kPacket, kPacket, 501, regSections},
      {"prefixed", "@@" + kPacket, "@@" + kPacket, 501, regSections},
      {"prefixed X", "@@" + x501, "@@" + x501, 501, {}},
      {"binary length", binary_packet(",1,V102,AB,,tt,#"), binary_packet(",1,V102,AB,,tt,#"), 102, {}},
      {"media", media(0x6011, 1000), media(0x6011, 1000), 0x6011, {}},
      {"media empty", media(0x6005, 0), media(0x6005, 0), 0x6005, {}},
      {"media signed type", media(0x8001, 3), media(0x8001, 3), -32767, {}},
  };
}

void expect_unit(const UnitCase& c, const std::vector<Unit>& units, int rc, const std::string& how) {
  EXPECT_EQ(ERR_NEED_MORE, rc) << c.name << how;
  ASSERT_EQ(1u, units.size()) << c.name << how;
  EXPECT_EQ(c.unit, units[0].bytes) << c.name << how;
  EXPECT_EQ(c.command, units[0].command) << c.name << how;
  if (!c.sections.empty()) {
    EXPECT_EQ(c.sections, units[0].sections) << c.name << how;
  }
  // "@@" alone does not make a unit a media frame: with "$$dc" right behind it, it is a prefixed
  // text packet. Text units must bring sections and media frames none.
  const bool text = c.unit.compare(0, 2, "@@") != 0 || c.unit.compare(2, 4, "$$dc") == 0;
  EXPECT_EQ(text, !units[0].sections.empty()) << c.name << how;
}

// ---- Units in pieces --------------------------------------------------------

TEST(DeviceMsgAnalyUnits, WholeEverySplitAndByteByByte) {
  for (const auto& c : unit_cases()) {
    {
      DeviceMsgAnaly a(4096);
      feed(a, c.input);
      std::vector<Unit> units;
      // `units` is bound by reference and cut_all runs before the body of expect_unit, so the
      // checks there see the filled vector.
      expect_unit(c, units, cut_all(a, units), " whole");
      // Skipped garbage has to leave the buffer as well, not just the unit itself.
      EXPECT_EQ(0, a.get_buf_len()) << c.name;
    }
    // Runs from 1 to size - 1, so neither part is empty and the first is a true prefix of the
    // input.
    for (size_t split = 1; split < c.input.size(); ++split) {
      DeviceMsgAnaly a(4096);
      std::vector<Unit> units;
      feed(a, c.input.substr(0, split));
      // A prefix has to wait, not fail, even when it holds nothing but the first garbage bytes.
      ASSERT_EQ(ERR_NEED_MORE, cut_all(a, units)) << c.name << " split " << split;
      ASSERT_TRUE(units.empty()) << c.name << " split " << split;
      feed(a, c.input.substr(split));
      expect_unit(c, units, cut_all(a, units), " split " + std::to_string(split));
    }
    DeviceMsgAnaly a(4096);
    std::vector<Unit> units;
    for (char ch : c.input) {
      feed(a, std::string(1, ch));
      // The last byte completes the unit, and cut_all still ends with ERR_NEED_MORE because it
      // goes on until the buffer has nothing more to give.
      ASSERT_EQ(ERR_NEED_MORE, cut_all(a, units)) << c.name;
    }
    // The loop has already asserted the result after each byte, so the constant stands in for it
    // here.
    expect_unit(c, units, ERR_NEED_MORE, " bytewise");
  }
}

TEST(DeviceMsgAnalyUnits, LongStreamInOddPiecesWrapsTheRing) {
  // Every unit many times over, in pieces that straddle unit borders and
  // the ring's end, so peeks and cuts run across the wrap.
  std::string stream;
  std::vector<std::string> expected;
  std::vector<int> commands;
  const auto cases = unit_cases();
  // A round adds 1492 bytes of cases and a frame of 30008 + round bytes, so 13 rounds pass 400000,
  // about five times the starting capacity of 81920.
  for (int round = 0; stream.size() < 400000; ++round) {
    for (const auto& c : cases) {
      stream += c.input;
      expected.push_back(c.unit);
      commands.push_back(c.command);
    }
    // Length and fill letter change with the round, so bytes left over from an earlier frame
    // cannot pass for the right ones.
    stream += media(0x6011, 30000 + round, static_cast<char>('a' + round % 26));
    // The frame just appended is the stream's tail: 8 head bytes and 30000 + round payload bytes.
    expected.push_back(stream.substr(stream.size() - 30008 - round));
    commands.push_back(0x6011);
  }
  // One byte at a time, two odd sizes that drift against the unit borders, and a large piece that
  // can complete many units at once.
  for (size_t piece : {1u, 7u, 1337u, 40960u}) {
    DeviceMsgAnaly a(4096);
    std::vector<Unit> units;
    for (size_t at = 0; at < stream.size(); at += piece) {
      feed(a, stream.substr(at, piece));
      ASSERT_EQ(ERR_NEED_MORE, cut_all(a, units));
    }
    // Asserted before the loop, which indexes `expected` by the number of units found.
    ASSERT_EQ(expected.size(), units.size()) << "piece " << piece;
    for (size_t i = 0; i < units.size(); ++i) {
      ASSERT_EQ(expected[i], units[i].bytes) << "piece " << piece << " unit " << i;
      ASSERT_EQ(commands[i], units[i].command) << "piece " << piece << " unit " << i;
    }
    EXPECT_EQ(0, a.get_buf_len());
  }
}

TEST(DeviceMsgAnalyUnits, ThreePiecesOfTheRegistrationAnswer) {
  DeviceMsgAnaly a(4096);
  std::vector<Unit> units;
  // The pieces are 5, 20 and 11 bytes: the first ends inside the length digits, the second inside
  // the body.
  feed(a, kPacket.substr(0, 5));
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  feed(a, kPacket.substr(5, 20));
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  feed(a, kPacket.substr(25));
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  ASSERT_EQ(1u, units.size());
  EXPECT_EQ(36u, units[0].bytes.size());
  EXPECT_EQ(501, units[0].command);
}

TEST(DeviceMsgAnalyUnits, TextUnitIsTerminatedAndSectionsAreAppended) {
  DeviceMsgAnaly a(4096);
  feed(a, "@@" + kPacket + "xyz" + kPacket);
  // One section is already there, so the six of the packet make seven and show that pop_msgex does
  // not clear the vector.
  std::vector<st_dev_msg_str_section> sections{{7, 7}};
  char* p = nullptr;
  int len = 0, cmd = 0;
  ASSERT_EQ(0, a.pop_msgex(p, len, cmd, sections));
  EXPECT_EQ(38, len);
  // The stream continues with 'x' at this place, so the NUL has been put there by the pop; len
  // does not count it.
  EXPECT_EQ('\0', p[len]);
  ASSERT_EQ(7u, sections.size());
  EXPECT_EQ(7, sections[0].nBegin);           // kept
  EXPECT_EQ(2, sections[1].nBegin);           // head after the prefix
  EXPECT_EQ(37, sections.back().nEnd);        // ends on the '#'
  EXPECT_EQ(501, cmd);
  // Without this the second unit's sections would follow the first's, and index 0 below would
  // still be the old entry.
  sections.clear();
  ASSERT_EQ(0, a.pop_msgex(p, len, cmd, sections));
  EXPECT_EQ(kPacket, std::string(p, len));
  EXPECT_EQ('\0', p[len]);
  EXPECT_EQ(0, sections[0].nBegin);  // counted from the head, not the garbage
}

// ---- Garbage, bad lengths and limits ---------------------------------------

TEST(DeviceMsgAnalyErrors, GarbageLengthsAndLimits) {
  // With the 8 head bytes this makes 40960 bytes, the most a text unit may span. Garbage in front
  // counts too: "xy" fits with 40950 commas, while "x" with 40952 is one byte too many.
  const std::string commas40952(40952, ',');
  struct Case {
    const char* name;
    std::string input;
    int rc;  // 0: one unit is cut
  } cases[] = {
      {"6 bytes garbage", "123456" + kPacket, ERR_BAD_STREAM},
      {"no head", "hello world, this is no packet", ERR_BAD_STREAM},
      {"length zero", "$$dc000'#", ERR_BAD_STREAM},  // digits read -9
      {"binary near 2^32", binary_head(0xFFFFFFF9u) + "abcdef", ERR_BAD_STREAM},
      {"binary negative", binary_head(0x7FFFFFF8u) + "abcdef", ERR_BAD_STREAM},
      {"text at limit", binary_packet(commas40952), 0},
      {"text over limit", "x" + binary_packet(commas40952), ERR_BAD_STREAM},
      {"limit counts garbage", "xy" + binary_packet(std::string(40950, ',')), 0},
      {"prefixed length 0", "@@$$dc00//abcdefgh", ERR_BAD_STREAM},  // -11 + 11
      {"prefixed negative", "@@$$dc-000abcdefgh", ERR_BAD_STREAM},
      {"media over limit", media_head(0x6011, 24575992) + "payload", ERR_BAD_STREAM},
      {"media 30 MB", media_head(0x6011, 30000000) + "payload", ERR_BAD_STREAM},
      {"media wraps to 0", media_head(0x6011, 0xFFFFFFF8u) + "payload", ERR_BAD_STREAM},
      {"media at limit waits", media_head(0x6011, 24575991) + "payload", ERR_NEED_MORE},
      {"9999 waits", "$$dc9999" + std::string(9000, ','), ERR_NEED_MORE},
      {"late head waits", "12345$$dc0", ERR_NEED_MORE},  // its length digits are not all here
      {"prefix waits", "@@$$dc002", ERR_NEED_MORE},
      {"8 bytes text wait", "$$dc0000", ERR_NEED_MORE},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, since a failing input stays in the buffer and would spoil the
    // next.
    DeviceMsgAnaly a(4096);
    feed(a, c.input);
    std::vector<Unit> units;
    const int rc = cut_all(a, units);
    if (c.rc == 0) {
      EXPECT_EQ(ERR_NEED_MORE, rc) << c.name;
      EXPECT_EQ(1u, units.size()) << c.name;
      EXPECT_EQ(0, a.get_buf_len()) << c.name;
    } else {
      EXPECT_EQ(c.rc, rc) << c.name;
      EXPECT_TRUE(units.empty()) << c.name;
      // Nothing is removed: the caller decides what happens to the bytes.
      EXPECT_EQ(static_cast<int>(c.input.size()), a.get_buf_len()) << c.name;
    }
  }
}

TEST(DeviceMsgAnalyErrors, BinaryLengthIsUsedAboveTheSwitch) {
  // Digit bytes 0x10 0 0 0 read far below zero, so the binary length 16 counts.
  const std::string p = binary_packet(",1,V102,AB,,tt,#");
  // 8 head bytes and the 16 that the binary length counts.
  ASSERT_EQ(24u, p.size());
  DeviceMsgAnaly a(4096);
  // Everything but the closing '#': the unit must wait for its last byte.
  feed(a, p.substr(0, 23));
  std::vector<Unit> units;
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  // The missing byte arrives together with the next packet, so a length wrong by even one byte
  // would damage the second unit.
  feed(a, p.substr(23) + kPacket);
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  ASSERT_EQ(2u, units.size());
  EXPECT_EQ(p, units[0].bytes);
  EXPECT_EQ(102, units[0].command);
  EXPECT_EQ(kPacket, units[1].bytes);
}

TEST(DeviceMsgAnalyErrors, MediaFrameAtTheLimitIsCut) {
  const std::string frame = media(0x6012, 24575991, 'z');
  // 24575991 + 8, the largest frame accepted.
  ASSERT_EQ(24575999u, frame.size());
  DeviceMsgAnaly a(4096);
  std::vector<Unit> units;
  // 600 feeds, the last of them one byte short of 40960.
  for (size_t at = 0; at < frame.size(); at += 40960) {
    feed(a, frame.substr(at, 40960));
    ASSERT_EQ(ERR_NEED_MORE, cut_all(a, units));
  }
  ASSERT_EQ(1u, units.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 24 MB.
  EXPECT_TRUE(units[0].bytes == frame);
  EXPECT_EQ(0x6012, units[0].command);
  // Grown step by step as the frame arrived, and never beyond the size that
  // growing for the declared length at once would have given.
  EXPECT_GE(a.get_buf_size(), 24575999);
  // The growth rule with 24575999 / 40960 = 599 whole steps: 81920 + 24535040 + 204800 = 24821760.
  EXPECT_LE(a.get_buf_size(), 81920 + 40960 * (24575999 / 40960) + 204800);
}

// ---- Growth -----------------------------------------------------------------

TEST(DeviceMsgAnalyGrowth, Capacities) {
  // Requests below 81920, negative ones included, are raised to it; larger ones are taken as they
  // are.
  EXPECT_EQ(81920, DeviceMsgAnaly(4096).get_buf_size());
  EXPECT_EQ(81920, DeviceMsgAnaly(-5).get_buf_size());
  EXPECT_EQ(100000, DeviceMsgAnaly(100000).get_buf_size());
}

TEST(DeviceMsgAnalyGrowth, WholeFrameInOnePieceGrowsOnce) {
  const std::string frame = media(0x6011, 300000 - 8);
  DeviceMsgAnaly a(4096);
  feed(a, frame);
  // A feed that does not fit adds its size in whole steps of 40960 and 204800 on top: 300000 /
  // 40960 = 7, so the capacity becomes 573440.
  EXPECT_EQ(81920 + 40960 * 7 + 204800, a.get_buf_size());
  std::vector<Unit> units;
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  ASSERT_EQ(1u, units.size());
  EXPECT_EQ(frame, units[0].bytes);
  // Cutting the frame out does not change the capacity.
  EXPECT_EQ(573440, a.get_buf_size());
}

TEST(DeviceMsgAnalyGrowth, FeedsThatDoNotFitGrowByTheFeedSize) {
  DeviceMsgAnaly a(4096);
  // Stores 80008 bytes and leaves 1912 free. No pop is made in this test, so what grows the buffer
  // is push_msg alone.
  feed(a, "$$dc9999" + std::string(80000, ','));  // a text unit still waiting
  feed(a, std::string(2000, ','));
  // 2000 / 40960 is 0, so just the fixed 204800 is added, giving 286720.
  EXPECT_EQ(81920 + 0 + 204800, a.get_buf_size());
  // 82008 bytes are stored, leaving 204712 free.
  feed(a, std::string(204713, ','));  // one byte more than is free
  // 204713 / 40960 = 4, so the capacity ends at 655360.
  EXPECT_EQ(286720 + 40960 * 4 + 204800, a.get_buf_size());
  EXPECT_EQ(80008 + 2000 + 204713, a.get_buf_len());
}

TEST(DeviceMsgAnalyGrowth, DeclaredLengthAloneAllocatesNothing) {
  DeviceMsgAnaly a(4096);
  // The head and ten payload bytes of a frame that declares almost 24 MB.
  feed(a, media(0x6011, 24575991).substr(0, 18));
  std::vector<Unit> units;
  // Repeated, because a pop that grew the buffer for a waiting frame might do so on each call.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  EXPECT_EQ(81920, a.get_buf_size());
}

TEST(DeviceMsgAnalyGrowth, LargeFrameInReadsGrowsWithWhatArrived) {
  const std::string frame = media(0x6011, 3000000);
  DeviceMsgAnaly a(4096);
  std::vector<Unit> units;
  for (size_t at = 0; at < frame.size(); at += 40960) {
    feed(a, frame.substr(at, 40960));
    // The last piece is shorter than 40960, so the count is capped at the frame's size.
    const long long arrived = static_cast<long long>(at + 40960 < frame.size() ? at + 40960 : frame.size());
    // Ties the capacity to bytes received and not to the 3000000 declared: twice what arrived,
    // plus one step and the fixed extra.
    ASSERT_LE(a.get_buf_size(), 2 * arrived + 40960 + 204800) << at;
    ASSERT_EQ(ERR_NEED_MORE, cut_all(a, units));
  }
  ASSERT_EQ(1u, units.size());
  EXPECT_EQ(frame, units[0].bytes);
}

TEST(DeviceMsgAnalyGrowth, ResizeKeepsStoredBytesInOrder) {
  DeviceMsgAnaly a(4096);
  std::vector<Unit> units;
  // Advance the ring's positions, then leave a frame stored across its end.
  std::string packets;
  // 1600 packets are 57600 bytes. The frame's 30008 bytes start behind them and would end at
  // 87608, past the capacity of 81920.
  for (int i = 0; i < 1600; ++i) packets += kPacket;
  const std::string frame = media(0x6011, 30000, 'q');
  feed(a, packets + frame.substr(0, 1000));
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  EXPECT_EQ(1600u, units.size());
  feed(a, frame.substr(1000));
  // Only the 30008 frame bytes are stored by now, so the feed fits without growing.
  EXPECT_EQ(81920, a.get_buf_size());
  EXPECT_EQ(-1, a.resize(1000));  // would drop stored bytes
  EXPECT_EQ(0, a.resize(300000));
  EXPECT_EQ(300000, a.get_buf_size());
  units.clear();
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  ASSERT_EQ(1u, units.size());
  // The bytes must have been put back in stream order by the resize, whatever their place in the
  // ring was.
  EXPECT_EQ(frame, units[0].bytes);
}

TEST(DeviceMsgAnalyGrowth, IdleReassemblerHoldsNoStorage) {
  DeviceMsgAnaly a(4096);
  // The capacity reads 81920 from the start, but memory is held only once bytes are stored.
  EXPECT_EQ(0, a.get_held_bytes());
  const std::string p = kPacket;
  std::vector<Unit> units;
  // One whole packet and ten bytes of the next, so the cut leaves a remainder behind.
  feed(a, p + p.substr(0, 10));
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  EXPECT_GT(a.get_held_bytes(), 0);  // half a unit waits
  EXPECT_LE(a.get_held_bytes(), 8192);
  feed(a, p.substr(10));
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  ASSERT_EQ(2u, units.size());
  EXPECT_EQ(p, units[1].bytes);
  EXPECT_EQ(0, a.get_held_bytes());  // drained: nothing kept
  EXPECT_EQ(81920, a.get_buf_size());

  // A media link's frames come back to back: its storage stays for the next.
  a.set_link_type(LINK_MEDIA);
  // The same bytes as above, so the link type alone accounts for the different outcome at the end.
  feed(a, p + p.substr(0, 10));
  feed(a, p.substr(10));
  EXPECT_EQ(ERR_NEED_MORE, cut_all(a, units));
  // cut_all appends, so this is the two units from before and two new ones.
  EXPECT_EQ(4u, units.size());
  EXPECT_GT(a.get_held_bytes(), 0);
}

// ---- Interface and identity -------------------------------------------------

TEST(DeviceMsgAnalyIdentity, AccessorsAndUnusedSlots) {
  DeviceMsgAnaly a(4096);
  EXPECT_STREQ("", a.get_deviceId());
  EXPECT_STREQ("", a.get_guid());
  EXPECT_EQ(LINK_SIGNAL, a.get_link_type());
  a.set_deviceId("AB12");
  a.set_guid("0123-guid");
  a.set_link_type(LINK_MEDIA);
  EXPECT_STREQ("AB12", a.get_deviceId());
  EXPECT_STREQ("0123-guid", a.get_guid());
  EXPECT_EQ(LINK_MEDIA, a.get_link_type());
  // A null id empties the stored one.
  a.set_deviceId(nullptr);
  EXPECT_STREQ("", a.get_deviceId());

  // Goes through the base class to reach the interface as its callers see it.
  analysis_interface& base = a;
  char x[1] = {0};
  char* p = nullptr;
  int l = 0, c = 0;
  EXPECT_EQ(8, base.get_msg_length(x));
  EXPECT_EQ(0, base.pop_msg(p, l, c));
  // Zero bytes are a valid feed; a negative length, or null with a positive one, is refused.
  EXPECT_EQ(0, base.push_msg(x, 0));
  EXPECT_EQ(-1, base.push_msg(x, -1));
  EXPECT_EQ(-1, base.push_msg(nullptr, 5));
  // None of the calls above may have stored anything.
  EXPECT_EQ(0, a.get_buf_len());
}

}  // namespace
