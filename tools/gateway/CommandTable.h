#pragma once
// The gateway's command language: one command per line, words separated by
// blanks, the first word naming the command. The table of commands belongs
// to the caller (Gateway); this part splits the input into lines and words,
// finds the command, checks the number of arguments, parses the argument
// kinds and turns the outcome into the members of a result line. Nothing
// here knows the library, so the rules are tested on their own.
//
// Thread safety: stateless functions; a LineSplitter belongs to one thread.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "JsonLine.h"

namespace vek {
namespace gateway {

using Words = std::vector<std::string>;

// Words of a line, split at blanks and tabs.
Words split_words(const std::string& line);

// A word of user input as an error text quotes it: escaped by the JSON
// writer later, and cut to a readable length here.
std::string quote_word(const std::string& word);

// Argument parsers: true with the value, or false with `error` saying what
// is wrong with the word.
bool parse_on_off(const std::string& word, bool& on, std::string& error);
// 1 to 64 printable ASCII characters.
bool parse_device_id(const std::string& word, std::string& error);
// A decimal number from 1 to 65535.
bool parse_port(const std::string& word, int& port, std::string& error);
// A decimal signed 64-bit number.
bool parse_int64(const std::string& word, long long& value, std::string& error);
// A dotted IPv4 address ("192.168.1.10").
bool parse_ipv4(const std::string& word, std::string& error);
// A channel number, counted from 1 as the C interface does, up to kMaxChannel.
constexpr int kMaxChannel = 64;
bool parse_channel(const std::string& word, int& channel, std::string& error);
// A stream type: 0 (main), 1 (sub) or 2.
bool parse_stream_type(const std::string& word, int& type, std::string& error);
// A device time for a search, "YYMMDD-HHMMSS" or "YYMMDDHHMMSS": `text`
// gets it as the device reads it, "YYMMDD HHMMSS".
bool parse_device_time(const std::string& word, std::string& text, std::string& error);
// A recorded file's name to replay: 1 to 127 bytes, no control character,
// ',' or '#' (they would end a field of the command).
bool parse_replay_file(const std::string& word, std::string& error);
// A decimal number within [min, max].
bool parse_int_in(const std::string& word, int min, int max, int& value, std::string& error);
// Pairs of hex digits (either case) -> bytes; "" is no bytes.
bool parse_hex_bytes(const std::string& word, std::vector<unsigned char>& bytes, std::string& error);

// What one command did.
struct Outcome {
  bool called = false;  // a library function ran and `ret` is its result
  int ret = 0;
  std::string error;    // set: refused before any call (nothing changed), or the call failed
  JsonLine fields;      // further members of the result line
  bool quit = false;    // the command asks the program to stop
  bool deferred = false;  // the command writes its own line later (a call that waits)
};

struct Command {
  const char* name;
  const char* args;     // e.g. "on|off [ID]": for help and for argument-count errors
  const char* summary;  // one line for help
  int minArgs;
  int maxArgs;
  // Parses the arguments (their number is already checked) and runs. For a
  // bad argument it sets out.error and changes nothing.
  std::function<void(const Words& args, Outcome& out)> run;
};

// The result of one input line.
struct LineResult {
  bool answered = false;  // false for a blank line or a comment ("# ..."): no result line
  bool quit = false;
  JsonLine members;  // "cmd", "ok", then "ret", "error" and the command's own fields
};

// `tooLong`: the line was cut (LineSplitter) and is refused unrun.
LineResult run_command_line(const std::vector<Command>& table, const std::string& line, bool tooLong = false);

// The command list for help: one line per command, "  NAME ARGS  summary".
std::string command_help(const std::vector<Command>& table);

// Cuts a byte stream into lines (LF, with a CR before it dropped). A line
// longer than the limit is delivered once, cut, with `tooLong` set, and the
// rest of it is skipped.
class LineSplitter {
 public:
  using Sink = std::function<void(const std::string& line, bool tooLong)>;
  explicit LineSplitter(std::size_t maxLine = 4096) : m_maxLine(maxLine) {}
  void feed(const char* data, std::size_t len, const Sink& sink);
  // At end of input: delivers a last line that had no line feed.
  void finish(const Sink& sink);

 private:
  void deliver(const Sink& sink);
  const std::size_t m_maxLine;
  std::string m_line;
  bool m_tooLong = false;
};

}  // namespace gateway
}  // namespace vek
