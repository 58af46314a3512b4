#pragma once
// Test helpers: parse an event text, or every line a gateway wrote, with a
// strict JSON parser, which also refuses text that is not valid UTF-8; and
// device bytes as a host reads them back out of an event.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vek {
namespace testsupport {

inline nlohmann::json parse_event(const std::string& text) { return nlohmann::json::parse(text); }

// Device bytes as a JSON parser reads them out of an event: valid UTF-8 as
// it is, every other byte as the character of its Latin-1 code point
// (U+0080 to U+00FF, two bytes in UTF-8).
inline std::string device_text(const std::string& bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t len = 0;
    const unsigned c = s[i];
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    bool ok = len > 0 && i + len <= n && (len == 1 || (s[i + 1] >= lo && s[i + 1] <= hi));
    for (std::size_t k = 2; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return out;
}

// True when the text parses; `why` gets the parser's message otherwise.
inline bool is_valid_json(const std::string& text, std::string* why = nullptr) {
  try {
    parse_event(text);
    return true;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
}

// Every line of a file written by an EventWriter, parsed, from its start;
// a line is read whole whatever its length.
inline std::vector<nlohmann::json> json_lines_of(std::FILE* file) {
  std::vector<nlohmann::json> out;
  std::rewind(file);
  std::string line;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back(parse_event(line));
    line.clear();
  }
  if (!line.empty()) out.push_back(parse_event(line));
  return out;
}

}  // namespace testsupport
}  // namespace vek
