#pragma once
// Device text on its way into a JSON event. Every event template fills its
// quoted places with json::escape and its unquoted places with json::number,
// so an event is valid UTF-8 JSON whatever a device sends.

#include <cstddef>
#include <string>

namespace vek {
namespace json {

// Text for between the quotes of a JSON string: quote, backslash and control
// characters escaped (RFC 8259); valid UTF-8 passes unchanged. A byte that is
// no part of a valid UTF-8 sequence (RFC 3629: shortest form, no surrogates,
// up to U+10FFFF) is written as \u00XX, its Latin-1 code point, so a host
// that reads \u0080 to \u00ff back as single bytes recovers the device's
// bytes exactly (a legacy encoding, say).
std::string escape(const char* text, size_t len);
inline std::string escape(const std::string& text) { return escape(text.data(), text.size()); }
// The same, appended to `out` (an event built piece by piece, no temporary).
void append_escaped(std::string& out, const char* text, size_t len);

// Length of the valid UTF-8 sequence that starts `text` (1 to 4), or 0 when
// its first byte starts none within `len` bytes.
size_t utf8_sequence(const unsigned char* text, size_t len);

// Text for a place the template writes unquoted: the JSON number the text
// reads as when it is a decimal number ([+-]digits[.digits], leading zeros
// and a plus sign dropped, so "05" gives 5 and "-07.50" gives -7.50), else 0.
std::string number(const char* text, size_t len);
inline std::string number(const std::string& text) { return number(text.data(), text.size()); }
// The same, appended to `out`.
void append_number(std::string& out, const char* text, size_t len);

}  // namespace json
}  // namespace vek
