/*
 * Turns raw device bytes into text fit for a JSON event, either between quotes or as a bare
 * number. The two string-returning functions wrap the appending ones, which add to the caller's
 * string and leave its earlier content alone. The escaper relies on the UTF-8 check to tell how
 * many bytes it may copy unchanged. Bad input yields escapes or 0, not an error.
 */
#include "codec/json_text.h"

namespace vek {
namespace json {

size_t utf8_sequence(const unsigned char* s, size_t len) {
  if (len == 0) return 0;
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // shortest form
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // shortest form
    if (c == 0xF4) hi = 0x8F;  // up to U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF
  }
  // The length test must come first: s[1] may lie past the end when a sequence is cut off.
  if (len < need || s[1] < lo || s[1] > hi) return 0;
  for (size_t k = 2; k < need; ++k)
    if ((s[k] & 0xC0) != 0x80) return 0;
  return need;
}

std::string escape(const char* text, size_t len) {
  std::string out;
  out.reserve(len + 8);
  append_escaped(out, text, len);
  return out;
}

void append_escaped(std::string& out, const char* text, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  // Unsigned, since a byte from 0x80 up may be negative as plain char and would then pass for a
  // control character.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len;) {
    const unsigned char c = bytes[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    // A control character, or a byte that starts no UTF-8 sequence (then
    // as its Latin-1 code point).
    const size_t n = c < 0x20 ? 0 : utf8_sequence(bytes + i, len - i);
    if (n == 0) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      ++i;
      continue;
    }
    out.append(text + i, n);
    i += n;
  }
}

std::string number(const char* text, size_t len) {
  std::string out;
  append_number(out, text, len);
  return out;
}

void append_number(std::string& out, const char* text, size_t len) {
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
  // Leftover characters or a lack of digits give 0, as for "1e5" and "-", while "5." and ".5"
  // pass.
  if (i != len || (intEnd == intBegin && fracEnd == fracBegin)) {
    out += '0';
    return;
  }

  // Stops at the last integer digit, so "000" keeps one 0.
  size_t firstDigit = intBegin;
  while (firstDigit + 1 < intEnd && text[firstDigit] == '0') ++firstDigit;
  if (negative) out += '-';
  // JSON needs a digit before the point: ".5" becomes 0.5.
  if (intEnd == intBegin) {
    out += '0';
  } else {
    out.append(text + firstDigit, intEnd - firstDigit);
  }
  if (fracEnd > fracBegin) {
    out += '.';
    out.append(text + fracBegin, fracEnd - fracBegin);
  }
}

}  // namespace json
}  // namespace vek
