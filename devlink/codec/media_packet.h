#pragma once
// Media packets, read and written in one place for every business, the
// simulator and the tests: "@@", a 16-bit type, a 32-bit payload length,
// then the payload; every word of head and payload little-endian. Frames
// that carry a time stamp have it as the payload's first 64-bit word.
//
// Thread safety: stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vek {
namespace media {

constexpr std::size_t kHeadSize = 8;          // "@@", type, payload length
constexpr std::size_t kStampedHeadSize = 16;  // the head, then a 64-bit time stamp

inline void put_le16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_le64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint16_t get_le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t get_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t get_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void write_head(unsigned char* p, unsigned type, std::uint32_t payload) {
  p[0] = '@';
  p[1] = '@';
  put_le16(p + 2, type);
  put_le32(p + 4, payload);
}
// The head at `p`: false unless `n` bytes hold one ("@@" and the two words).
inline bool read_head(const unsigned char* p, std::size_t n, unsigned& type, std::uint32_t& payload) {
  if (p == nullptr || n < kHeadSize || p[0] != '@' || p[1] != '@') return false;
  type = get_le16(p + 2);
  payload = get_le32(p + 4);
  return true;
}

// A whole packet: the head and `len` payload bytes.
inline std::string packet(unsigned type, const void* payload, std::size_t len) {
  std::string s(kHeadSize + len, '\0');
  auto* p = reinterpret_cast<unsigned char*>(&s[0]);
  write_head(p, type, static_cast<std::uint32_t>(len));
  if (len > 0) std::memcpy(p + kHeadSize, payload, len);
  return s;
}
inline std::string packet(unsigned type, const std::string& payload) {
  return packet(type, payload.data(), payload.size());
}
// A packet whose payload is a 64-bit time stamp and then `len` bytes.
inline std::string stamped_packet(unsigned type, std::uint64_t stamp, const void* data, std::size_t len) {
  std::string s(kStampedHeadSize + len, '\0');
  auto* p = reinterpret_cast<unsigned char*>(&s[0]);
  write_head(p, type, static_cast<std::uint32_t>(8 + len));
  put_le64(p + kHeadSize, stamp);
  if (len > 0) std::memcpy(p + kStampedHeadSize, data, len);
  return s;
}

// A packet of N 32-bit words (registration answers, heartbeats, PTZ), held
// in place: no allocation.
template <std::size_t N>
struct word_packet {
  unsigned char bytes[kHeadSize + 4 * N];
  word_packet(unsigned type, const std::uint32_t (&words)[N]) {
    write_head(bytes, type, static_cast<std::uint32_t>(4 * N));
    for (std::size_t i = 0; i < N; ++i) put_le32(bytes + kHeadSize + 4 * i, words[i]);
  }
  const char* data() const { return reinterpret_cast<const char*>(bytes); }
  int size() const { return static_cast<int>(sizeof bytes); }
  std::string str() const { return std::string(data(), sizeof bytes); }
};

}  // namespace media
}  // namespace vek
