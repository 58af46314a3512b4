/*
 * Both functions work on a given length, not on a terminating zero, and return a new string:
 * escape converts byte by byte, while number first marks the integer and fraction digits and
 * copies them only once the whole text has matched.
 */
#include "api/json_text.h"

namespace vek {
namespace json {

std::string escape(const char* text, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len + 8);
  for (size_t i = 0; i < len; ++i) {
    // Without the cast, a signed char such as 0xC3 would be negative, fall under 0x20 and be
    // escaped as a control character.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string number(const char* text, size_t len) {
  size_t i = 0;
  bool negative = false;
  if (i < len && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t intBegin = i;
  while (i < len && text[i] >= '0' && text[i] <= '9') ++i;
  const size_t intEnd = i;
  size_t fracBegin = i, fracEnd = i;
  if (i < len && text[i] == '.') {
    fracBegin = ++i;
    while (i < len && text[i] >= '0' && text[i] <= '9') ++i;
    fracEnd = i;
  }
  // Leftover text or no digit gives "0", as for "5x" or "-"; ".5" passes and becomes "0.5".
  if (i != len || (intEnd == intBegin && fracEnd == fracBegin)) return "0";

  // Stops at the last integer digit, so "000" keeps one zero.
  size_t firstDigit = intBegin;
  while (firstDigit + 1 < intEnd && text[firstDigit] == '0') ++firstDigit;
  std::string out;
  if (negative) out += '-';
  if (intEnd == intBegin) {
    out += '0';
  } else {
    out.append(text + firstDigit, intEnd - firstDigit);
  }
  if (fracEnd > fracBegin) {
    out += '.';
    out.append(text + fracBegin, fracEnd - fracBegin);
  }
  return out;
}

}  // namespace json
}  // namespace vek
