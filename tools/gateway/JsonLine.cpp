/*
 * Builds and reads the small pieces of JSON the gateway handles as text, without a JSON parser.
 * JsonLine keeps its members as one comma-separated string; each adder goes through key(), which
 * places the comma, and then appends the value. json_escape makes names and strings fit between
 * quotes, and json_string_member goes the other way for one string member of a flat object.
 */
#include "JsonLine.h"

#include <cstdio>

namespace vek {
namespace gateway {

std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    // Without the cast, a byte from 0x80 up is negative where char is signed and would pass the
    // test for control characters below.
    const unsigned char c = static_cast<unsigned char>(ch);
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
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c));
          out += u;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Value is set only once the closing quote is found, so a text cut off inside the string gives
// false and leaves value alone.
bool json_string_member(const std::string& object, const char* key, std::string& value) {
  // Quotes inside string values are escaped, so "key":" is found only as a
  // member name (no blanks: the library writes none there).
  const std::string pattern = std::string("\"") + key + "\":\"";
  const std::size_t at = object.find(pattern);
  if (at == std::string::npos) return false;
  std::string out;
  for (std::size_t i = at + pattern.size(); i < object.size(); ++i) {
    const char c = object[i];
    if (c == '"') {
      value = out;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == object.size()) return false;
    switch (object[i]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Only what the library escapes: control characters and ASCII.
        unsigned v = 0;
        // Here i stands on the 'u', so the last of the four digits is at i + 4 and must lie inside
        // the text.
        if (i + 4 >= object.size() || std::sscanf(object.c_str() + i + 1, "%4x", &v) != 1 || v > 0x7f) return false;
        out += static_cast<char>(v);
        i += 4;
        break;
      }
      default: out += object[i];  // '"', '\\', '/'
    }
  }
  return false;
}

void JsonLine::key(const char* name) {
  if (!m_body.empty()) m_body += ',';
  m_body += '"';
  m_body += json_escape(name);
  m_body += "\":";
}

JsonLine& JsonLine::text(const char* name, const std::string& value) {
  key(name);
  m_body += '"';
  m_body += json_escape(value);
  m_body += '"';
  return *this;
}

JsonLine& JsonLine::number(const char* name, long long value) {
  key(name);
  m_body += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::boolean(const char* name, bool value) {
  key(name);
  m_body += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::null(const char* name) {
  key(name);
  m_body += "null";
  return *this;
}

JsonLine& JsonLine::raw(const char* name, const std::string& json) {
  key(name);
  m_body += json;
  return *this;
}

JsonLine& JsonLine::members(const JsonLine& other) {
  // Without this return, an empty other would leave a trailing comma after the own members.
  if (other.m_body.empty()) return *this;
  if (!m_body.empty()) m_body += ',';
  m_body += other.m_body;
  return *this;
}

}  // namespace gateway
}  // namespace vek
