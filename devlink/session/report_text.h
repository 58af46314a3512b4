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

#include <charconv>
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

// An event's text built piece by piece onto the end of a string: the
// literal parts of its template, its quoted places (escaped), its unquoted
// places (JSON numbers) and the values it formats, without a temporary for
// any of them. The reports of every heartbeat are built so, not through a
// format.
class event_text {
 public:
  explicit event_text(std::string& out) : m_out(out) {}
  event_text& lit(std::string_view text) {
    m_out.append(text.data(), text.size());
    return *this;
  }
  event_text& esc(std::string_view text) {
    vek::json::append_escaped(m_out, text.data(), text.size());
    return *this;
  }
  event_text& num(std::string_view text) {
    vek::json::append_number(m_out, text.data(), text.size());
    return *this;
  }
  event_text& integer(long long value) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    m_out.append(digits, r.ptr);
    return *this;
  }
  // "0x" and at least two lower-case hex digits, as "0x%02x".
  event_text& hex2(unsigned value) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, value, 16);
    m_out += "0x";
    if (r.ptr - digits < 2) m_out += '0';
    m_out.append(digits, r.ptr);
    return *this;
  }
  // Six decimals, as "%.6f" (the C locale's, which to_chars is).
  event_text& fixed6(double value) {
    char digits[352];  // the longest double in fixed notation, with six decimals
    const auto r = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
    m_out.append(digits, r.ptr);
    return *this;
  }

 private:
  std::string& m_out;
};

// The value of the text as a decimal number ([+-]digits[.digits]), as
// number() writes it; 0 when it is none.
inline double decimal_value(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t intDigits = i - digits;
  std::size_t fracDigits = 0;
  if (i < text.size() && text[i] == '.') {
    const std::size_t from = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    fracDigits = i - from;
  }
  if (i != text.size() || (intDigits == 0 && fracDigits == 0)) return 0.0;
  // from_chars takes no '+' and no number that begins with '.': the sign
  // is applied here, and ".5" reads as "0.5" would.
  const bool negative = text[0] == '-';
  std::string_view unsigned_text = text.substr(digits);
  double value = 0.0;
  if (intDigits == 0) {
    std::string padded = "0";
    padded.append(unsigned_text.data(), unsigned_text.size());
    std::from_chars(padded.data(), padded.data() + padded.size(), value);
  } else {
    // Hundreds of digits: out of range, and the value stays 0 (no JSON
    // number could carry it anyway).
    std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  }
  return negative ? -value : value;
}

}  // namespace report
}  // namespace device
}  // namespace vek
