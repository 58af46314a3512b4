#pragma once
// vek::sim::AlarmSource: one device's alarm state and the contents of the
// alarm reports it raises. Kinds with a start and an end alternate: raising
// an active one sends its end with the same channel or input. The active
// alarms show in the status word (video loss, inputs, disk fault) and in the
// GPS validity.
//
// Report layout (sections 0 to 23 are the head and the position, 26 the
// alarm reference; see DevicePacketBuilder::alarm): `fields` become
// sections 31, 32, ...; a non-empty `binary` follows them as the last
// section. Alarms whose receiver reads "the last section" end with it.
//
// Ownership: each device owns one. Thread safety: none; the device's loop
// thread uses it.

#include <array>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "AlarmMix.h"
#include "Route.h"
#include "StatusWord.h"

namespace vek {
namespace sim {

struct AlarmReport {
  int number = 0;                   // V201..V275
  std::vector<std::string> fields;  // sections 31 on
  std::string binary;               // raw record after the fields, or empty
};

class AlarmSource {
 public:
  AlarmSource(int channels, std::uint32_t seed);

  AlarmReport make(AlarmKind kind, const GpsFix& fix, const std::tm& now);

  // Folds the active alarms into the status word.
  void apply(StatusWord& status) const;
  bool gps_fault() const;

 private:
  struct Active {
    bool on = false;
    int param = 0;
  };
  Active& active(AlarmKind kind) { return m_active[static_cast<int>(kind)]; }
  const Active& active(AlarmKind kind) const { return m_active[static_cast<int>(kind)]; }
  // Start with a fresh parameter, or end the active one.
  AlarmReport toggle(AlarmKind kind, int start, int end, int freshParam);
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
  AlarmReport peripheral(AlarmKind kind, const std::tm& now);
  std::string digits(int n);

  std::array<Active, kAlarmKindCount> m_active{};
  std::mt19937 m_rng;
  int m_channels;
  std::int32_t m_peopleIn[4] = {};
  std::int32_t m_peopleOut[4] = {};
  std::uint32_t m_uploads = 0;
};

}  // namespace sim
}  // namespace vek
