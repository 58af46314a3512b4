#include "CommandTable.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "devlink/vek_errors.h"

namespace vek {
namespace gateway {

namespace {

// The message in parse_device_id spells this limit out as 64, so the two change together.
constexpr std::size_t kMaxIdLength = 64;
// Also cuts an unknown command's name in the reply's cmd member, so a long word cannot swell the
// answer.
constexpr std::size_t kQuoteLength = 40;

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

// An empty word succeeds with no bytes. When a later pair is bad, bytes keeps the pairs before it,
// so callers must look at the result first.
bool parse_hex_bytes(const std::string& word, std::vector<unsigned char>& bytes, std::string& error) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  bytes.clear();
  if (word.size() % 2 != 0) {
    error = quote_word(word) + " is not pairs of hex digits";
    return false;
  }
  for (std::size_t i = 0; i < word.size(); i += 2) {
    const int high = digit(word[i]);
    const int low = digit(word[i + 1]);
    if (high < 0 || low < 0) {
      error = quote_word(word) + " is not pairs of hex digits";
      return false;
    }
    // "1F" gives 1 * 16 + 15 = 31.
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return true;
}

// Runs of blanks and tabs count as one separator, so no word is ever empty; run_command_line
// relies on that when it reads words[0][0].
Words split_words(const std::string& line) {
  Words words;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t begin = line.find_first_not_of(" \t", pos);
    if (begin == std::string::npos) break;
    const std::size_t end = line.find_first_of(" \t", begin);
    words.push_back(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    pos = end;
  }
  return words;
}

std::string quote_word(const std::string& word) {
  if (word.size() <= kQuoteLength) return "\"" + word + "\"";
  return "\"" + word.substr(0, kQuoteLength) + "...\"";
}

bool parse_on_off(const std::string& word, bool& on, std::string& error) {
  if (word == "on" || word == "off") {
    on = word == "on";
    return true;
  }
  error = quote_word(word) + " is neither on nor off";
  return false;
}

bool parse_device_id(const std::string& word, std::string& error) {
  if (word.empty() || word.size() > kMaxIdLength) {
    error = "a device id has 1 to 64 characters, not " + std::to_string(word.size());
    return false;
  }
  for (const char ch : word) {
    // Unsigned, so that bytes from 0x80 up fail the upper bound instead of comparing as negative.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) {
      error = "the device id " + quote_word(word) + " holds a character that is not printable ASCII";
      return false;
    }
  }
  return true;
}

bool parse_port(const std::string& word, int& port, std::string& error) {
  // The length test comes before atoi and keeps its argument at 99999 or less, which fits an int.
  // Leading zeros pass: "00080" is port 80.
  if (!all_digits(word) || word.size() > 5 || std::atoi(word.c_str()) < 1 || std::atoi(word.c_str()) > 65535) {
    error = quote_word(word) + " is not a port from 1 to 65535";
    return false;
  }
  port = std::atoi(word.c_str());
  return true;
}

bool parse_int64(const std::string& word, long long& value, std::string& error) {
  const std::size_t digits = !word.empty() && (word[0] == '-' || word[0] == '+') ? 1 : 0;
  if (!all_digits(word.substr(digits))) {
    error = quote_word(word) + " is not a decimal number";
    return false;
  }
  // strtoll sets errno only on failure, so an older ERANGE would otherwise reject a good number.
  errno = 0;
  const long long v = std::strtoll(word.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    error = quote_word(word) + " does not fit in 64 bits";
    return false;
  }
  value = v;
  return true;
}

// Only checks the word; the parsed address is dropped.
bool parse_ipv4(const std::string& word, std::string& error) {
  in_addr a{};
  if (inet_pton(AF_INET, word.c_str(), &a) != 1) {
    error = quote_word(word) + " is not an IPv4 address like 192.168.1.10";
    return false;
  }
  return true;
}

bool parse_int_in(const std::string& word, int min, int max, int& value, std::string& error) {
  const std::size_t sign = !word.empty() && word[0] == '-' ? 1 : 0;
  const std::string digits = word.substr(sign);
  // Anything but an optional minus and one to nine digits becomes min - 1, which the range test
  // below refuses. Unlike parse_int64, a leading plus is refused.
  const long v = all_digits(digits) && digits.size() <= 9 ? std::strtol(word.c_str(), nullptr, 10) : min - 1L;
  if (v < min || v > max) {
    error = quote_word(word) + " is not a number from " + std::to_string(min) + " to " + std::to_string(max);
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

bool parse_channel(const std::string& word, int& channel, std::string& error) {
  // Two digits at most, so a kMaxChannel above 99 would need this length test changed too.
  if (!all_digits(word) || word.size() > 2 || std::atoi(word.c_str()) < 1 || std::atoi(word.c_str()) > kMaxChannel) {
    error = quote_word(word) + " is not a channel from 1 to " + std::to_string(kMaxChannel);
    return false;
  }
  channel = std::atoi(word.c_str());
  return true;
}

bool parse_stream_type(const std::string& word, int& type, std::string& error) {
  if (word.size() != 1 || word[0] < '0' || word[0] > '2') {
    error = quote_word(word) + " is not a stream type (0 main, 1 sub, 2)";
    return false;
  }
  type = word[0] - '0';
  return true;
}

// Takes YYMMDD-HHMMSS or the same twelve digits without the dash; both "240131-235959" and
// "240131235959" give "240131 235959".
bool parse_device_time(const std::string& word, std::string& text, std::string& error) {
  const bool dashed = word.size() == 13 && word[6] == '-';
  const std::string d = dashed ? word.substr(0, 6) + word.substr(7) : word;
  auto two = [&](std::size_t at) { return (d[at] - '0') * 10 + (d[at + 1] - '0'); };
  // The length and digit tests must stay first: two() indexes d without a check and needs twelve
  // digits there.
  if ((!dashed && word.size() != 12) || !all_digits(d) || two(2) < 1 || two(2) > 12 || two(4) < 1 || two(4) > 31 ||
      two(6) > 23 || two(8) > 59 || two(10) > 59) {
    error = quote_word(word) + " is not a time YYMMDD-HHMMSS";
    return false;
  }
  text = d.substr(0, 6) + " " + d.substr(6);
  return true;
}

bool parse_replay_file(const std::string& word, std::string& error) {
  constexpr std::size_t kMaxFileName = 127;
  if (word.empty() || word.size() > kMaxFileName) {
    error = "a file name has 1 to 127 bytes, not " + std::to_string(word.size());
    return false;
  }
  for (const char ch : word) {
    // The cast lets bytes from 0x80 up through, so UTF-8 names pass. In a device's text packets
    // ',' separates the sections and '#' ends the body.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == ',' || ch == '#') {
      error = "the file name " + quote_word(word) + " holds a control character, ',' or '#'";
      return false;
    }
  }
  return true;
}

const char* role_name(Role role) {
  switch (role) {
    case Role::Viewer: return "viewer";
    case Role::Operator: return "operator";
    case Role::Local: return "local";
  }
  return "viewer";
}

bool parse_role(const std::string& word, Role& role) {
  if (word == "viewer" || word == "operator") {
    role = word == "viewer" ? Role::Viewer : Role::Operator;
    return true;
  }
  return false;
}

int result_status(const Outcome& out) {
  if (out.error.empty()) return 200;
  if (!out.called) return out.refusal != 0 ? out.refusal : 400;
  switch (out.ret) {
    case ERR_NOT_FOUND: return 404;
    case ERR_NOT_INITED: return 503;
    case ERR_NO_ANSWER: return 504;
    case ERR_INVALID_PARAM:
    case ERR_PARAM_TOO_LONG: return 400;
    default: return 502;
  }
}

namespace {

const char* origin_name(Origin origin) {
  switch (origin) {
    case Origin::Stdin: return "standard input";
    case Origin::Mqtt: return "MQTT";
    case Origin::Http: return "HTTP";
  }
  return "?";
}

LineResult run_words(const std::vector<Command>& table, const Words& words, const Caller& caller,
                     const FileResolver& files) {
  LineResult r;
  r.answered = true;
  const Command* command = nullptr;
  for (const Command& c : table)
    if (words[0] == c.name) command = &c;
  Outcome out;
  Words args(words.begin() + 1, words.end());
  if (command == nullptr) {
    out.error = "unknown command " + quote_word(words[0]) + " (help lists the commands)";
    out.refusal = kRefusedNotFound;
  } else if (static_cast<int>(args.size()) < command->minArgs ||
             static_cast<int>(args.size()) > command->maxArgs) {
    out.error = std::string("expected: ") + command->name + (command->args[0] != '\0' ? " " : "") + command->args;
  } else if (caller.role < command->role) {
    out.error = command->role == Role::Local
                    ? quote_word(command->name) + " is not taken over " + origin_name(caller.origin)
                    : quote_word(command->name) + " needs the role " + role_name(command->role) + ", not " +
                          role_name(caller.role);
    out.refusal = kRefusedForbidden;
  } else if (command->fileArg >= 0 && command->fileArg < static_cast<int>(args.size()) && files &&
             !files(args[static_cast<std::size_t>(command->fileArg)], caller,
                    args[static_cast<std::size_t>(command->fileArg)], out.error)) {
    out.refusal = kRefusedForbidden;
  } else {
    command->run(args, out);
  }

  r.quit = out.quit;
  if (out.deferred) {
    r.answered = false;
    r.deferred = true;
    return r;
  }
  r.ok = out.error.empty();
  r.status = result_status(out);
  r.members.text("cmd", command != nullptr ? std::string(command->name) : words[0].substr(0, kQuoteLength));
  r.members.boolean("ok", out.error.empty());
  if (out.called) r.members.number("ret", out.ret);
  if (!out.error.empty()) r.members.text("error", out.error);
  r.members.members(out.fields);
  return r;
}

}  // namespace

LineResult run_command_words(const std::vector<Command>& table, const Words& words, const Caller& caller,
                             const FileResolver& files) {
  if (words.empty()) {
    LineResult r;
    r.answered = true;
    r.status = 400;
    r.members.text("cmd", "").boolean("ok", false).text("error", "no command");
    return r;
  }
  return run_words(table, words, caller, files);
}

LineResult run_command_line(const std::vector<Command>& table, const std::string& line, bool tooLong) {
  LineResult r;
  const Words words = split_words(line);
  if (tooLong) {
    r.answered = true;
    r.status = 400;
    r.members.text("cmd", words.empty() ? std::string() : words[0].substr(0, kQuoteLength));
    r.members.boolean("ok", false).text("error", "the line is too long; it was ignored");
    return r;
  }
  if (words.empty() || words[0][0] == '#') return r;
  return run_words(table, words, Caller(), FileResolver());
}

std::string command_help(const std::vector<Command>& table) {
  std::size_t width = 0;
  std::vector<std::string> heads;
  for (const Command& c : table) {
    heads.push_back(std::string(c.name) + (c.args[0] != '\0' ? " " : "") + c.args);
    width = std::max(width, heads.back().size());
  }
  std::string text;
  // Pads each head to the longest plus two: with a longest head of 10, "quit" gets 8 spaces.
  for (std::size_t i = 0; i < table.size(); ++i)
    text += "  " + heads[i] + std::string(width + 2 - heads[i].size(), ' ') + table[i].summary + "\n";
  return text;
}

// A line may span several calls, as m_line and m_tooLong persist between them. Past m_maxLine
// bytes the rest is dropped up to the newline, so memory stays bounded. A '\r' counts towards the
// limit.
void LineSplitter::feed(const char* data, std::size_t len, const Sink& sink) {
  for (std::size_t i = 0; i < len; ++i) {
    if (data[i] == '\n') {
      deliver(sink);
    } else if (m_line.size() < m_maxLine) {
      m_line += data[i];
    } else {
      m_tooLong = true;
    }
  }
}

// Delivers a last line that had no newline; call it once the input has ended. With nothing pending
// the sink is not called, whereas feed does deliver empty lines.
void LineSplitter::finish(const Sink& sink) {
  if (!m_line.empty() || m_tooLong) deliver(sink);
}

void LineSplitter::deliver(const Sink& sink) {
  // In an overlong line the last kept byte is not the line's end, so a '\r' there is left alone.
  if (!m_line.empty() && m_line.back() == '\r' && !m_tooLong) m_line.pop_back();
  sink(m_line, m_tooLong);
  m_line.clear();
  m_tooLong = false;
}

}  // namespace gateway
}  // namespace vek
