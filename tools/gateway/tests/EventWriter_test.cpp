// The output lines: the JSON writer's escaping, how an event text is carried
// (embedded object, string, fault), many library threads writing at once,
// and an output whose reader went away.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "EventWriter.h"
#include "JsonLine.h"
#include "json_check.h"

namespace vek {
namespace gateway {
namespace {

using vek::testsupport::parse_event;

// The lines a writer wrote into a temporary file, after close().
class WrittenLines {
 public:
  // The stream belongs to this object, and the system deletes a tmpfile() when it is closed.
  // Declare it before the EventWriter that uses it, so that the writer is destroyed first.
  WrittenLines() : m_file(std::tmpfile()) {}
  ~WrittenLines() { std::fclose(m_file); }
  std::FILE* file() { return m_file; }
  // Call it only after the writer's close(): it moves the position of the stream that the writer
  // writes to.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::rewind(m_file);
    std::string line;
    // The int keeps a byte 0xff apart from EOF, which a char could not do.
    for (int c; (c = std::fgetc(m_file)) != EOF;) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
    EXPECT_TRUE(line.empty()) << "a line without its line feed: " << line;
    return out;
  }

 private:
  std::FILE* m_file;
};

TEST(JsonLine, StringsRoundTripWhateverTheyHold) {
  // The length 12 counts the NUL (4 + 1 + 7); without it the string would end after "nul ".
  const std::string texts[] = {
      "plain",
      "quote \" backslash \\ slash /",
      std::string("nul \0 inside", 12),
      "\b\f\n\r\t\x01\x1f\x7f",
      "caf\xc3\xa9 and a legacy byte \xe9",
      "",
  };
  for (const std::string& t : texts) {
    JsonLine line;
    // The quote in the key shows that member names are escaped like values. raw() puts its text in
    // unquoted, which is why j["o"]["a"] can be reached as a nested object below.
    line.text("k\"ey", t).number("n", -1).boolean("b", true).null("z").raw("o", "{\"a\":[1]}");
    const nlohmann::json j = parse_event(line.str());
    EXPECT_EQ(j["k\"ey"], vek::testsupport::device_text(t)) << json_escape(t);
    EXPECT_EQ(j["n"], -1);
    EXPECT_EQ(j["b"], true);
    EXPECT_TRUE(j["z"].is_null());
    EXPECT_EQ(j["o"]["a"][0], 1);
  }
  EXPECT_EQ(json_escape("caf\xc3\xa9\x1f\xe9"), "caf\xc3\xa9\\u001f\\u00e9")
      << "UTF-8 passes, controls and stray bytes are escaped";
}

TEST(JsonLine, StringMembersOfEventTextsAreFound) {
  struct Case {
    std::string text;
    bool found;
    std::string value;
  };
  const Case cases[] = {
      {R"({"eventtype":"25","deviceid":"SIM1","desc":"offline"})", true, "SIM1"},
      {R"({"eventtype":"48","deviceid":"A\"B\\C\/D","guid":"x"})", true, "A\"B\\C/D"},
      {R"({"deviceid":"\u0041\u001f"})", true, "A\x1f"},
      {"{\"deviceid\":\"\xb0\xa1" "car\"}", true, "\xb0\xa1" "car"},  // a legacy encoding, unchanged
      {R"({"deviceid":""})", true, ""},
      {R"({"desc":"\"deviceid\":\"fake\""})", false, ""},  // only inside a value
      {R"({"deviceid":"cut)", false, ""},
      {R"({"deviceid":"B\u00e9S"})", true, "B\xe9S"},  // a byte that is no UTF-8: the device's byte back
      {R"({"deviceid":"bad\u0100"})", false, ""},
      {R"({"deviceid":12})", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // The filler makes the row with an empty deviceid meaningful: it passes only if the function
    // really stores an empty string.
    std::string v = "untouched";
    EXPECT_EQ(json_string_member(c.text, "deviceid", v), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(EventWriter, EventTextsAreEmbeddedOrCarriedAsStrings) {
  struct Case {
    int type;
    const char* text;
    bool embedded;
    bool fault;
  };
  // The two flags are independent: the type 34 fragment travels as a string but is no fault,
  // whereas the same treatment of other types is counted in notObject.
  const Case cases[] = {
      {26, R"({"eventtype":"26","deviceid":"SIM1","desc":"register"})", true, false},
      {22, " {\"eventtype\":\"22\",\"deviceid\":\"B\\u00e9S\"} ", true, false},  // device text in a legacy encoding
      {22, "{\"eventtype\":\"22\",\"deviceid\":\"B\xe9S\"}", false, true},  // not UTF-8: not JSON
      {34, R"("eventtype":"34","deviceid":"SIM1","ret":0, "retstr":"x")", false, false},  // a fragment by design
      {22, R"({"eventtype":"22","speed":05})", false, true},  // not JSON: a device's number copied unquoted
      {19, R"({"eventtype":"19"} trailing)", false, true},
      {25, "[1,2]", false, true},
      {24, "", false, true},
      {39, nullptr, false, true},
  };
  WrittenLines out;
  EventWriter writer(out.file());
  for (const Case& c : cases) writer.event(5, c.text, c.type);
  writer.close();
  const std::vector<std::string> lines = out.lines();
  // An ASSERT, because the loop pairs line i with cases[i] and would otherwise index past the
  // table.
  ASSERT_EQ(lines.size(), std::size(cases));
  int faults = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Case& c = cases[i];
    const nlohmann::json j = parse_event(lines[i]);
    EXPECT_EQ(j["event"], c.type) << lines[i];
    EXPECT_EQ(j["user"], 5);
    // The time differs on each run, so only its length is compared, which fixes the milliseconds
    // and the Z.
    EXPECT_EQ(j["time"].get<std::string>().size(), std::string("2024-05-01T12:00:00.123Z").size());
    if (c.embedded) {
      // Both sides are compared parsed, so the blanks around the second row's object do not
      // matter.
      EXPECT_EQ(j["data"], parse_event(c.text)) << lines[i];
    } else if (c.text == nullptr) {
      // A null pointer becomes JSON null, while the empty text of type 24 stays an empty string.
      EXPECT_TRUE(j["data"].is_null());
    } else {
      EXPECT_EQ(j["data"], vek::testsupport::device_text(c.text)) << lines[i];
    }
    faults += c.fault;
  }
  const EventWriter::Counts n = writer.counts();
  EXPECT_EQ(n.events, std::size(cases));
  EXPECT_EQ(n.notObject, static_cast<std::uint64_t>(faults));
  EXPECT_EQ(n.dropped, 0u);
}

TEST(EventWriter, LinesOfConcurrentCallbacksStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  WrittenLines out;
  EventWriter writer(out.file());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      // The padding grows from 0 to 1400 bytes with t, so lines of very different length compete;
      // a mixed pair would no longer parse.
      const std::string text = "{\"eventtype\":\"22\",\"deviceid\":\"DEV" + std::to_string(t) + "\",\"pad\":\"" +
                               std::string(static_cast<std::size_t>(200 * t), 'p') + "\"}";
      // The user number doubles as a sequence number, from which the check below reads each
      // thread's order.
      for (int i = 0; i < kEach; ++i) writer.event(i, text.c_str(), 22);
    });
  }
  JsonLine r;
  r.text("cmd", "gps").boolean("ok", true);
  // Sent while the threads may still be writing, so its place among the lines is open and the loop
  // accepts it anywhere.
  writer.result(r);
  for (std::thread& t : threads) t.join();
  writer.close();

  const std::vector<std::string> lines = out.lines();
  // 8 * 2000 events and one result make 16001 lines, provided that the default queue drops
  // nothing.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach + 1));
  std::vector<int> next(kThreads, 0);
  int results = 0;
  for (const std::string& line : lines) {
    std::string why;
    ASSERT_TRUE(vek::testsupport::is_valid_json(line, &why)) << why << ": " << line.substr(0, 200);
    const nlohmann::json j = parse_event(line);
    if (j.contains("cmd")) {
      ++results;
      continue;
    }
    // "DEV3" without its first three characters gives thread 3.
    const int t = std::stoi(j["data"]["deviceid"].get<std::string>().substr(3));
    EXPECT_EQ(j["user"], next[t]) << "one thread's events keep their order";
    ++next[t];
  }
  EXPECT_EQ(results, 1);
  EXPECT_EQ(writer.counts().dropped, 0u);
}

TEST(EventWriter, AGoneReaderFailsTheOutputWithoutHarm) {
  signal(SIGPIPE, SIG_IGN);  // as the program does: a write error instead of death
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* w = fdopen(fds[1], "w");
  ASSERT_NE(w, nullptr);
  // With the read end closed before the writer exists, a write fails at once instead of filling
  // the pipe.
  close(fds[0]);
  EventWriter writer(w);
  // The failure shows up only after a write was tried, so the loop polls for it, for about half a
  // second at most.
  for (int i = 0; i < 50 && !writer.failed(); ++i) {
    writer.event(0, "{\"eventtype\":\"24\"}", 24);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(writer.failed());
  writer.event(0, "{\"eventtype\":\"24\"}", 24);
  writer.close();
  EXPECT_GE(writer.counts().dropped, 1u);
  // The writer leaves the stream open; closing it here is in order only because close() has
  // finished with it.
  std::fclose(w);
}

TEST(EventWriter, AFullQueueDropsEventsButKeepsResults) {
  constexpr std::size_t kQueue = 4;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* w = fdopen(fds[1], "w");
  ASSERT_NE(w, nullptr);
  // Nobody reads yet: the writer thread blocks in its first write (a line
  // larger than the pipe), and the queue fills behind it.
  EventWriter writer(w, nullptr, kQueue);
  const std::string big = "{\"pad\":\"" + std::string(70000, 'p') + "\"}";
  for (int i = 0; i < 40; ++i) writer.event(i, big.c_str(), 22);
  JsonLine r;
  r.text("cmd", "quit").boolean("ok", true);
  writer.result(r);
  const EventWriter::Counts n = writer.counts();
  EXPECT_EQ(n.events, 40u);
  // With a queue of 4 that is at least 40 - 8 = 32 dropped events.
  EXPECT_GE(n.dropped, 40u - 2 * kQueue) << "kept: at most the batch in the write and a full queue";

  std::string written;
  // The reader has to start before writer.close(), which could not finish the pending lines while
  // the pipe is full. The string is read again only after join().
  std::thread reader([&written, fd = fds[0]] {
    char buf[65536];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(got));
  });
  writer.close();
  std::fclose(w);  // ends the reader
  reader.join();
  close(fds[0]);
  const std::string tail = "\"cmd\":\"quit\",\"ok\":true}\n";
  // Guards the subtraction below, which would wrap around if less than the tail had arrived.
  ASSERT_GE(written.size(), tail.size());
  EXPECT_EQ(written.substr(written.size() - tail.size()), tail) << "the result line came through";
}

}  // namespace
}  // namespace gateway
}  // namespace vek
