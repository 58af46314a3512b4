/*
 * Builds alarm reports for a simulated device and remembers which alarms are on, so that starts
 * and ends pair up. make() turns a kind into a number and text fields: on/off kinds alternate
 * through toggle() or the pair table, and peripheral kinds go to peripheral(), which adds an
 * encoded binary record. apply() and gps_fault() read the same on/off state, so a status filled in
 * after make() reflects the alarm it just started or ended. Because of this state, the result of
 * make() depends on the calls before it, not just on its arguments.
 */
#include "AlarmSource.h"

#include "PeripheralRecords.h"
#include "codec/str_format.h"

namespace vek {
namespace sim {

namespace {

// Driver-assistance bits of V203 / V253's section 31, lowest first.
const int kAdasMaskBits[] = {0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000};

// Driver-assistance sub-numbers of V233 as start / end pairs: the first range
// starts odd and ends even, the second starts even and ends odd.
struct SubPair {
  int start;
  int end;
};
// An active alarm remembers its row here, not its sub-number, so the end comes from the same row:
// row 22 starts as 158 and ends as 165.
const SubPair kAdasPairs[] = {
    {101, 102}, {103, 104}, {105, 106}, {107, 108}, {109, 110}, {111, 112}, {113, 114},
    {115, 116}, {117, 118}, {119, 120}, {121, 122}, {123, 124}, {125, 126}, {127, 128},
    {129, 130}, {131, 132}, {133, 134}, {135, 136}, {137, 138}, {139, 140}, {141, 142},
    {143, 144}, {158, 165}, {166, 169}, {170, 171}, {174, 175}, {180, 181}, {182, 185},
    {186, 189}, {190, 193}, {198, 201}, {214, 215}, {216, 217}, {222, 225},
};
constexpr int kAdasPairCount = sizeof kAdasPairs / sizeof kAdasPairs[0];

// Upload identifiers (section 39) the receiver tells apart, and one it does not.
const int kUploadIds[] = {145, 360, 351, 352, 7};

// A minute whose byte is not ',' (44) or '#' (35), so the record needs no nudge.
int clean_minute(int m) { return (m == 35 || m == 44) ? m + 1 : m; }

}  // namespace

// The seed arithmetic wraps modulo 2^32, and the odd multiplier keeps different seeds different.
// Fewer than one channel becomes one, so that make() has a valid range to draw a channel from.
AlarmSource::AlarmSource(int channels, std::uint32_t seed)
    : m_rng(seed * 2246822519u + 3u), m_channels(channels < 1 ? 1 : channels) {}

// Built as text, so leading zeros survive and the length is exactly n.
std::string AlarmSource::digits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + uniform(0, 9)));
  return s;
}

// The end report repeats the parameter stored at the start and ignores freshParam. Over-speed
// started at 95 sends 211 with 95; the next call sends 261 with 95, whatever the speed is by then.
AlarmReport AlarmSource::toggle(AlarmKind kind, int start, int end, int freshParam) {
  Active& a = active(kind);
  AlarmReport r;
  if (a.on) {
    r.number = end;
    a.on = false;
  } else {
    r.number = start;
    a.on = true;
    a.param = freshParam;
  }
  r.fields.push_back(std::to_string(a.param));
  return r;
}

AlarmReport AlarmSource::make(AlarmKind kind, const GpsFix& fix, const std::tm& now) {
  // Drawn for every kind, used or not; moving it into the cases that need it would change the
  // sequence a given seed produces.
  const int channel = uniform(1, m_channels);
  switch (kind) {
    case AlarmKind::Io: return toggle(kind, 201, 251, uniform(1, 4));
    case AlarmKind::Urgency: return toggle(kind, 202, 252, 1);
    case AlarmKind::VideoLost: return toggle(kind, 204, 254, channel);
    case AlarmKind::VideoBlock: return toggle(kind, 205, 255, channel);
    case AlarmKind::Temperature: return toggle(kind, 209, 259, uniform(60, 85));
    case AlarmKind::Storage: return toggle(kind, 210, 260, 1);
    case AlarmKind::OverSpeed:
      // The speed is truncated, so a fix of 0.6 km/h counts as 0 and 95 is used in its place.
      return toggle(kind, 211, 261, static_cast<int>(fix.speedKmh) > 0 ? static_cast<int>(fix.speedKmh) : 95);
    case AlarmKind::Acc: return toggle(kind, 214, 215, 0);
    case AlarmKind::Motion: return toggle(kind, 217, 267, channel);
    case AlarmKind::Gps: return toggle(kind, 218, 268, 0);
    case AlarmKind::DiskHeat: return toggle(kind, 221, 271, uniform(55, 70));
    case AlarmKind::Panel: return toggle(kind, 222, 272, 0);
    case AlarmKind::Sim: return toggle(kind, 225, 275, 0);
    case AlarmKind::System: return toggle(kind, 219, 269, 0);
    case AlarmKind::Adas:
      return toggle(kind, 203, 253, kAdasMaskBits[uniform(0, sizeof kAdasMaskBits / sizeof kAdasMaskBits[0] - 1)]);
    case AlarmKind::AdasCustom: {
      // toggle() doesn't fit here: the number stays 233 for both start and end, and the sub-number
      // in the field tells them apart.
      Active& a = active(kind);
      AlarmReport r;
      r.number = 233;
      if (a.on) {
        r.fields.push_back(std::to_string(kAdasPairs[a.param].end));
        a.on = false;
      } else {
        // The row must be stored before the start is read from it, and it stays stored for the
        // matching end.
        a.param = uniform(0, kAdasPairCount - 1);
        a.on = true;
        r.fields.push_back(std::to_string(kAdasPairs[a.param].start));
      }
      return r;
    }
    case AlarmKind::PeopleInOut: {
      // in and out five and four sections before the last; the change count
      // last, ended by a line feed as counters send it.
      const int in = uniform(0, 5);
      const int out = uniform(0, 5);
      // The three blanks keep the distances given above. The change may be negative: in 1 and out
      // 4 end the report with -3 and the line feed.
      return AlarmReport{233, {"47", std::to_string(in), std::to_string(out), "", "", "",
                               std::to_string(in - out) + "\n"}, {}};
    }
    case AlarmKind::RfidCard:
      // The flag five sections before the card, which comes last.
      return AlarmReport{233, {"279", std::to_string(uniform(0, 1)), "", "", "", "", "E" + digits(9)}, {}};
    case AlarmKind::Inspection: return AlarmReport{233, {uniform(0, 3) == 0 ? "366" : "365"}, {}};
    case AlarmKind::LowPower: return AlarmReport{233, {"367"}, {}};
    case AlarmKind::DriverCard: return AlarmReport{233, {"501", "D" + digits(11)}, {}};
    case AlarmKind::Custom: return AlarmReport{233, {"300"}, {}};
    case AlarmKind::Upload: {
      // Counted before the path is built, so two uploads from one channel within the same second
      // still get different file names.
      ++m_uploads;
      const std::string path = vek::str_format("/sd1/snap/%04d%02d%02d/ch%d_%02d%02d%02d_%u.jpg",
                                               now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, channel,
                                               now.tm_hour, now.tm_min, now.tm_sec, m_uploads);
      // Five blanks in the report fill sections 34 to 38 so that this identifier lands in 39.
      const int id = kUploadIds[uniform(0, sizeof kUploadIds / sizeof kUploadIds[0] - 1)];
      // Sections 31 state (1 = uploaded), 32 path, 33 length, 39 identifier.
      return AlarmReport{232, {"1", path, std::to_string(uniform(20000, 400000)), "", "", "", "", "",
                               std::to_string(id), ""}, {}};
    }
    case AlarmKind::Obd:
    case AlarmKind::PeopleCounter:
    case AlarmKind::PassengerCard:
    case AlarmKind::TaxiMeter:
    case AlarmKind::Rfid:
    case AlarmKind::Serial:
      return peripheral(kind, now);
    case AlarmKind::Count: break;
  }
  // Has the number and field of a System start, but leaves that kind's on/off state alone.
  return AlarmReport{219, {"0"}, {}};
}

// The text fields carry just the data type and the record's length; the values themselves travel
// in r.binary.
AlarmReport AlarmSource::peripheral(AlarmKind kind, const std::tm& now) {
  AlarmReport r;
  r.number = 231;
  int type = 0;
  switch (kind) {
    case AlarmKind::Obd: {
      type = 256;
      ObdRecord o{};
      o.speed = static_cast<std::uint8_t>(uniform(0, 90));
      o.coolantTemp = static_cast<std::uint8_t>(uniform(80, 95));
      o.ambientTemp = static_cast<std::uint8_t>(uniform(10, 30));
      o.intakeTemp = static_cast<std::uint8_t>(uniform(20, 40));
      o.airPressure = static_cast<std::uint8_t>(uniform(95, 105));
      o.rpm = static_cast<std::uint16_t>(uniform(700, 3000));
      o.airFlow = static_cast<std::uint16_t>(uniform(5, 60));
      o.fuelPressure = static_cast<std::uint16_t>(uniform(300, 400));
      o.oil = static_cast<std::uint16_t>(uniform(20, 100));
      o.totalFuel = static_cast<std::uint32_t>(uniform(1000, 90000));
      o.totalMileage = static_cast<std::uint32_t>(uniform(10000, 900000));
      r.binary = encode(o);
      break;
    }
    case AlarmKind::PeopleCounter: {
      type = 2;
      PeopleCounterRecord p{};
      for (int i = 0; i < 4; ++i) {
        // Running totals kept between calls: steps of 2 and then 3 report 2 and then 5, so a count
        // doesn't fall from one record to the next.
        m_peopleIn[i] += uniform(0, 3);
        m_peopleOut[i] += uniform(0, 3);
        p.in[i] = m_peopleIn[i];
        p.out[i] = m_peopleOut[i];
      }
      r.binary = encode(p);
      break;
    }
    case AlarmKind::PassengerCard:
      type = 152;
      r.binary = encode(PassengerCardRecord{static_cast<std::uint32_t>(uniform(0, 1)),
                                            static_cast<std::uint32_t>(uniform(1, 4)), "P" + digits(15)});
      break;
    case AlarmKind::TaxiMeter: {
      type = 144;
      TaxiMeterRecord t{};
      t.driver = "DRV" + digits(6);
      t.taxi = "TX" + digits(5);
      t.idleMileage = static_cast<std::uint16_t>(uniform(0, 50));
      t.year = static_cast<std::uint16_t>(now.tm_year + 1900);
      t.month = static_cast<std::uint8_t>(now.tm_mon + 1);
      t.day = static_cast<std::uint8_t>(now.tm_mday);
      // Minutes since midnight. The latest start is 1380 (23:00) and the longest ride 50 minutes,
      // so the end is 23:50 at the latest and stays within the same day.
      const int on = uniform(0, 23 * 60);
      const int off = on + uniform(5, 50);
      t.onHour = static_cast<std::uint8_t>(on / 60);
      // A start of 875 is 14:35 and is sent as 14:36. The shift is one minute at most, so the
      // five-minute minimum ride keeps the end after the start.
      t.onMinute = static_cast<std::uint8_t>(clean_minute(on % 60));
      t.offHour = static_cast<std::uint8_t>((off / 60) % 24);
      t.offMinute = static_cast<std::uint8_t>(clean_minute(off % 60));
      t.unitPrice = static_cast<std::uint16_t>(uniform(150, 300));
      t.mileage = static_cast<std::uint16_t>(uniform(10, 300));
      t.waitTime = static_cast<std::uint16_t>(uniform(0, 600));
      t.fare = static_cast<std::uint16_t>(uniform(500, 9000));
      r.binary = encode(t);
      break;
    }
    case AlarmKind::Rfid:
      type = 146;
      r.binary = encode(RfidRecord{"R" + digits(11)});
      break;
    default: {
      // Raw serial bytes of a type the receiver does not decode.
      type = 7;
      const int n = uniform(8, 32);
      for (int i = 0; i < n; ++i) {
        const int b = uniform(0, 255);
        // Bytes 44 and 35 become 45 and 36, so neither ',' nor '#' occurs in the data and the
        // length is unchanged.
        r.binary.push_back(static_cast<char>(b == ',' || b == '#' ? b + 1 : b));
      }
      break;
    }
  }
  // Must follow the switch, since the length is taken from the finished record; twelve raw bytes
  // give the fields 7 and 12.
  r.fields = {std::to_string(type), std::to_string(r.binary.size())};
  return r;
}

// Only adds to the status and clears nothing, so bits already set by the caller remain after an
// alarm ends.
void AlarmSource::apply(StatusWord& status) const {
  const Active& lost = active(AlarmKind::VideoLost);
  // Channel 3 sets bit 2, value 4. The range check keeps the shift within eight bits, so a lost
  // channel above 8 isn't shown here. The on flag is needed because param keeps its value after
  // the end.
  if (lost.on && lost.param >= 1 && lost.param <= 8) status.videoLost |= static_cast<std::uint8_t>(1u << (lost.param - 1));
  const Active& io = active(AlarmKind::Io);
  if (io.on && io.param >= 1 && io.param <= 16) status.inputs |= static_cast<std::uint16_t>(1u << (io.param - 1));
  if (active(AlarmKind::Storage).on) status.diskFault = true;
}

// True from a 218 report until the 268 that ends it.
bool AlarmSource::gps_fault() const { return active(AlarmKind::Gps).on; }

}  // namespace sim
}  // namespace vek
