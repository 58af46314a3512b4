#pragma once
// Test support: media units as a device sends them: "@@", a 16-bit type,
// a 32-bit payload length, the payload; every word little-endian.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vek {
namespace testsupport {

inline void put_le(std::string& s, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

inline std::string media_unit(unsigned type, const std::string& payload) {
  std::string s(8, '\0');
  s[0] = s[1] = '@';
  put_le(s, 2, type, 2);
  put_le(s, 4, payload.size(), 4);
  return s + payload;
}

}  // namespace testsupport
}  // namespace vek
