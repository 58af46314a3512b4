// Cutting an H.264 Annex-B stream into access units (the frames a device
// streams) and reading the frame rate from the SPS.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MediaClip.h"

namespace vek {
namespace sim {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Annex B allows both forms. The extra zero of the longer one has to go to the frame it opens, not
// to the end of the one before.
const std::string kCode4 = bytes({0, 0, 0, 1});
const std::string kCode3 = bytes({0, 0, 1});

// Writes an RBSP bit by bit, then inserts emulation prevention bytes.
class BitWriter {
 public:
  void bits(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1u);
  }
  void bit(unsigned b) {
    m_cur = static_cast<std::uint8_t>(m_cur << 1 | b);
    if (++m_n == 8) flush();
  }
  // Unsigned Exp-Golomb: v + 1 in binary, after as many zeros as it has bits behind its first. For
  // 19, x is 20 (10100) and len is 4, so 000010100 goes out; 0 becomes the single bit 1.
  void ue(std::uint32_t v) {
    const std::uint32_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  // Call it once, last: the stop bit and the padding become part of m_bytes.
  std::string nal(int header) {
    bit(1);  // rbsp stop bit
    while (m_n != 0) bit(0);
    std::string out(1, static_cast<char>(header));
    int zeros = 0;
    for (std::uint8_t b : m_bytes) {
      // Two zero bytes followed by a byte of 3 or less could pass for a start code or another
      // reserved pattern. The payload 00 00 00 01 leaves as 00 00 03 00 01; the count restarts
      // after the inserted 3.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(static_cast<char>(b));
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void flush() {
    m_bytes.push_back(m_cur);
    m_cur = 0;
    m_n = 0;
  }
  std::vector<std::uint8_t> m_bytes;
  std::uint8_t m_cur = 0;
  int m_n = 0;
};

// A baseline SPS for 320x240, with or without timing information.
std::string sps(bool timing, std::uint32_t units, std::uint32_t scale) {
  // SPS fields carry no tags, so a reader finds one by the widths of those before it: keep order
  // and widths exact. Sizes are stored as 16-pixel macroblocks minus one: (19 + 1) * 16 = 320 and
  // (14 + 1) * 16 = 240.
  BitWriter w;
  w.bits(66, 8);  // profile
  w.bits(0, 8);
  w.bits(30, 8);  // level
  w.ue(0);        // sps id
  w.ue(0);        // log2_max_frame_num - 4
  w.ue(0);        // poc type 0
  w.ue(0);        // log2_max_poc_lsb - 4
  w.ue(1);        // reference frames
  w.bit(0);
  w.ue(19);  // 20 macroblocks wide
  w.ue(14);  // 15 high
  w.bit(1);  // frame_mbs_only
  w.bit(1);  // direct_8x8
  w.bit(0);  // no cropping
  w.bit(1);  // VUI
  w.bit(0);
  w.bit(0);
  w.bit(0);
  w.bit(0);
  w.bit(timing ? 1 : 0);
  if (timing) {
    w.bits(units, 32);
    w.bits(scale, 32);
    w.bit(1);
  }
  w.bits(0, 9);  // the rest of the VUI flags
  return w.nal(0x67);
}

TEST(MediaClip, AccessUnitsStartAtDelimitersParameterSetsAndFirstSlices) {
  // A slice header opens with first_mb_in_slice in Exp-Golomb: 0x88 begins with bit 1, value 0, a
  // new picture; 0x40 begins with 010, value 1, so idr2 continues the picture before it.
  const std::string idr = bytes({0x65, 0x88, 0x84, 0x21});      // first_mb_in_slice 0
  const std::string idr2 = bytes({0x65, 0x40, 0x11});           // first_mb_in_slice 1
  const std::string p = bytes({0x41, 0x9a, 0x02, 0x7f});        // first_mb_in_slice 0
  const std::string sei = bytes({0x06, 0x05, 0x01, 0xaa, 0x80});
  const std::string aud = bytes({0x09, 0xf0});
  struct Case {
    const char* what;
    std::vector<std::string> frames;  // expected; the input is their concatenation
  };
  // The stray "xy" stays with the first frame. A delimiter, parameter set or SEI opens a frame
  // that the following slice joins instead of starting another.
  const Case cases[] = {
      {"delimiters", {kCode4 + aud + kCode4 + idr, kCode4 + aud + kCode3 + p, kCode4 + aud + kCode3 + p}},
      {"no delimiters, a picture in two slices",
       {"xy" + kCode4 + sps(true, 1, 50) + kCode4 + bytes({0x68, 0xce, 0x38, 0x80}) + kCode3 + idr +
            kCode3 + idr2,
        kCode4 + p, kCode3 + sei + kCode3 + p}},
      {"one frame", {kCode3 + idr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string all;
    for (const std::string& f : c.frames) all += f;
    MediaClip clip;
    std::string error;
    ASSERT_TRUE(MediaClip::from_annexb(all, clip, error)) << error;
    ASSERT_EQ(clip.size(), c.frames.size());
    for (std::size_t i = 0; i < clip.size(); ++i) EXPECT_EQ(clip.frame(i), c.frames[i]) << i;
    EXPECT_EQ(clip.total_bytes(), all.size());
  }
  MediaClip clip;
  std::string error;
  EXPECT_FALSE(MediaClip::from_annexb("no start code here", clip, error));
  EXPECT_NE(error.find("start code"), std::string::npos);
  EXPECT_FALSE(MediaClip::load("/nonexistent/clip.h264", clip, error));
}

TEST(MediaClip, FrameRateComesFromTheSpsTimingInformation) {
  const std::string withTiming = sps(true, 1, 60);  // 31 zero bits: needs emulation prevention
  EXPECT_NE(withTiming.find(std::string("\0\0\3", 3)), std::string::npos);
  // The rate is scale / (2 * units), because H.264 ticks count fields: 60 / 2 = 30.
  EXPECT_EQ(sps_frame_rate(withTiming.data(), withTiming.size()), 30);
  const std::string without = sps(false, 0, 0);
  EXPECT_EQ(sps_frame_rate(without.data(), without.size()), 0);
  // Six bytes are the header and 40 payload bits, which stop one bit short of the end of the width
  // code, well before the timing fields.
  EXPECT_EQ(sps_frame_rate(withTiming.data(), 6), 0) << "cut short";
  EXPECT_EQ(sps_frame_rate("", 0), 0);

  MediaClip clip;
  std::string error;
  ASSERT_TRUE(MediaClip::from_annexb(kCode4 + sps(true, 1, 50) + kCode4 + bytes({0x65, 0x88}), clip, error));
  EXPECT_EQ(clip.frame_rate(), 25);
}

#ifdef VEK_TEST_CLIP
TEST(MediaClip, TheTestClipIsFiftyFramesAtTwentyFive) {
  MediaClip clip;
  std::string error;
  ASSERT_TRUE(MediaClip::load(VEK_TEST_CLIP, clip, error)) << error;
  EXPECT_EQ(clip.size(), 50u);
  EXPECT_EQ(clip.frame_rate(), 25);
  std::ifstream in(VEK_TEST_CLIP, std::ios::binary);
  std::ostringstream file;
  file << in.rdbuf();
  std::string joined;
  for (std::size_t i = 0; i < clip.size(); ++i) joined += clip.frame(i);
  EXPECT_EQ(joined, file.str());
}
#endif

}  // namespace
}  // namespace sim
}  // namespace vek
