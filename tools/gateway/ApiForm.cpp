#include "ApiForm.h"

#include <nlohmann/json.hpp>

namespace vek {
namespace gateway {

namespace {

constexpr std::size_t kMaxWord = 256;

struct Slot {
  std::string name;
  bool optional = false;
  bool list = false;
};

std::vector<Slot> slots_of(const char* form) {
  std::vector<Slot> out;
  for (std::string w : split_words(form != nullptr ? form : "")) {
    Slot s;
    if (w.size() > 2 && w.front() == '[' && w.back() == ']') {
      s.optional = true;
      w = w.substr(1, w.size() - 2);
    }
    if (w.size() > 3 && w.compare(w.size() - 3, 3, "...") == 0) {
      s.list = true;
      w.resize(w.size() - 3);
    }
    s.name = w;
    out.push_back(s);
  }
  return out;
}

// One field value as one word.
bool word_of(const std::string& field, const nlohmann::json& v, std::string& word, std::string& error) {
  if (v.is_boolean()) {
    word = v.get<bool>() ? "on" : "off";
  } else if (v.is_number_integer()) {
    word = v.dump();
  } else if (v.is_string()) {
    word = v.get<std::string>();
    if (word.empty() || word.size() > kMaxWord) {
      error = "the field " + field + " holds 1 to 256 characters";
      return false;
    }
    for (const char ch : word) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c == 0x7f) {
        error = "the field " + field + " holds a blank or a control character";
        return false;
      }
    }
  } else {
    error = "the field " + field + " is not a text, a whole number or a boolean";
    return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_query_part(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int h = hex_digit(in[i + 1]);
      const int l = hex_digit(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> form_fields(const char* form) {
  std::vector<std::string> out;
  for (const Slot& s : slots_of(form))
    if (s.name != "ID") out.push_back(s.name);
  return out;
}

bool form_words(const Command& command, const std::string& deviceId, const std::string& body, Words& words,
                std::string& error) {
  words.assign(1, command.name);
  nlohmann::json fields = nlohmann::json::object();
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string::npos) {
    fields = nlohmann::json::parse(body, nullptr, false);
    if (fields.is_discarded() || !fields.is_object()) {
      error = "the body is no JSON object";
      return false;
    }
  }
  const std::vector<Slot> slots = slots_of(command.form);
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    bool known = false;
    for (const Slot& s : slots) known = known || (s.name == it.key() && s.name != "ID");
    if (!known) {
      std::string names;
      for (const std::string& f : form_fields(command.form)) names += (names.empty() ? "" : ", ") + f;
      error = "unknown field \"" + it.key().substr(0, 40) + "\" (" + command.name + " takes " +
              (names.empty() ? std::string("none") : names) + ")";
      return false;
    }
  }
  bool skipped = false;  // an optional field left out: none after it may follow
  for (const Slot& s : slots) {
    if (s.name == "ID") {
      words.push_back(deviceId);
      continue;
    }
    const auto it = fields.find(s.name);
    if (it == fields.end()) {
      if (!s.optional) {
        error = "the field " + s.name + " is missing";
        return false;
      }
      skipped = true;
      continue;
    }
    if (skipped) {
      error = "the field " + s.name + " needs the optional fields before it";
      return false;
    }
    if (s.list) {
      if (!it->is_array()) {
        error = "the field " + s.name + " is a list";
        return false;
      }
      for (const nlohmann::json& v : *it) {
        std::string w;
        if (!word_of(s.name, v, w, error)) return false;
        words.push_back(w);
      }
      continue;
    }
    std::string w;
    if (!word_of(s.name, *it, w, error)) return false;
    words.push_back(w);
  }
  return true;
}

bool query_words(const std::string& query, const std::vector<std::string>& allowed, Words& words,
                 std::string& error) {
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    std::string key;
    std::string value;
    if (!decode_query_part(part.substr(0, eq), key) ||
        !decode_query_part(eq == std::string::npos ? std::string() : part.substr(eq + 1), value)) {
      error = "the query does not decode";
      return false;
    }
    bool ok = false;
    for (const std::string& a : allowed) ok = ok || a == key;
    if (!ok) {
      error = "unknown query parameter \"" + key.substr(0, 40) + "\"";
      return false;
    }
    for (const char ch : value) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c == 0x7f) {
        error = "the parameter " + key + " holds a blank or a control character";
        return false;
      }
    }
    words.push_back(key + "=" + value);
  }
  return true;
}

}  // namespace gateway
}  // namespace vek
