/*
 * Packs the status fields into eight bytes and spells them in hex, high digit first; the default
 * fields give 0000000000208003.
 */
#include "StatusWord.h"

namespace vek {
namespace sim {

std::string StatusWord::text() const {
  std::uint8_t b[8] = {};
  b[1] = videoLost;
  b[2] = static_cast<std::uint8_t>(inputs >> 8);
  b[3] = static_cast<std::uint8_t>(inputs & 0xFF);
  b[5] = static_cast<std::uint8_t>(((diskFault ? 2 : 1) << 5) | (outputs & 0x0F));
  // Clamped to 0..7 so that twice the bars, 14 at most, fits the high nibble.
  const int bars = signalBars < 0 ? 0 : (signalBars > 7 ? 7 : signalBars);
  b[6] = static_cast<std::uint8_t>((bars * 2) << 4);
  b[7] = static_cast<std::uint8_t>(0x01 | (acc ? 0x02 : 0));
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace sim
}  // namespace vek
