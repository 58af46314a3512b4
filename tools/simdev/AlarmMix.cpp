/*
 * Turns a weight list into a table with one weight per alarm kind and draws random kinds from it.
 * parse() resolves each entry against the group table and the kind table, working on a local mix
 * that reaches the caller only once the whole list is accepted. Weights are written through set(),
 * which keeps m_total equal to their sum, and pick() bounds its draw by that sum. name() indexes
 * the table that parse() searches.
 */
#include "AlarmMix.h"

#include <cstdlib>
#include <cstring>

namespace vek {
namespace sim {

namespace {

struct KindName {
  AlarmKind kind;
  const char* name;
};

// Rows must follow the order of AlarmKind, because name() uses the kind's value as the index.
const KindName kNames[] = {
    {AlarmKind::Io, "io"},
    {AlarmKind::Urgency, "urgency"},
    {AlarmKind::VideoLost, "video-lost"},
    {AlarmKind::VideoBlock, "video-block"},
    {AlarmKind::Temperature, "temperature"},
    {AlarmKind::Storage, "storage"},
    {AlarmKind::OverSpeed, "over-speed"},
    {AlarmKind::Acc, "acc"},
    {AlarmKind::Motion, "motion"},
    {AlarmKind::Gps, "gps"},
    {AlarmKind::DiskHeat, "disk-heat"},
    {AlarmKind::Panel, "panel"},
    {AlarmKind::Sim, "sim"},
    {AlarmKind::System, "system"},
    {AlarmKind::Adas, "adas-mask"},
    {AlarmKind::AdasCustom, "adas-custom"},
    {AlarmKind::PeopleInOut, "people-inout"},
    {AlarmKind::RfidCard, "rfid-card"},
    {AlarmKind::Inspection, "inspection"},
    {AlarmKind::LowPower, "low-power"},
    {AlarmKind::DriverCard, "driver-card"},
    {AlarmKind::Custom, "custom-other"},
    {AlarmKind::Upload, "upload"},
    {AlarmKind::Obd, "obd"},
    {AlarmKind::PeopleCounter, "people-counter"},
    {AlarmKind::PassengerCard, "passenger-card"},
    {AlarmKind::TaxiMeter, "taxi-meter"},
    {AlarmKind::Rfid, "rfid"},
    {AlarmKind::Serial, "serial"},
};
static_assert(sizeof kNames / sizeof kNames[0] == kAlarmKindCount, "every kind has a name");

// Groups name ranges of the enumeration.
struct Group {
  const char* name;
  AlarmKind first;
  AlarmKind last;
};

// Both ends are inclusive, so moving an enumerator changes what a group covers. AdasCustom lies in
// two groups: "adas:3,custom:1" leaves it at 1.
const Group kGroups[] = {
    {"all", AlarmKind::Io, AlarmKind::Serial},
    {"table", AlarmKind::Io, AlarmKind::System},
    {"adas", AlarmKind::Adas, AlarmKind::AdasCustom},
    {"custom", AlarmKind::AdasCustom, AlarmKind::Custom},
    {"peripheral", AlarmKind::Obd, AlarmKind::Serial},
};

bool parse_weight(const std::string& text, int& out) {
  // At most four characters keeps atoi within int; "1000" fits, and "1001" is refused by the range
  // check below.
  if (text.empty() || text.size() > 4) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  out = std::atoi(text.c_str());
  return out <= 1000;
}

}  // namespace

AlarmMix::AlarmMix() {
  for (int i = 0; i < kAlarmKindCount; ++i) set(static_cast<AlarmKind>(i), 1);
}

void AlarmMix::set(AlarmKind kind, int weight) {
  int& w = m_weights[static_cast<int>(kind)];
  // Needs the old weight, so it must run before the assignment: going from 1 to 5 adds 4.
  m_total += weight - w;
  w = weight;
}

bool AlarmMix::parse(const std::string& text, AlarmMix& out, std::string& error) {
  AlarmMix mix;
  // A new mix has weight 1 everywhere; clearing it keeps unlisted kinds out.
  for (int i = 0; i < kAlarmKindCount; ++i) mix.set(static_cast<AlarmKind>(i), 0);
  std::size_t pos = 0;
  bool any = false;
  // The <= lets a trailing comma yield an empty entry: after "obd," pos is 4, equal to the size,
  // and the list is refused.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string entry = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (entry.empty()) {
      error = "empty entry in alarm list \"" + text + "\"";
      return false;
    }
    std::string name = entry;
    int weight = 1;
    const std::size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      name = entry.substr(0, colon);
      if (!parse_weight(entry.substr(colon + 1), weight)) {
        error = "bad weight in alarm entry \"" + entry + "\" (a whole number 0..1000)";
        return false;
      }
    }
    bool found = false;
    for (const Group& g : kGroups) {
      if (name == g.name) {
        for (int k = static_cast<int>(g.first); k <= static_cast<int>(g.last); ++k)
          mix.set(static_cast<AlarmKind>(k), weight);
        found = true;
      }
    }
    for (const KindName& k : kNames) {
      if (name == k.name) {
        mix.set(k.kind, weight);
        found = true;
      }
    }
    if (!found) {
      error = "unknown alarm kind \"" + name + "\" (kinds: " + kind_names() +
              "; groups: all, table, adas, custom, peripheral)";
      return false;
    }
    any = true;
  }
  if (!any) {
    error = "empty alarm list";
    return false;
  }
  out = mix;
  return true;
}

AlarmKind AlarmMix::pick(std::mt19937& rng) const {
  // A list such as "io:0" parses with a total of 0, which would give the distribution an invalid
  // range.
  if (m_total <= 0) return AlarmKind::Io;
  int r = std::uniform_int_distribution<int>(0, m_total - 1)(rng);
  for (int i = 0; i < kAlarmKindCount; ++i) {
    // With weights 2, 0, 3 and a draw of 2, r goes 0, 0, -3 and the third kind is picked; a zero
    // weight can't turn r negative.
    r -= m_weights[i];
    if (r < 0) return static_cast<AlarmKind>(i);
  }
  return AlarmKind::Io;
}

const char* AlarmMix::name(AlarmKind kind) {
  const int i = static_cast<int>(kind);
  return i >= 0 && i < kAlarmKindCount ? kNames[i].name : "?";
}

std::string AlarmMix::kind_names() {
  std::string out;
  for (const KindName& k : kNames) {
    if (!out.empty()) out += ", ";
    out += k.name;
  }
  return out;
}

}  // namespace sim
}  // namespace vek
