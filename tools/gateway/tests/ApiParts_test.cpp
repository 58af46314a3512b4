// The HTTP API's parts without a socket: named fields into command words
// (unknown, missing and tricky fields refused), the event history with its
// filter, bounds and resume point, and jobs following their handles'
// lines, also lines that came before the job.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ApiForm.h"
#include "EventHistory.h"
#include "Jobs.h"

namespace vek {
namespace gateway {
namespace {

// Each row gives form_words a command, the id BUS1 and a JSON body, then compares the words joined
// by blanks. An empty words column means the body must be refused, and errorPart must then appear
// in the error, so one table covers both outcomes.
TEST(ApiForm, FieldsBecomeTheCommandsWordsOrAreRefused) {
  // The usage text and the two argument counts describe the command's words, while form names the
  // JSON fields in word order. The handler is null, which is fine because the test only builds
  // words and never runs a command.
  Command open{"open", "ID CHANNEL [STREAM]", "", 2, 3, nullptr};
  open.form = "ID channel [stream]";
  Command colour{"colour", "", "", 3, 8, nullptr};
  colour.form = "op ID channel [values...]";
  Command gps{"gps", "", "", 1, 2, nullptr};
  // The on word stands for a boolean field and comes before the id: true gives "gps on BUS1" and
  // false gives "gps off BUS1".
  gps.form = "on ID";
  Command streams{"streams", "", "", 0, 0, nullptr};
  streams.form = "";
  struct Case {
    const Command* command;
    std::string body;
    std::string words;  // joined by blanks; empty: refused
    const char* errorPart;
  };
  const Case cases[] = {
      {&open, R"({"channel":1})", "open BUS1 1", ""},
      {&open, R"({"channel":2,"stream":1})", "open BUS1 2 1", ""},
      {&open, R"({"channel":"2"})", "open BUS1 2", ""},
      {&open, "", "", "channel is missing"},
      {&open, R"({"stream":1})", "", "channel is missing"},
      {&open, R"({"channel":1,"size":9})", "", "unknown field \"size\" (open takes channel, stream)"},
      {&open, R"({"channel":1,"ID":"OTHER"})", "", "unknown field \"ID\""},
      {&open, R"({"channel":"1 2"})", "", "blank or a control character"},
      {&open, R"({"channel":"1\n"})", "", "blank or a control character"},
      {&open, R"({"channel":1.5})", "", "not a text, a whole number or a boolean"},
      {&open, R"({"channel":[1]})", "", "not a text"},
      {&open, R"([1,2])", "", "no JSON object"},
      {&open, R"({"channel":1)", "", "no JSON object"},
      {&colour, R"({"op":"set","channel":1,"values":[1,2,3,4,5]})", "colour set BUS1 1 1 2 3 4 5", ""},
      {&colour, R"({"op":"get","channel":1})", "colour get BUS1 1", ""},
      {&colour, R"({"op":"set","channel":1,"values":3})", "", "is a list"},
      {&gps, R"({"on":true})", "gps on BUS1", ""},
      {&gps, R"({"on":false})", "gps off BUS1", ""},
      {&streams, "", "streams", ""},
      {&streams, "{}", "streams", ""},
      {&streams, R"({"x":1})", "", "streams takes none"},
  };
  for (const Case& c : cases) {
    Words words;
    std::string error;
    const bool ok = form_words(*c.command, "BUS1", c.body, words, error);
    EXPECT_EQ(ok, !c.words.empty()) << c.body << ": " << error;
    // The error text is looked at only for a refusal, and the words only for a success. For
    // example, channel 2 and stream 1 join to "open BUS1 2 1".
    if (ok) {
      std::string joined;
      for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
      EXPECT_EQ(joined, c.words) << c.body;
    } else {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.body << ": " << error;
    }
  }
  // ID is left out because the caller supplies it apart from the body. Brackets and dots are
  // dropped, so "[values...]" is the plain field name values.
  EXPECT_EQ(form_fields("op ID channel [values...]"), (std::vector<std::string>{"op", "channel", "values"}));

  const std::vector<std::string> keys = {"state", "prefix", "limit"};
  Words q;
  std::string error;
  // The %2F is decoded to a slash, the empty piece between the two ampersands is skipped, and the
  // words keep the order of the query.
  ASSERT_TRUE(query_words("state=online&prefix=SIM%2F0&&limit=5", keys, q, error)) << error;
  EXPECT_EQ(q, (Words{"state=online", "prefix=SIM/0", "limit=5"}));
  // In order: a key not in the list, an escape cut after one digit, an escape with letters that
  // are not hex, a plus sign, and an escape that decodes to a line feed.
  for (const char* bad : {"sort=id", "prefix=a%2", "prefix=a%zz", "prefix=a+b", "prefix=%0a"}) {
    Words w;
    EXPECT_FALSE(query_words(bad, keys, w, error)) << bad;
  }
}

TEST(EventHistory, LinesComeBackFromAnIdFilteredAndBounded) {
  // At most five lines, with a byte bound of 1 MiB that these short lines don't reach, so only the
  // count can push entries out.
  EventHistory h(5, 1 << 20);
  h.on_line(LineTap::Kind::Event, R"({"time":"t","event":26,"user":0,"data":{"deviceid":"A"}})", 26,
            R"({"eventtype":"26","deviceid":"A"})");
  h.on_line(LineTap::Kind::Notice, R"({"time":"t","record":"start","deviceid":"B"})", 0, nullptr);
  h.on_line(LineTap::Kind::Result, R"({"time":"t","cmd":"io","ok":true,"deviceid":"A"})", 0, nullptr);
  // This line carries no device id of its own, so the "B" expected below has to come from the
  // device text passed as the last argument. The raw byte in desc makes the line invalid UTF-8.
  h.on_line(LineTap::Kind::Event, "{\"time\":\"t\",\"event\":19,\"data\":{\"desc\":\"\xb1\"}}", 19,
            R"({"eventtype":"19","deviceid":"B"})");
  EXPECT_EQ(h.last_id(), 4u);

  std::vector<EventHistory::Entry> all = h.since(0, {}, 100);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].type, "26");
  EXPECT_EQ(all[1].type, "record");
  EXPECT_EQ(all[2].type, "cmd");
  EXPECT_EQ(all[3].deviceId, "B");
  EXPECT_TRUE(nlohmann::json::accept(all[3].line)) << "a line that is not UTF-8 is made so";
  EXPECT_EQ(sse_event(all[0]), "id: 1\ndata: " + all[0].line + "\n\n");

  EventHistory::Filter onlyA;
  onlyA.devices = {"A"};
  std::vector<EventHistory::Entry> a = h.since(0, onlyA, 100);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].id, 3u);
  EventHistory::Filter types;
  types.types = {"19", "record"};
  EXPECT_EQ(h.since(0, types, 100).size(), 2u);
  // The id given is exclusive. Entries 2 and 4 match the types, so asking after 2 leaves only 4.
  EXPECT_EQ(h.since(2, types, 100).size(), 1u) << "after id 2";
  EXPECT_EQ(h.since(0, {}, 3).size(), 3u) << "at most max";

  // Past the bound the oldest go, and a resume from before them says so.
  for (int i = 0; i < 4; ++i) h.on_line(LineTap::Kind::Result, R"({"time":"t","cmd":"x"})", 0, nullptr);
  // Four more lines bring the last id to 8, and with room for five the history holds 4 to 8. A
  // reader resuming from 0 has lost 1 to 3, hence the gap.
  bool gap = false;
  all = h.since(0, {}, 100, &gap);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().id, 4u);
  EXPECT_TRUE(gap);
  h.since(3, {}, 100, &gap);
  EXPECT_FALSE(gap) << "id 4 on is all there";
  // A reader that already has the last id gets nothing and no gap, which keeps "nothing new" apart
  // from "something lost".
  EXPECT_TRUE(h.since(8, {}, 100, &gap).empty());
  EXPECT_FALSE(gap);

  // The byte bound.
  EventHistory small(100, 50);
  // Two lines of 20 bytes make 40 and fit in the bound of 50; a third would make 60, so the oldest
  // goes each time.
  for (int i = 0; i < 10; ++i) small.on_line(LineTap::Kind::Result, std::string(20, 'x'), 0, nullptr);
  EXPECT_EQ(small.since(0, {}, 100).size(), 2u);
  // Ids go on counting when entries are dropped, so the last id is 10 though two lines remain.
  // With nothing newer than 10, wait comes back with that same id.
  EXPECT_EQ(small.wait(10, std::chrono::milliseconds(1)), 10u);
}

TEST(Jobs, AJobFollowsItsHandlesLines) {
  Jobs jobs;
  // The first line of h1 comes before the command's result.
  jobs.on_line(LineTap::Kind::Notice,
               R"({"time":"t","upgrade":"begin","handle":"h1","deviceid":"A","file_size":100,"bytes":0,"percent":0})",
               0, nullptr);
  // The result names two handles. The job must pick up the h1 line sent before it existed, which
  // is why the file size of 100 is expected below, while h2 has reported nothing yet.
  const std::string id =
      jobs.start("upgrade", R"({"cmd":"upgrade","ok":true,"started":[{"deviceid":"A","handle":"h1"},)"
                            R"({"deviceid":"B","handle":"h2"}]})");
  ASSERT_EQ(id, "j1");
  auto job = [&] {
    std::string json;
    EXPECT_TRUE(jobs.get(id, json));
    return nlohmann::json::parse(json);
  };
  nlohmann::json j = job();
  EXPECT_EQ(j["state"], "running");
  // A part without a report has a null percent of its own but doesn't make the job's percent null.
  EXPECT_EQ(j["percent"], 0);
  ASSERT_EQ(j["parts"].size(), 2u);
  EXPECT_EQ(j["parts"][0]["file_size"], 100);
  EXPECT_TRUE(j["parts"][1]["percent"].is_null());
  EXPECT_EQ(j["result"]["started"].size(), 2u);

  jobs.on_line(LineTap::Kind::Notice, R"({"time":"t","upgrade":"progress","handle":"h2","bytes":50,"percent":50})",
               0, nullptr);
  jobs.on_line(LineTap::Kind::Notice, R"({"time":"t","upgrade":"succeeded","handle":"h1","desc":"upgrade succ"})", 0,
               nullptr);
  j = job();
  // The job's percent is the mean of its parts: h1 has succeeded and counts as 100, h2 is at 50,
  // so (100 + 50) / 2 = 75.
  EXPECT_EQ(j["percent"], 75);
  EXPECT_EQ(j["parts"][0]["state"], "succeeded");
  // One finished part doesn't end the job; h2 is still under way.
  EXPECT_EQ(j["state"], "running");
  jobs.on_line(LineTap::Kind::Notice, R"({"time":"t","upgrade":"failed","handle":"h2","reason":"no progress"})", 0,
               nullptr);
  j = job();
  // Once both parts have ended, a single failure makes the whole job failed, even though h1
  // succeeded.
  EXPECT_EQ(j["state"], "failed");
  EXPECT_EQ(j["parts"][1]["reason"], "no progress");

  // A download's result has its one handle at the top level instead of in a started list, and
  // start must accept both shapes.
  const std::string dl = jobs.start("download", R"({"cmd":"download","ok":true,"handle":"h3","deviceid":"C"})");
  jobs.on_line(LineTap::Kind::Notice, R"({"time":"t","download":"complete","handle":"h3","bytes":9,"file_size":9})",
               0, nullptr);
  std::string json;
  ASSERT_TRUE(jobs.get(dl, json));
  EXPECT_EQ(nlohmann::json::parse(json)["state"], "succeeded");

  EXPECT_TRUE(jobs.start("upgrade", R"({"cmd":"upgrade","ok":false,"started":[]})").empty()) << "nothing started";
  // These are a number not handed out, a wrong prefix, no digits, a trailing letter, and a number
  // too large for 64 bits. Each has to be refused without matching a real job such as j1.
  for (const char* bad : {"j9", "x1", "j", "j1x", "j99999999999999999999999"}) EXPECT_FALSE(jobs.get(bad, json)) << bad;
}

}  // namespace
}  // namespace gateway
}  // namespace vek
