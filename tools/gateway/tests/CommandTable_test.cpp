// The command language without the library: argument parsers as a table of
// words, the dispatch of a line to a table of counting commands (a refused
// line runs nothing), and the line splitter fed in every split.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CommandTable.h"

namespace vek {
namespace gateway {
namespace {

// One table serves five parsers: kind picks the parser, ok is the verdict expected, and errorPart
// is looked for only when the word is refused. Accepted values are checked apart, after the loop.
TEST(CommandTable, ArgumentParsersAcceptTheirKindAndNameTheProblem) {
  enum Kind { OnOff, Id, Port, Int64, Ipv4 };
  struct Case {
    Kind kind;
    std::string word;
    bool ok;
    const char* errorPart;  // for !ok
  };
  // One character past the limit of 64; the row before it in the table has exactly 64 and passes,
  // so the two pin the edge.
  const std::string longId(65, 'A');
  const Case cases[] = {
      {OnOff, "on", true, ""},
      {OnOff, "off", true, ""},
      {OnOff, "ON", false, "neither on nor off"},
      {OnOff, "1", false, "neither on nor off"},
      {Id, "SIM000001", true, ""},
      {Id, std::string(64, 'A'), true, ""},
      {Id, longId, false, "1 to 64 characters, not 65"},
      {Id, "BUS\x01", false, "not printable ASCII"},
      {Id, "BUS\xc3\xa9", false, "not printable ASCII"},
      {Port, "1", true, ""},
      {Port, "65535", true, ""},
      {Port, "0", false, "not a port from 1 to 65535"},
      {Port, "65536", false, "not a port"},
      {Port, "00000080", false, "not a port"},
      {Port, "-1", false, "not a port"},
      {Port, "80x", false, "not a port"},
      {Int64, "-9223372036854775808", true, ""},
      {Int64, "9223372036854775807", true, ""},
      {Int64, "+7", true, ""},
      {Int64, "9223372036854775808", false, "does not fit in 64 bits"},
      {Int64, "-", false, "not a decimal number"},
      {Int64, "0x10", false, "not a decimal number"},
      {Int64, "1e3", false, "not a decimal number"},
      {Ipv4, "192.168.1.10", true, ""},
      {Ipv4, "256.1.1.1", false, "not an IPv4 address"},
      {Ipv4, "10.0.0", false, "not an IPv4 address"},
      {Ipv4, "host.example", false, "not an IPv4 address"},
  };
  for (const Case& c : cases) {
    std::string error;
    bool b = false;
    int port = 0;
    long long n = 0;
    bool ok = false;
    // The parsers differ in their output arguments, so the switch calls the right one and brings
    // each back to a verdict and an error text that the checks below treat alike.
    switch (c.kind) {
      case OnOff: ok = parse_on_off(c.word, b, error); break;
      case Id: ok = parse_device_id(c.word, error); break;
      case Port: ok = parse_port(c.word, port, error); break;
      case Int64: ok = parse_int64(c.word, n, error); break;
      case Ipv4: ok = parse_ipv4(c.word, error); break;
    }
    EXPECT_EQ(ok, c.ok) << c.word;
    if (!c.ok) {
      // Only a part of the message is compared, so its wording may change around that part without
      // breaking the row.
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.word << ": " << error;
    }
  }
  // Values where they parse.
  std::string e;
  // Each variable starts with a value other than the one expected, so a parser that returned true
  // without storing its result would fail here.
  bool on = false;
  int port = 0;
  long long n = 0;
  EXPECT_TRUE(parse_on_off("on", on, e) && on);
  EXPECT_TRUE(parse_port("6688", port, e) && port == 6688);
  EXPECT_TRUE(parse_int64("-42", n, e) && n == -42);
  // A long word is quoted cut, so an error line stays short.
  EXPECT_EQ(quote_word(std::string(100, 'x')), "\"" + std::string(40, 'x') + "...\"");
}

// Both parsers check a word that goes on to a device. Times are also rewritten into the device's
// own spelling with a blank between date and time, while replay names are only accepted or
// refused.
TEST(CommandTable, SearchTimesAndReplayNames) {
  struct Case {
    std::string word;
    const char* time;  // as the device gets it; null: refused
  };
  // The dash is optional on input, but a blank is refused. The other refusals are a four-digit
  // year, month 13, day 0, hour 24, minute 60, a dash in the wrong place, a letter among the
  // digits, and an empty word.
  const Case times[] = {{"240501-083000", "240501 083000"}, {"240501083000", "240501 083000"},
                        {"991231-235959", "991231 235959"}, {"240501 083000", nullptr},
                        {"20240501-083000", nullptr},       {"241301-000000", nullptr},
                        {"240500-000000", nullptr},         {"240501-240000", nullptr},
                        {"240501-006000", nullptr},         {"2405010-83000", nullptr},
                        {"24050a-083000", nullptr},         {"", nullptr}};
  for (const Case& c : times) {
    std::string text, error;
    EXPECT_EQ(parse_device_time(c.word, text, error), c.time != nullptr) << c.word;
    if (c.time != nullptr) {
      EXPECT_EQ(text, c.time);
    } else {
      // Every refusal, whatever its cause, must tell the user the expected form.
      EXPECT_NE(error.find("YYMMDD-HHMMSS"), std::string::npos) << error;
    }
  }
  // The limit is 127 bytes: 127 pass and 128 don't. Quotes, backslashes and UTF-8 letters are
  // allowed, while a comma, a hash sign, a tab and an empty name are refused.
  const struct {
    std::string word;
    bool ok;
  } names[] = {{"ch1_0001.264", true}, {std::string(127, 'n'), true}, {"\xc3\xa9t\xc3\xa9.264", true},
               {"q\"uo\\te", true},     {std::string(128, 'n'), false}, {"", false},
               {"a,b", false},           {"a#b", false},                 {"a\tb", false}};
  for (const auto& n : names) {
    std::string error;
    EXPECT_EQ(parse_replay_file(n.word, error), n.ok) << n.word;
  }
}

// The rows cover both cases of the letters, an odd number of digits, and a bad digit in either
// half of a pair. An empty word is valid and gives no bytes. A "0x" prefix or a sign is not
// skipped but fails as a bad digit.
TEST(CommandTable, HexBytesArePairsOfDigitsInEitherCase) {
  const struct {
    std::string word;
    std::vector<unsigned char> bytes;  // for a word that parses
    bool ok;
  } cases[] = {
      {"", {}, true},
      {"00", {0x00}, true},
      {"01aB", {0x01, 0xab}, true},
      {"fFFf09", {0xff, 0xff, 0x09}, true},
      {"007e80", {0x00, 0x7e, 0x80}, true},
      {"0", {}, false},
      {"abc", {}, false},
      {"0g", {}, false},
      {"g0", {}, false},
      {"0x10", {}, false},
      {"1 ", {}, false},
      {"-1", {}, false},
      {std::string("0\0", 2), {}, false},  // a NUL is no digit
      {"\xc3\xa9", {}, false},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes = {0x55};  // whatever was there goes
    std::string error;
    EXPECT_EQ(parse_hex_bytes(c.word, bytes, error), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.word;
      EXPECT_TRUE(error.empty()) << error;
    } else {
      EXPECT_NE(error.find("is not pairs of hex digits"), std::string::npos) << c.word << ": " << error;
    }
  }
  // A long word is quoted cut in the error.
  std::vector<unsigned char> bytes;
  std::string error;
  EXPECT_FALSE(parse_hex_bytes(std::string(200, 'a') + "z", bytes, error));
  // The word starts with 200 letters a. Finding no run of 41 of them in the error shows that at
  // most 40 were quoted.
  EXPECT_EQ(error.find(std::string(41, 'a')), std::string::npos) << error;
}

// Commands that count their runs, so a test can tell a refused line from one that ran. The
// handlers capture this, so the Counting object has to outlive the table it returns.
struct Counting {
  int calls = 0;
  std::vector<Command> table() {
    return {
        {"set", "on|off", "sets", 1, 1,
         [this](const Words& a, Outcome& out) {
           bool on = false;
           if (!parse_on_off(a[0], on, out.error)) return;
           // Counted only after the word has parsed, so "set maybe" leaves calls as it was.
           ++calls;
           // Setting called is what puts ret into the answer; a refusal that returns earlier has
           // no ret at all.
           out.called = true;
           // "off" plays a call that was made and failed: the answer then has both ret -7 and an
           // error.
           out.ret = on ? 0 : -7;
           if (out.ret != 0) out.error = "the call failed";
           out.fields.boolean("on", on);
         }},
        {"stop", "", "stops", 0, 0, [](const Words&, Outcome& out) { out.quit = true; }},
        // Writes its own line later unless it refuses the word.
        {"ask", "on|off", "answers later", 1, 1,
         [this](const Words& a, Outcome& out) {
           bool on = false;
           if (!parse_on_off(a[0], on, out.error)) return;
           ++calls;
           // Marks the answer as coming later, so the dispatcher gives no line now. A refused word
           // returns before this and is answered at once.
           out.deferred = true;
         }},
    };
  }
};

// Runs one line and parses its answer. A line without an answer becomes a JSON null, which tests
// check with is_null. An answer that is not valid JSON makes parse throw and so fails the test.
nlohmann::json run(const std::vector<Command>& table, const std::string& line, bool* quit = nullptr) {
  const LineResult r = run_command_line(table, line);
  if (quit != nullptr) *quit = r.quit;
  if (!r.answered) return nullptr;
  return nlohmann::json::parse(r.members.str());
}

TEST(CommandTable, ALineRunsItsCommandOrIsRefusedWithoutARun) {
  Counting c;
  const std::vector<Command> table = c.table();

  // Blanks and tabs around and between the words are ignored.
  nlohmann::json j = run(table, "  set\ton ");
  EXPECT_EQ(j, nlohmann::json::parse(R"({"cmd":"set","ok":true,"ret":0,"on":true})"));
  // This one does reach the handler, so it counts as a run although ok is false; that is why calls
  // is 2 below, and it must still be 2 after all the refusals.
  j = run(table, "set off");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["ret"], -7);
  EXPECT_EQ(j["error"], "the call failed");
  EXPECT_EQ(c.calls, 2);

  struct Refused {
    const char* line;
    const char* cmd;
    const char* errorPart;
  };
  // The rows go through the stages of a refusal: an unknown name (names are case-sensitive), too
  // few or too many arguments, and a word the handler itself rejects. The answer names the command
  // as typed, even when it is unknown.
  const Refused refused[] = {
      {"sett on", "sett", "unknown command \"sett\" (help lists"},
      {"SET on", "SET", "unknown command"},
      {"set", "set", "expected: set on|off"},
      {"set on off", "set", "expected: set on|off"},
      {"set maybe", "set", "\"maybe\" is neither on nor off"},
      {"stop now", "stop", "expected: stop"},
      {"\"\\\x01 x", "\"\\\x01", "unknown command"},  // the word comes back escaped, as valid JSON
  };
  for (const Refused& r : refused) {
    j = run(table, r.line);
    ASSERT_TRUE(j.is_object()) << r.line;
    EXPECT_EQ(j["cmd"], r.cmd) << r.line;
    EXPECT_EQ(j["ok"], false) << r.line;
    EXPECT_FALSE(j.contains("ret")) << r.line << ": nothing was called";
    EXPECT_NE(j["error"].get<std::string>().find(r.errorPart), std::string::npos) << r.line << ": " << j["error"];
  }
  EXPECT_EQ(c.calls, 2) << "a refused line runs nothing";

  // Blank lines and comments are not answered; a cut line is refused unrun.
  for (const char* quiet : {"", "   \t", "# set on", "#set on"}) EXPECT_TRUE(run(table, quiet).is_null()) << quiet;
  // The true says that the line was cut. "set on" would be valid by itself, but what was cut off
  // is not known, so it must not run.
  const LineResult cut = run_command_line(table, "set on", true);
  ASSERT_TRUE(cut.answered);
  EXPECT_NE(cut.members.str().find("too long"), std::string::npos);
  EXPECT_EQ(c.calls, 2);

  // A deferred command gives no line now; refused, it gives its refusal.
  EXPECT_TRUE(run(table, "ask on").is_null());
  // "ask on" ran although it gave no line; the refusals that follow must leave the count at 3.
  EXPECT_EQ(c.calls, 3);
  for (const char* refusedLater : {"ask", "ask maybe", "ask on off"}) {
    j = run(table, refusedLater);
    ASSERT_TRUE(j.is_object()) << refusedLater;
    EXPECT_EQ(j["cmd"], "ask");
    EXPECT_EQ(j["ok"], false) << refusedLater;
  }
  EXPECT_EQ(c.calls, 3);

  bool quit = false;
  // Quit travels beside the answer: stop is still answered with ok true, and the caller learns
  // from the flag that it should end.
  j = run(table, "stop", &quit);
  EXPECT_TRUE(quit);
  EXPECT_EQ(j["ok"], true);
  EXPECT_NE(command_help(table).find("  set on|off  sets\n"), std::string::npos) << command_help(table);
}

// Who runs a command: a role below the command's is refused unrun (403),
// the local operator's commands are refused to every other source, and a
// file argument is resolved before the command sees it.
TEST(CommandTable, CallersAreCheckedAndFileArgumentsResolvedBeforeARun) {
  // Each handler run notes its first word here, or "-" if it has none, so the list shows both
  // which commands ran and what argument they were given.
  std::vector<std::string> ran;
  auto record = [&ran](const Words& a, Outcome& out) {
    ran.push_back(a.empty() ? std::string("-") : a[0]);
    out.fields.text("arg", a.empty() ? std::string() : a[0]);
  };
  std::vector<Command> table = {{"look", "", "reads", 0, 0, record}, {"send", "FILE", "reads a file", 1, 1, record},
                                {"stop", "", "stops", 0, 0, record}};
  // Roles and the file argument are set after the table is built. send keeps the default role,
  // which the second case shows to be one a viewer doesn't have.
  table[0].role = Role::Viewer;
  // The index of the argument that names a file, counted without the command's name. Only this
  // word goes through the resolver.
  table[1].fileArg = 0;
  table[2].role = Role::Local;
  // Stands in for the real file lookup: it refuses a word holding ".." and otherwise puts a
  // directory in front. Returning false with an error is what turns into status 403.
  const FileResolver files = [](const std::string& word, const Caller&, std::string& path, std::string& error) {
    if (word.find("..") != std::string::npos) {
      error = quote_word(word) + " is outside the files directory";
      return false;
    }
    path = "/srv/files/" + word;
    return true;
  };
  Caller viewer;
  viewer.origin = Origin::Http;
  viewer.role = Role::Viewer;
  Caller operatorCaller = viewer;
  operatorCaller.role = Role::Operator;
  Caller mqtt;
  mqtt.origin = Origin::Mqtt;
  mqtt.role = Role::Operator;
  struct Case {
    Words words;
    const Caller* caller;
    int status;
    const char* errorPart;  // for a refusal
  };
  // 403 covers a role that is too low, a local command from another origin, and a file outside the
  // directory. An unknown name is 404 and a wrong number of arguments 400.
  const Case cases[] = {
      {{"look"}, &viewer, 200, ""},
      {{"send", "a.cfg"}, &viewer, 403, "needs the role operator, not viewer"},
      {{"send", "a.cfg"}, &operatorCaller, 200, ""},
      {{"send", "../a.cfg"}, &operatorCaller, 403, "outside the files directory"},
      {{"stop"}, &mqtt, 403, "not taken over MQTT"},
      {{"stop"}, &operatorCaller, 403, "not taken over HTTP"},
      {{"nosuch"}, &operatorCaller, 404, "unknown command"},
      {{"send"}, &operatorCaller, 400, "expected: send FILE"},
  };
  for (const Case& c : cases) {
    const LineResult r = run_command_words(table, c.words, *c.caller, files);
    const nlohmann::json j = nlohmann::json::parse(r.members.str());
    EXPECT_EQ(r.status, c.status) << j;
    // The status, the ok of the result and the ok in the JSON have to agree, since different
    // callers read different ones.
    EXPECT_EQ(r.ok, c.status == 200) << j;
    EXPECT_EQ(j["ok"], c.status == 200) << j;
    if (c.status != 200) {
      EXPECT_NE(j["error"].get<std::string>().find(c.errorPart), std::string::npos) << j;
    }
  }
  // Two of the eight cases ran. send saw the resolved path and not "a.cfg", so the handler doesn't
  // have to resolve it again.
  EXPECT_EQ(ran, (std::vector<std::string>{"-", "/srv/files/a.cfg"})) << "refusals ran nothing";
  // Standard input is the local operator: everything runs.
  EXPECT_EQ(run_command_words(table, {"stop"}, Caller(), files).status, 200);

  // The status of an outcome: refusals by kind, failed calls by result code.
  Outcome o;
  EXPECT_EQ(result_status(o), 200);
  o.error = "bad";
  EXPECT_EQ(result_status(o), 400);
  // A refusal kind replaces the plain 400 that an error text alone gives.
  o.refusal = kRefusedConflict;
  EXPECT_EQ(result_status(o), 409);
  // From here the outcome counts as a call that was made, so ret decides the status and the
  // conflict set above no longer matters.
  o.called = true;
  o.ret = static_cast<int>(0xE0000501);  // no such device
  EXPECT_EQ(result_status(o), 404);
  o.ret = static_cast<int>(0xE0000703);  // no answer
  EXPECT_EQ(result_status(o), 504);
  o.ret = static_cast<int>(0xE0000706);  // refused by the device
  EXPECT_EQ(result_status(o), 502);
}

// Input arrives in pieces of any size, so a split in the middle of a word or between the carriage
// return and the line feed must not change the lines.
TEST(CommandTable, LineSplitterGivesTheSameLinesForEverySplitOfTheInput) {
  // The first line ends in CR LF and must lose both, the blank line comes through as an empty one,
  // and "quit" has no line end, so only finish can deliver it.
  const std::string input = "gps on\r\nio SIM1\n\nmedia 10.0.0.1 7000\nquit";
  const std::vector<std::string> expected = {"gps on", "io SIM1", "", "media 10.0.0.1 7000", "quit"};
  // Running up to and including the full size also covers an empty first piece and an empty second
  // one.
  for (std::size_t split = 0; split <= input.size(); ++split) {
    LineSplitter s;
    std::vector<std::string> got;
    auto sink = [&](const std::string& line, bool tooLong) {
      EXPECT_FALSE(tooLong);
      got.push_back(line);
    };
    s.feed(input.data(), split, sink);
    s.feed(input.data() + split, input.size() - split, sink);
    s.finish(sink);
    EXPECT_EQ(got, expected) << "split at " << split;
  }

  // A line over the limit comes once, cut and marked; the next one is whole.
  LineSplitter s(8);
  std::vector<std::pair<std::string, bool>> got;
  auto sink = [&](const std::string& line, bool tooLong) { got.emplace_back(line, tooLong); };
  const std::string text = "userdata SIM1 123456789\nquit\n";
  // One byte at a time, so the limit of 8 is passed across many calls and the splitter has to
  // remember that it is dropping the rest of the line.
  for (char ch : text) s.feed(&ch, 1, sink);
  s.finish(sink);
  ASSERT_EQ(got.size(), 2u);
  // "userdata" is exactly the 8 bytes allowed. The rest is thrown away up to the line feed and
  // must not come back as a second line.
  EXPECT_EQ(got[0], std::make_pair(std::string("userdata"), true));
  EXPECT_EQ(got[1], std::make_pair(std::string("quit"), false));
}

}  // namespace
}  // namespace gateway
}  // namespace vek
