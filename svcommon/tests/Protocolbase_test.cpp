// Block packets in a caller's buffer, and the ZIV/VEK translator.

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "svcommon/CProtocolTranslator.h"
#include "svcommon/Protocolbase.h"

namespace {

using vek::app::CProtocolBase;
using vek::net::CProtocolTranslator;

// Checks packets byte by byte against fixed offsets, with at() and put() reading and storing
// little-endian 32-bit numbers at unaligned places. A packet has a 16-byte head with the body
// length at offset 12, then blocks of a 4-byte length and their data. The translator tests check
// its plain copy and its 12-byte frame, both built in one buffer that later calls overwrite.
int32_t at(const BYTE* p, int offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[offset]) | static_cast<uint32_t>(p[offset + 1]) << 8 |
                              static_cast<uint32_t>(p[offset + 2]) << 16 |
                              static_cast<uint32_t>(p[offset + 3]) << 24);
}

// Goes through uint32_t so that negative lengths are split by well-defined shifts; 0x01020304 is
// stored as 04 03 02 01.
void put(BYTE* p, int offset, int32_t v) {
  for (int i = 0; i < 4; ++i) p[offset + i] = static_cast<BYTE>(static_cast<uint32_t>(v) >> (8 * i));
}

TEST(CProtocolBase, WritesAndWalksBlocks) {
  CProtocolBase proto;
  BYTE packet[64];
  std::memset(packet, 0xee, sizeof packet);
  EXPECT_EQ(TRUE, proto.WriteFirstBlock(0x01020304, 7, packet, sizeof packet, "abcde", 5));
  EXPECT_EQ(0x01020304, at(packet, 0));
  EXPECT_EQ(4, packet[0]);  // little-endian
  EXPECT_EQ(7, at(packet, 4));
  EXPECT_EQ(0, at(packet, 8));
  EXPECT_EQ(9, at(packet, 12));
  EXPECT_EQ(5, at(packet, 16));
  EXPECT_EQ(0, std::memcmp(packet + 20, "abcde", 5));

  // The first block takes 4 + 5 = 9 bytes, so the second has its length at 16 + 9 = 25 and its
  // data at 29; the body grows by 4 + 3 to 16.
  EXPECT_EQ(TRUE, proto.AppendBlock(packet, sizeof packet, "xyz", 3));
  EXPECT_EQ(16, at(packet, 12));
  EXPECT_EQ(3, at(packet, 25));
  EXPECT_EQ(0, std::memcmp(packet + 29, "xyz", 3));

  struct Case {
    int index;
    int len;
    int dataOffset;  // -1: not found
  };
  // Blocks count from 1. Index 3 finds nothing because the walk reaches 32, the end of head and
  // body.
  const Case cases[] = {{1, 5, 20}, {2, 3, 29}, {3, 0, -1}, {0, 0, -1}, {-1, 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(c.len, proto.ReadBlockLen(packet, c.index));
    EXPECT_EQ(c.dataOffset < 0 ? nullptr : packet + c.dataOffset, proto.ReadBlock(packet, c.index));
  }

  // A longer block 1 moves block 2 two bytes on; the head keeps its length.
  EXPECT_EQ(5, proto.SetBlockLen(packet, 1, 7));
  EXPECT_EQ(16, at(packet, 12));
  EXPECT_EQ(7, proto.ReadBlockLen(packet, 1));
  EXPECT_EQ(packet + 31, proto.ReadBlock(packet, 2));
  // Block 2's length is now read at 27, from the bytes 0, 0, 'x', 'y'. That huge number leads past
  // the body, so there is no block 3.
  EXPECT_EQ(0, proto.SetBlockLen(packet, 3, 1));
}

TEST(CProtocolBase, HeadOnlyAndBlankBlocksLeaveTheDataAlone) {
  CProtocolBase proto;
  BYTE packet[48];
  std::memset(packet, 0xee, sizeof packet);
  proto.WriteOnlyHead(1, 2, packet, sizeof packet, 0);
  EXPECT_EQ(0, at(packet, 12));
  EXPECT_EQ(0xee, packet[16]);
  EXPECT_EQ(nullptr, proto.ReadBlock(packet, 1));  // empty body

  // Adds 4 + 6 = 10 to the body but writes only the length; bytes 20 to 25 keep their 0xee for the
  // caller to fill. The next block's length thus sits at 26 and its data at 30.
  EXPECT_EQ(TRUE, proto.AppendBlankBlock(packet, sizeof packet, 6));
  EXPECT_EQ(10, at(packet, 12));
  EXPECT_EQ(6, at(packet, 16));
  EXPECT_EQ(0xee, packet[20]);
  EXPECT_EQ(0xee, packet[25]);
  EXPECT_EQ(TRUE, proto.AppendBlock(packet, sizeof packet, "q", 1));
  EXPECT_EQ(15, at(packet, 12));
  EXPECT_EQ(packet + 30, proto.ReadBlock(packet, 2));
}

TEST(CProtocolBase, LengthsThatLeadOutsideTheBodyFindNothing) {
  CProtocolBase proto;
  struct Case {
    int32_t body;
    int32_t block1;
  };
  // A huge length must not overflow the walk, a negative one must not walk back.
  const Case cases[] = {{100, INT_MAX}, {100, INT_MAX - 3}, {100, -100}, {100, -4}, {INT_MAX, INT_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block1);
    BYTE packet[32] = {};
    put(packet, 12, c.body);
    put(packet, 16, c.block1);
    // The stored length is returned as it is, even when negative; only the step to the next block
    // is checked.
    EXPECT_EQ(c.block1, proto.ReadBlockLen(packet, 1));
    EXPECT_EQ(nullptr, proto.ReadBlock(packet, 2));
    EXPECT_EQ(0, proto.ReadBlockLen(packet, 2));
  }
}

TEST(CProtocolTranslator, ZivCopiesAndVekFramesThePayload) {
  // The command picks the form, not this type: 128 gives the plain copy here and also in the next
  // test, whose translator is made with TRANSLATOR_TYPE_ZIV.
  CProtocolTranslator tr(vek::net::TRANSLATOR_TYPE_VEK);
  const BYTE payload[] = {1, 2, 3, 4, 5};

  const BYTE* ziv = tr.Translate(128, payload, 5);
  ASSERT_NE(nullptr, ziv);
  EXPECT_NE(payload, ziv);
  EXPECT_EQ(0, std::memcmp(payload, ziv, 5));

  // From here on ziv must not be read, as the frame is built in the same buffer.
  const BYTE* vek = tr.Translate(1, payload, 5);
  ASSERT_NE(nullptr, vek);
  EXPECT_EQ(0, std::memcmp(vek, "vekn", 4));
  EXPECT_EQ(1, at(vek, 4));
  EXPECT_EQ(5, at(vek, 8));
  EXPECT_EQ(0, std::memcmp(vek + 12, payload, 5));

  // Nothing to translate: the given pointer back, the buffer as it was.
  EXPECT_EQ(nullptr, tr.Translate(1, nullptr, 5));
  EXPECT_EQ(payload, tr.Translate(1, payload, 0));
  EXPECT_EQ(payload, tr.Translate(128, payload, -1));
  EXPECT_EQ(0, std::memcmp(vek, "vekn", 4));
  EXPECT_EQ(vek, tr.Translate(2, payload, 5));  // same size: the buffer is reused
  EXPECT_EQ(nullptr, tr.GenZIVPacket(payload, -1));
  EXPECT_EQ(nullptr, tr.GenVEKPacket(1, payload, -1));
}

TEST(CProtocolTranslator, GrowsAndReusesItsBufferAcrossSizesAndFramings) {
  CProtocolTranslator tr(vek::net::TRANSLATOR_TYPE_ZIV);
  std::vector<BYTE> payload(300);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<BYTE>(i * 7);
  // Sizes rise and fall so that both growth and reuse occur. The second round adds 12 bytes of
  // frame, so its 300 needs 312, more than the first round ever did.
  const int sizes[] = {10, 3, 20, 1, 300, 2, 150, 299};
  for (int round = 0; round < 2; ++round) {
    for (int n : sizes) {
      SCOPED_TRACE(n);
      const UINT command = round == 0 ? 128 : 9;
      const BYTE* out = tr.Translate(command, payload.data(), n);
      const int head = command == 128 ? 0 : 12;
      ASSERT_EQ(0, std::memcmp(out + head, payload.data(), static_cast<size_t>(n)));
      if (head != 0) {
        // The length in the frame counts the payload alone, without the 12 bytes before it.
        ASSERT_EQ(n, at(out, 8));
      }
    }
  }
}

}  // namespace
