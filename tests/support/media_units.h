#pragma once
// Test support: media units as a device sends them, through the codec's
// one media packet writer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/media_packet.h"

namespace vek {
namespace testsupport {

inline void put_le(std::string& s, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

inline std::string media_unit(unsigned type, const std::string& payload) {
  return vek::media::packet(type, payload);
}

}  // namespace testsupport
}  // namespace vek
