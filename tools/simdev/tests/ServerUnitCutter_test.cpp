// How a device cuts what the server sends: text packets with their sections
// and "@@" media frames, whatever pieces TCP delivers them in, and a stream
// that cannot be cut reported as such.

#include "ServerUnitCutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DevicePacketBuilder.h"

namespace vek {
namespace sim {
namespace {

struct Cut {
  std::string bytes;
  int command;
  bool media;
  std::size_t sections;
  std::string section2;
};

// Feeds `stream` in pieces of `piece` bytes and collects every unit.
std::vector<Cut> cut(const std::string& stream, std::size_t piece) {
  ServerUnitCutter cutter;
  std::vector<Cut> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    EXPECT_TRUE(cutter.push(stream.data() + at, std::min(piece, stream.size() - at)));
    ServerUnit u;
    ServerUnitCutter::Result r;
    while ((r = cutter.next(u)) == ServerUnitCutter::Result::Unit)
      out.push_back({std::string(u.data, static_cast<std::size_t>(u.length)), u.command, u.media,
                     u.count(), u.text(2)});
    EXPECT_EQ(r, ServerUnitCutter::Result::NeedMore) << "at " << at;
  }
  EXPECT_EQ(cutter.buffered(), 0u);
  return out;
}

TEST(ServerUnitCutter, CutsTextAndMediaUnitsFromAnyPieces) {
  const std::string heart = DevicePacketBuilder::frame(",1,C501,DEV,,240101 120000");
  const std::string media("@@\0\x60\x08\0\0\0\1\0\0\0\1\0\0\0", 16);
  const std::string answer = DevicePacketBuilder::frame(",2,C100,DEV,,240101 120000,V201,t,0,9");
  const std::string stream = heart + media + answer;
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    const std::vector<Cut> units = cut(stream, piece);
    ASSERT_EQ(units.size(), 3u) << "pieces of " << piece;
    EXPECT_EQ(units[0].bytes, heart);
    EXPECT_EQ(units[0].command, 501);
    EXPECT_FALSE(units[0].media);
    EXPECT_EQ(units[0].sections, 6u);
    EXPECT_EQ(units[0].section2, "C501");
    EXPECT_EQ(units[1].bytes, media);
    EXPECT_EQ(units[1].command, 0x6000);
    EXPECT_TRUE(units[1].media);
    EXPECT_EQ(units[1].sections, 0u);
    EXPECT_EQ(units[2].bytes, answer);
    EXPECT_EQ(units[2].command, 100);
    EXPECT_EQ(units[2].sections, 10u);
  }
}

TEST(ServerUnitCutter, ReportsAStreamThatCannotBeCut) {
  ServerUnitCutter cutter;
  const std::string garbage(64, 'z');
  ASSERT_TRUE(cutter.push(garbage.data(), garbage.size()));
  ServerUnit u;
  EXPECT_EQ(cutter.next(u), ServerUnitCutter::Result::BadStream);
}

}  // namespace
}  // namespace sim
}  // namespace vek
