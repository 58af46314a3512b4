/*
 * Ties fault kinds to their text names through one table, used for lookup both ways and for the
 * help list, and supplies default strike delays.
 */
#include "FaultConfig.h"

namespace vek {
namespace sim {

namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};

// A new kind needs an entry here; without one, name() returns "?" and parse() rejects its text.
constexpr KindName kNames[] = {
    {FaultKind::Vanish, "vanish"},   {FaultKind::ResetMidFrame, "reset-mid-frame"},
    {FaultKind::StallRead, "stall-read"}, {FaultKind::Slow, "slow"},
    {FaultKind::Idle, "idle"},       {FaultKind::Garbage, "garbage"},
    {FaultKind::Huge, "huge"},       {FaultKind::Storm, "storm"},
};

}  // namespace

FaultConfig::Millis FaultConfig::default_after(FaultKind kind) {
  switch (kind) {
    case FaultKind::Idle:
    case FaultKind::Slow:
    case FaultKind::Garbage: return Millis(0);
    default: return Millis(10000);
  }
}

const char* FaultConfig::name(FaultKind kind) {
  for (const KindName& k : kNames)
    if (k.kind == kind) return k.name;
  return "?";
}

// The match is exact and case-sensitive; out stays unchanged when nothing matches.
bool FaultConfig::parse(const std::string& text, FaultKind& out) {
  for (const KindName& k : kNames) {
    if (text == k.name) {
      out = k.kind;
      return true;
    }
  }
  return false;
}

std::string FaultConfig::kind_names() {
  std::string s;
  for (const KindName& k : kNames) {
    if (!s.empty()) s += ", ";
    s += k.name;
  }
  return s;
}

}  // namespace sim
}  // namespace vek
