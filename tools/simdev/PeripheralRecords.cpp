/*
 * Turns each record struct into a byte string of fixed size, with fields placed at hand-written
 * offsets. Writer starts from a zero-filled buffer, so offsets that an encoder skips stay zero,
 * and its number setters pass values through separator_free before storing the low byte first.
 */
#include "PeripheralRecords.h"

#include <cstring>

namespace vek {
namespace sim {

namespace {

bool clean_byte(std::uint8_t b) { return b != ',' && b != '#'; }

class Writer {
 public:
  explicit Writer(int size) : m_out(static_cast<std::size_t>(size), '\0') {}
  void u8(int at, std::uint32_t v) { put(at, separator_free(v & 0xFFu, 1), 1); }
  void u16(int at, std::uint32_t v) { put(at, separator_free(v & 0xFFFFu, 2), 2); }
  void u32(int at, std::uint32_t v) { put(at, separator_free(v, 4), 4); }
  void text(int at, const std::string& s, int width) {
    // Longer text is cut at the field width. Text that fills the field leaves no zero behind it,
    // as with a 32-byte card.
    const std::size_t n = s.size() < static_cast<std::size_t>(width) ? s.size() : width;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[i];
      m_out[at + i] = clean_byte(static_cast<std::uint8_t>(c)) ? c : '0';
    }
  }
  std::string take() { return std::move(m_out); }

 private:
  void put(int at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) m_out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string m_out;
};

}  // namespace

std::uint32_t separator_free(std::uint32_t v, int bytes) {
  // Four bytes get their own mask because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * bytes)) - 1);
  v &= mask;
  for (;;) {
    bool ok = true;
    for (int i = 0; i < bytes; ++i) {
      if (!clean_byte(static_cast<std::uint8_t>(v >> (8 * i)))) {
        ok = false;
        break;
      }
    }
    if (ok) return v;
    // Stepping by one carries into higher bytes: 44 (',') becomes 45, and 0x2C00 in two bytes
    // walks 256 steps to 0x2D00.
    v = (v + 1) & mask;
  }
}

std::string encode(const ObdRecord& r) {
  Writer w(kObdRecordSize);
  w.u8(0, r.speed);
  w.u8(1, r.coolantTemp);
  w.u8(2, r.ambientTemp);
  w.u8(3, r.intakeTemp);
  w.u8(4, r.airPressure);
  // Bytes 5 to 7 stay zero; the 16-bit fields start at 8.
  w.u16(8, r.rpm);
  w.u16(10, r.airFlow);
  w.u16(12, r.fuelPressure);
  w.u16(14, r.oil);
  w.u32(16, r.totalFuel);
  w.u32(20, r.totalMileage);
  return w.take();
}

std::string encode(const PeopleCounterRecord& r) {
  Writer w(kPeopleCounterRecordSize);
  for (int i = 0; i < 4; ++i) {
    // Negative counts go out as two's complement, -1 as four 0xFF bytes. The two arrays fill bytes
    // 0 to 31, the rest stays zero.
    w.u32(4 * i, static_cast<std::uint32_t>(r.in[i]));
    w.u32(16 + 4 * i, static_cast<std::uint32_t>(r.out[i]));
  }
  return w.take();
}

std::string encode(const PassengerCardRecord& r) {
  Writer w(kPassengerCardRecordSize);
  w.u32(4, r.checkout);
  w.u32(16, r.people);
  w.text(20, r.card, 32);
  return w.take();
}

std::string encode(const TaxiMeterRecord& r) {
  Writer w(kTaxiMeterRecordSize);
  w.text(0, r.driver, 12);
  w.text(12, r.taxi, 8);
  w.u16(20, r.idleMileage);
  w.u16(22, r.year);
  w.u8(24, r.month);
  w.u8(25, r.day);
  w.u8(26, r.onHour);
  w.u8(27, r.onMinute);
  w.u8(28, r.offHour);
  w.u8(29, r.offMinute);
  w.u16(30, r.unitPrice);
  w.u16(32, r.mileage);
  w.u16(34, r.waitTime);
  w.u16(36, r.fare);
  return w.take();
}

std::string encode(const RfidRecord& r) {
  Writer w(kRfidRecordSize);
  w.text(0, r.card, 32);
  return w.take();
}

}  // namespace sim
}  // namespace vek
