#include "JsonLine.h"

#include <cstdio>

namespace vek {
namespace gateway {

namespace {

// Length of the valid UTF-8 sequence at `s` (RFC 3629), 0 when none starts there.
std::size_t utf8_length(const unsigned char* s, std::size_t n) {
  const unsigned c = s[0];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (len == 0 || n < len || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((s[k] & 0xC0) != 0x80) return 0;
  return len;
}

}  // namespace

std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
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
    // Control characters, and bytes that start no UTF-8 sequence (as their
    // Latin-1 code point, the library's rule), as \u00XX.
    const std::size_t n = c < 0x20 ? 0 : utf8_length(bytes + i, text.size() - i);
    if (n == 0) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(c));
      out += u;
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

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
        // Only what the library escapes: control characters, and bytes
        // that are no UTF-8 as their Latin-1 code point, given back as the
        // device's byte.
        unsigned v = 0;
        if (i + 4 >= object.size() || std::sscanf(object.c_str() + i + 1, "%4x", &v) != 1 || v > 0xff) return false;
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
