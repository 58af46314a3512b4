#pragma once
// vek::sim::StatusWord: the device's 16-hex-digit status word (eight bytes,
// byte 0 first, upper-case digits) as position and alarm reports carry it.
//
//   byte 1  channels with video lost, bit n = channel n + 1
//   byte 2-3 alarm inputs that are active (byte 3 bit 0 = input 1)
//   byte 5  bits 5-6: disk state (1 present, 2 fault); bits 0-3 outputs
//   byte 6  high nibble: mobile signal, twice the bars; bits 2-3: second disk
//   byte 7  bit 0: powered; bit 1: ACC (ignition) on
//
// Ownership: a plain value. Thread safety: none needed.

#include <cstdint>
#include <string>

namespace vek {
namespace sim {

struct StatusWord {
  std::uint8_t videoLost = 0;
  std::uint16_t inputs = 0;
  std::uint8_t outputs = 0;
  bool diskFault = false;
  int signalBars = 4;  // 0..7
  bool acc = true;

  std::string text() const;
};

}  // namespace sim
}  // namespace vek
