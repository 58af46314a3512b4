#pragma once
// Test helpers: parse an event text, or every line a gateway wrote, with a
// strict JSON parser. Bytes from 0x80 up are device text passed through
// unchanged (UTF-8 or a legacy encoding); they are never structural, so they
// are mapped to a letter first to keep the parser's UTF-8 check out of the
// verdict.

#include <cstdio>
#include <string>
#include <vector>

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
