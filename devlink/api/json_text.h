#pragma once
// Device text on its way into a JSON event. Every event template fills its
// quoted places with json::escape and its unquoted places with json::number,
// so an event is valid JSON whatever a device sends.

#include <cstddef>
#include <string>

namespace vek {
namespace json {

// Text for between the quotes of a JSON string: quote, backslash and control
// characters escaped (RFC 8259); bytes from 0x80 up pass unchanged, since
// devices send UTF-8 or a legacy encoding that the host decodes.
std::string escape(const char* text, size_t len);
inline std::string escape(const std::string& text) { return escape(text.data(), text.size()); }

// Text for a place the template writes unquoted: the JSON number the text
// reads as when it is a decimal number ([+-]digits[.digits], leading zeros
// and a plus sign dropped, so "05" gives 5 and "-07.50" gives -7.50), else 0.
std::string number(const char* text, size_t len);
inline std::string number(const std::string& text) { return number(text.data(), text.size()); }

}  // namespace json
}  // namespace vek
