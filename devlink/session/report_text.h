#pragma once
// Reading the sections of a device report without copying them: views into
// the packet text, the "cut at the first X" rule, decimal reads, and the JSON
// helpers on views. Used by the status, position and alarm handlers, which
// run for every report of thousands of devices.
//
// Every function reads only inside the view or section it is given; a
// section the list does not have reads as empty.
//
// Thread safety: stateless; any thread.

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "codec/json_text.h"
#include "codec/dev_msg.h"

namespace vek {
namespace device {
namespace report {

// The text of section `index`; empty when the list has no such section or
// there is no packet text. The unit's closing '#' (the end of its last
// section) is no part of the text.
inline std::string_view section(const char* data, const dev_msg_sections& sections,
                                std::size_t index) {
  if (data == nullptr || index >= sections.size()) return {};
  const st_dev_msg_str_section& s = sections[index];
  if (s.nBegin < 0 || s.nEnd < s.nBegin) return {};
  std::size_t len = static_cast<std::size_t>(s.nEnd - s.nBegin) + 1;
  if (index + 1 == sections.size() && data[s.nEnd] == '#') --len;
  return std::string_view(data + s.nBegin, len);
}

// The section `back` places before the last one (0: the last).
inline std::string_view from_last(const char* data, const dev_msg_sections& sections,
                                  std::size_t back) {
  if (sections.size() <= back) return {};
  return section(data, sections, sections.size() - 1 - back);
}

// The characters before the first `c`, when that `c` is not the first
// character; else the whole text.
inline std::string_view cut_at(std::string_view text, char c) {
  const std::size_t at = text.find(c);
  return (at == std::string_view::npos || at == 0) ? text : text.substr(0, at);
}

// The decimal number the text begins with, as strtol reads it (leading
// white space, a sign, digits; 0 when there are none), saturated at the
// 64-bit range.
inline long long read_decimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned long long value = 0;
  const unsigned long long limit = negative ? 0x8000000000000000ull : 0x7fffffffffffffffull;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (limit - digit) / 10) {
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<long long>(value);
  return value == 0x8000000000000000ull ? LLONG_MIN : -static_cast<long long>(value);
}

// Same, saturated at the int range.
inline int read_int(std::string_view text) {
  const long long v = read_decimal(text);
  return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
}

inline std::string escape(std::string_view text) {
  return vek::json::escape(text.data(), text.size());
}
inline std::string number(std::string_view text) {
  return vek::json::number(text.data(), text.size());
}

}  // namespace report
}  // namespace device
}  // namespace vek
