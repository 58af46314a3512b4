/*
 * Cuts an H.264 byte stream into access units and keeps them as offset and size pairs over one
 * string, so frames are read without copying. load() reads a file and hands it to from_annexb(),
 * which walks the start codes with find_start() and takes the frame rate from an SPS through
 * sps_frame_rate() and its BitReader. Both build the clip aside and assign `out` on success alone.
 * from_frames() skips the parsing and takes the boundaries as given.
 */
#include "MediaClip.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vek {
namespace sim {

namespace {

// NAL unit types (H.264 table 7-1) that matter for cutting.
constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalAud = 9;

// Types 1 to 5 carry coded slice data, including the data partitions 2 to 4.
bool is_vcl(int type) { return type >= kNalSlice && type <= kNalIdr; }

// Reads bits of an RBSP (emulation prevention removed); any read past the
// end fails the reader for good.
class BitReader {
 public:
  // Keeps a reference, so the vector must outlive the reader. Reads after the end give 0, which
  // lets a parser run on and test ok() once before it trusts the values.
  explicit BitReader(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}
  bool ok() const { return m_ok; }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  std::uint32_t bit() {
    if (m_pos >= m_bytes.size() * 8) {
      m_ok = false;
      return 0;
    }
    const std::uint32_t b = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1u;
    ++m_pos;
    return b;
  }
  // Exp-Golomb code: a run of zeros, a 1, then as many bits as there were zeros. "00101" has 2
  // zeros and the bits 01, giving 3 + 1 = 4. More than 31 zeros fail the reader, which keeps the
  // shift within 32 bits.
  std::uint32_t ue() {
    int zeros = 0;
    while (m_ok && bit() == 0) {
      if (++zeros > 31) {
        m_ok = false;
        return 0;
      }
    }
    if (!m_ok) return 0;
    return (zeros == 0 ? 0 : ((1u << zeros) - 1u + bits(zeros)));
  }
  // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2.
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1u) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  const std::vector<std::uint8_t>& m_bytes;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

// The list has to be decoded to be skipped, as its length in bits depends on its values: once
// `next` becomes 0 the remaining entries repeat `last` and take no bits. A first delta of -8 gives
// (8 - 8 + 256) % 256 = 0, so one code ends the list.
void skip_scaling_list(BitReader& r, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// Position of the next "00 00 01" at or after `from`, or npos.
std::size_t find_start(const std::string& s, std::size_t from) {
  for (std::size_t i = from; i + 2 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i + 2]) > 1) {
      i += 2;  // neither of the next two positions can start a code
      continue;
    }
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
  }
  return std::string::npos;
}

}  // namespace

double sps_frame_rate(const char* nal, std::size_t size) {
  if (size < 2) return 0;
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (std::size_t i = 1; i < size; ++i) {  // after the NAL header byte
    const auto b = static_cast<std::uint8_t>(nal[i]);
    // The encoder puts a 3 after two zeros so that no start code appears inside a unit; 00 00 03
    // 01 becomes 00 00 01 here. Left in, it would shift the fields behind it.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    rbsp.push_back(b);
  }
  BitReader r(rbsp);
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  switch (profile) {
    // These profiles carry chroma format, bit depths and scaling lists at this point. Taking the
    // wrong branch would misalign every field that follows.
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135: {
      const std::uint32_t chroma = r.ue();
      if (chroma == 3) r.bit();
      r.ue();
      r.ue();
      r.bit();
      if (r.bit()) {
        // Twelve lists with 4:4:4 chroma, else eight; the first six are 4x4 (16 entries), the
        // others 8x8 (64).
        for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i)
          if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
      break;
    }
    default:
      break;
  }
  r.ue();  // log2_max_frame_num_minus4
  const std::uint32_t pocType = r.ue();
  if (pocType == 0) {
    r.ue();
  } else if (pocType == 1) {
    r.bit();
    r.se();
    r.se();
    const std::uint32_t cycle = r.ue();
    // The test of ok() stops a damaged count from looping long after the bits have run out.
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
  }
  r.ue();  // max_num_ref_frames
  r.bit();
  r.ue();  // width in macroblocks
  r.ue();  // height in map units
  if (!r.bit()) r.bit();  // frame_mbs_only, mb_adaptive_frame_field
  r.bit();                // direct_8x8_inference
  if (r.bit()) {
    for (int i = 0; i < 4; ++i) r.ue();  // cropping
  }
  if (!r.bit() || !r.ok()) return 0;  // no VUI
  if (r.bit() && r.bits(8) == 255) r.bits(32);  // aspect ratio, extended SAR
  if (r.bit()) r.bit();                         // overscan
  if (r.bit()) {                                // video signal type
    r.bits(4);
    if (r.bit()) r.bits(24);
  }
  if (r.bit()) {  // chroma location
    r.ue();
    r.ue();
  }
  if (!r.bit()) return 0;  // no timing information
  const std::uint32_t units = r.bits(32);
  const std::uint32_t scale = r.bits(32);
  if (!r.ok() || units == 0 || scale == 0) return 0;
  // A tick is one field, and a frame takes two: 1001 units at a scale of 60000 give 60000 / 2002,
  // about 29.97. The 2.0 makes the product a double, so it cannot wrap.
  return static_cast<double>(scale) / (2.0 * units);
}

bool MediaClip::from_annexb(std::string bytes, MediaClip& out, std::string& error) {
  MediaClip clip;
  clip.m_bytes = std::move(bytes);
  const std::string& s = clip.m_bytes;
  std::size_t code = find_start(s, 0);
  if (code == std::string::npos) {
    error = "no H.264 start code";
    return false;
  }
  std::size_t auStart = 0;  // leading bytes go with the first frame
  bool auHasVcl = false;
  while (code != std::string::npos) {
    const std::size_t nal = code + 3;
    std::size_t next = find_start(s, nal);
    // A zero before the next prefix makes it a four-byte start code, which
    // belongs to the next unit.
    std::size_t nalEnd = next == std::string::npos ? s.size() : next;
    // nalEnd bounds the SPS passed to sps_frame_rate(); the frame boundaries come from unitStart.
    if (next != std::string::npos && next > nal && s[next - 1] == 0) nalEnd = next - 1;
    // With 00 00 00 01 at offset 100, find_start() gives 101 and unitStart is 100. The comparison
    // with auStart keeps the step back inside the current frame.
    const std::size_t unitStart = code > 0 && s[code - 1] == 0 && code - 1 >= auStart ? code - 1 : code;
    if (nal < s.size()) {
      const int type = static_cast<unsigned char>(s[nal]) & 0x1f;
      bool begins = false;
      // Until the frame has a slice nothing can begin a new one, so SPS, PPS, SEI and the slice
      // after them stay together: SPS PPS IDR P P makes three frames.
      if (auHasVcl) {
        if (type == kNalAud || type == kNalSps || type == kNalPps || type == kNalSei ||
            (type >= 13 && type <= 18)) {
          begins = true;
        } else if (is_vcl(type)) {
          // first_mb_in_slice is ue(v): 0 is the single bit 1.
          begins = nal + 1 < s.size() && (static_cast<unsigned char>(s[nal + 1]) & 0x80) != 0;
        }
      }
      if (begins && unitStart > auStart) {
        clip.m_frames.emplace_back(auStart, unitStart - auStart);
        auStart = unitStart;
        auHasVcl = false;
      }
      // Comes after the cut, so a slice that begins a frame is counted for the new one.
      if (is_vcl(type)) auHasVcl = true;
      // An SPS without timing leaves the rate at 0, so a later SPS can still supply it.
      if (type == kNalSps && clip.m_frameRate == 0)
        clip.m_frameRate = sps_frame_rate(s.data() + nal, nalEnd - nal);
    }
    code = next;
  }
  if (s.size() > auStart) clip.m_frames.emplace_back(auStart, s.size() - auStart);
  for (const auto& f : clip.m_frames) {
    if (f.second > kMaxFrame) {
      error = "an access unit is larger than a media frame can carry";
      return false;
    }
  }
  out = std::move(clip);
  return true;
}

bool MediaClip::load(const std::string& path, MediaClip& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  // An empty file passes this test and fails in from_annexb() for want of a start code.
  if (!in.good() && !in.eof()) {
    error = "cannot read " + path;
    return false;
  }
  if (!from_annexb(all.str(), out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

MediaClip MediaClip::from_frames(const std::vector<std::string>& frames, double frameRate) {
  MediaClip clip;
  for (const std::string& f : frames) {
    // Skipped frames leave no entry, so size() can be less than the number given. Frames of 5, 0
    // and 7 bytes become (0, 5) and (5, 7).
    if (f.empty() || f.size() > kMaxFrame) continue;
    clip.m_frames.emplace_back(clip.m_bytes.size(), f.size());
    clip.m_bytes += f;
  }
  clip.m_frameRate = frameRate;
  return clip;
}

}  // namespace sim
}  // namespace vek
