#pragma once
// vek::sim::AlarmMix: which alarms a simulated fleet raises, and how often
// each kind relative to the others. Parsed from a list such as
// "all", "table,adas:3" or "over-speed:5,obd,upload"; see kind_names() and
// the groups "all", "table", "adas", "custom", "peripheral".
//
// Ownership: built once, then shared read-only by every device (const).
// Thread safety: const methods may be called from any thread.

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vek {
namespace sim {

enum class AlarmKind {
  // From the device alarm table (start V2xx, end V2xx + 50).
  Io,           // V201 / V251, section 31 = input number
  Urgency,      // V202 / V252 (panic button)
  VideoLost,    // V204 / V254, section 31 = channel
  VideoBlock,   // V205 / V255, section 31 = channel
  Temperature,  // V209 / V259
  Storage,      // V210 / V260
  OverSpeed,    // V211 / V261, section 31 = speed
  Acc,          // V214 (on) / V215 (off)
  Motion,       // V217 / V267, channel in the last section
  Gps,          // V218 / V268
  DiskHeat,     // V221 / V271
  Panel,        // V222 / V272
  Sim,          // V225 / V275
  System,       // V219 / V269: a number the table reports as "system exception"
  // Driver assistance.
  Adas,        // V203 / V253, section 31 = bit mask
  AdasCustom,  // V233 with a driver-assistance sub-number
  // Custom alarms (V233), section 31 = sub-number.
  PeopleInOut,  // 47
  RfidCard,     // 279
  Inspection,   // 365 done / 366 timeout
  LowPower,     // 367
  DriverCard,   // 501
  Custom,       // any other sub-number
  // File upload (V232).
  Upload,
  // Peripheral data (V231), section 31 = data type, binary record in 33.
  Obd,            // 256
  PeopleCounter,  // 2
  PassengerCard,  // 152
  TaxiMeter,      // 144
  Rfid,           // 146
  Serial,         // any other type: raw bytes
  Count
};

constexpr int kAlarmKindCount = static_cast<int>(AlarmKind::Count);

class AlarmMix {
 public:
  // Every kind, weight 1.
  AlarmMix();

  // Parses a comma-separated list of kind or group names, each optionally
  // followed by ":weight" (a whole number 0..1000; a group's weight applies
  // to each of its kinds; a later entry overrides an earlier one). False with
  // a message naming the bad entry.
  static bool parse(const std::string& text, AlarmMix& out, std::string& error);

  AlarmKind pick(std::mt19937& rng) const;
  bool empty() const { return m_total == 0; }
  int weight(AlarmKind kind) const { return m_weights[static_cast<int>(kind)]; }

  static const char* name(AlarmKind kind);
  // "io, urgency, ..." for help texts.
  static std::string kind_names();

 private:
  void set(AlarmKind kind, int weight);
  std::array<int, kAlarmKindCount> m_weights{};
  int m_total = 0;
};

}  // namespace sim
}  // namespace vek
