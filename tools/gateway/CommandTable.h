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
  // What kind of refusal (for an HTTP status): 0 for a bad argument, or
  // kRefusedNotFound (no such handle or device), kRefusedConflict (the
  // gateway is not set up for it), kRefusedForbidden (not for this caller).
  int refusal = 0;
};
constexpr int kRefusedNotFound = 404;
constexpr int kRefusedConflict = 409;
constexpr int kRefusedForbidden = 403;

// Who may run a command. The sources of commands each have one: standard
// input is the gateway's own operator (Local); MQTT publishers are
// operators; an HTTP client has the role of its login (HttpApi.h).
enum class Role { Viewer = 0, Operator = 1, Local = 2 };
const char* role_name(Role role);
bool parse_role(const std::string& word, Role& role);

// Where a command came from.
enum class Origin { Stdin, Mqtt, Http };

struct Caller {
  Origin origin = Origin::Stdin;
  Role role = Role::Local;
  std::string user;  // an HTTP login's name; empty otherwise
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
  // The least role that may run it: reading the gateway's state and
  // watching are a viewer's; anything that changes a device or the gateway
  // an operator's; starting and stopping the library the local operator's.
  Role role = Role::Operator;
  // The argument (0-based) that names a local file, or -1: it is resolved
  // under the files directory before the command runs (FilesDir.h).
  int fileArg = -1;
  // The command's words as named fields, for the HTTP API: "ID" is the
  // device of the path, "name" a field, "[name]" an optional one and
  // "[name...]" an array of words; "" no words; null: not offered over HTTP.
  const char* form = nullptr;
  // Long work (upgrade, download) that the HTTP API follows as a job.
  bool job = false;
};


// The result of one input line.
struct LineResult {
  bool answered = false;  // false for a blank line or a comment ("# ..."): no result line
  bool quit = false;
  bool deferred = false;  // the command's line comes later, from the call that waits
  JsonLine members;  // "cmd", "ok", then "ret", "error" and the command's own fields
  bool ok = false;
  // 200, or what an HTTP client is told (result_status()).
  int status = 200;
};

// The HTTP status of a command's outcome: 200 when it succeeded; for a
// refusal its kind (400 a bad argument); for a failed call by the library's
// result code (404 no such device, 503 not initialised, 504 no answer, 502
// otherwise).
int result_status(const Outcome& out);

// Resolves a command's local file argument for a caller: true with the
// path to use, or false with the reason it is refused.
using FileResolver = std::function<bool(const std::string& word, const Caller& caller, std::string& path,
                                        std::string& error)>;

// Runs `words` (the command's name first) for `caller`: the argument count,
// the caller's role and a file argument (through `files`, when given) are
// checked before the command runs. `name` gets the command's name (or the
// word as typed, cut); the result members are those of run_command_line().
LineResult run_command_words(const std::vector<Command>& table, const Words& words, const Caller& caller,
                             const FileResolver& files);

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
