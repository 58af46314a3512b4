#pragma once
// Test helper: parses an event text with a strict JSON parser. Bytes from
// 0x80 up are device text passed through unchanged (UTF-8 or a legacy
// encoding); they are never structural, so they are mapped to a letter first
// to keep the parser's UTF-8 check out of the verdict.

#include <string>

#include <nlohmann/json.hpp>

namespace vek {
namespace testsupport {

inline nlohmann::json parse_event(const std::string& text) {
  std::string mapped = text;
  for (char& c : mapped)
    if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
  return nlohmann::json::parse(mapped);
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

}  // namespace testsupport
}  // namespace vek
