#pragma once
// Test support: the NAL units of an H.264 Annex B stream, without their
// start codes (a unit's trailing zero bytes belong to the next start code),
// so two streams can be compared unit for unit.

#include <string>
#include <vector>

namespace vek {
namespace testsupport {

inline std::vector<std::string> nal_units(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        out.push_back(s.substr(start, end - start));
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace testsupport
}  // namespace vek
