#pragma once
// vek::gateway::JsonLine: one JSON object built member by member, for the
// gateway's output lines. Strings are escaped here, so whatever a device or
// a user typed cannot break the line; a member given as raw JSON is the
// caller's to have checked.
//
// Ownership: a plain value. Thread safety: none; one thread builds a line.

#include <string>

namespace vek {
namespace gateway {

// The characters for between the quotes of a JSON string: quote, backslash
// and control characters escaped; valid UTF-8 passes unchanged, and a byte
// that is no part of a valid UTF-8 sequence is written as \u00XX, its
// Latin-1 code point (the library's rule for device text), so every line is
// valid UTF-8 JSON.
std::string json_escape(const std::string& text);

// The string member `key` at the top of a flat JSON object (an event text
// of the library), unescaped; false when there is none. \u0080 to \u00ff
// give back the device's single bytes, so a device id in a legacy encoding
// is found as the library knows it.
bool json_string_member(const std::string& object, const char* key, std::string& value);

class JsonLine {
 public:
  JsonLine& text(const char* key, const std::string& value);
  JsonLine& number(const char* key, long long value);
  JsonLine& boolean(const char* key, bool value);
  JsonLine& null(const char* key);
  // `json` must be one complete JSON value.
  JsonLine& raw(const char* key, const std::string& json);
  // Appends the members of `other` after the own ones.
  JsonLine& members(const JsonLine& other);

  bool empty() const { return m_body.empty(); }
  // The object: "{" members "}", no line feed.
  std::string str() const { return "{" + m_body + "}"; }

 private:
  void key(const char* name);
  std::string m_body;  // the members, comma-separated
};

}  // namespace gateway
}  // namespace vek
