// The gateway's MQTT node: the rules as tables (topic words, requests,
// payloads), then the node against Debian's mosquitto on a free loopback
// port: a device whose id would reach into other topics, its presence and
// its command topic; a bounded queue while the broker is away, the drops
// counted and the rest sent on the reconnect.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventWriter.h"
#include "MqttNode.h"
#include "mqtt_broker.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace vek {
namespace gateway {
namespace {

using testsupport::MqttBroker;
using testsupport::MqttClient;
using testsupport::MqttMessage;

// An id's bytes that could split or widen a topic, blanks, quotes, control bytes and all bytes
// above 0x7F become % and two hex digits: the slash in "a/b" is 0x2F, so the word is "a%2Fb". A %
// itself becomes %25, which leaves a bare "%" free to stand for the empty id, since an MQTT level
// made from it would otherwise be blank.
TEST(MqttNodeRules, TopicWordsKeepEveryIdInItsOwnLevel) {
  const struct {
    std::string id;
    const char* word;
  } cases[] = {
      {"SIM000001", "SIM000001"},
      {"a/b", "a%2Fb"},
      {"+", "%2B"},
      {"#", "%23"},
      {"50%", "50%25"},
      {"a b", "a%20b"},
      {"q\"\\", "q%22%5C"},
      {"\x01\x7f", "%01%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},  // legacy bytes would break the broker's UTF-8 rule
      {"", "%"},
  };
  // Both directions are checked with one table, so two ids can never share a word here: each word
  // must lead back to the very bytes it came from.
  for (const auto& c : cases) {
    EXPECT_EQ(topic_word(c.id), c.word) << c.id;
    EXPECT_EQ(id_of_topic_word(c.word), c.id) << c.word;
  }
  EXPECT_EQ(id_of_topic_word("50%"), "50%") << "a % without two hex digits stays";
  EXPECT_EQ(id_of_topic_word("a%2"), "a%2");
}

// Only the line end, "\n" or "\r\n", is taken off; a trailing blank belongs to the password. An
// empty first line is refused even when a second line holds text, so "\nsecond\n" gives an error
// and not "second".
TEST(MqttNodeRules, PasswordFileIsItsFirstLine) {
  testsupport::TempDir dir("mqtt_password_");
  const struct {
    const char* content;
    bool ok;
    const char* password;
  } cases[] = {
      {"s3cret\n", true, "s3cret"}, {"s3cret\r\nsecond line\n", true, "s3cret"}, {"with blank \n", true, "with blank "},
      {"no line end", true, "no line end"}, {"\nsecond\n", false, ""}, {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Mode "w" truncates, so the one file name serves each case without bytes of the case before.
    std::FILE* f = std::fopen((dir.path + "/p").c_str(), "w");
    std::fputs(c.content, f);
    std::fclose(f);
    // Declared anew in each pass: a refused file must leave the password empty, which a value kept
    // from the previous case would hide.
    std::string password;
    std::string error;
    EXPECT_EQ(read_password_file(dir.path + "/p", password, error), c.ok) << error;
    EXPECT_EQ(password, c.password);
    if (!c.ok) {
      EXPECT_EQ(error, dir.path + "/p: the first line, the password, is empty");
    }
  }
  std::string password;
  std::string error;
  EXPECT_FALSE(read_password_file(dir.path + "/absent", password, error));
  EXPECT_EQ(error, "cannot read " + dir.path + "/absent: No such file or directory");
}

// A payload whose first character after blanks is a brace is read as JSON, and broken JSON is
// refused, not run as a plain line. Anything else is the command line itself. A refusal still
// keeps the request's id in the tag when it could be read, as for "q2", so the sender can match
// the error; an id returns as the JSON it was, 7 as a number and [1,"x"] as an array.
TEST(MqttNodeRules, RequestsAndTheirRefusals) {
  const std::string topic = "devlink/n/cmd";
  const struct {
    // A std::string and not a char pointer, because one payload holds a NUL: with its length of 6
    // given, "io A\0B" arrives whole, and the NUL is refused like a newline.
    std::string payload;
    std::string line;
    const char* tag;    // the result's tail
    const char* error;  // "" when run
  } cases[] = {
      {R"({"id":"q1","cmd":"io SIM1"})", "io SIM1", R"({"id":"q1","via":"devlink/n/cmd"})", ""},
      {R"({"id":7,"cmd":"gps off"})", "gps off", R"({"id":7,"via":"devlink/n/cmd"})", ""},
      {R"( {"cmd":"media"})", "media", R"({"via":"devlink/n/cmd"})", ""},
      {"alarm on SIM1", "alarm on SIM1", R"({"via":"devlink/n/cmd"})", ""},
      {R"({"id":[1,"x"],"cmd":""})", "", R"({"id":[1,"x"],"via":"devlink/n/cmd"})", "the request holds no command"},
      {R"({"id":"q2"})", "", R"({"id":"q2","via":"devlink/n/cmd"})", "the request has no \"cmd\" text"},
      {R"({"id":"q3","cmd":5})", "", R"({"id":"q3","via":"devlink/n/cmd"})", "the request has no \"cmd\" text"},
      {R"({"id":"q4",)", "", R"({"via":"devlink/n/cmd"})", "the request is no JSON object"},
      {"io A\nquit", "io A\nquit", R"({"via":"devlink/n/cmd"})", "a request is one command line"},
      {std::string("io A\0B", 6), std::string("io A\0B", 6), R"({"via":"devlink/n/cmd"})",
       "a request is one command line"},
      {"quit", "quit", R"({"via":"devlink/n/cmd"})", "\"quit\" is not taken over MQTT: a node stops by its signal"},
      {R"({"id":1,"cmd":"uninit"})", "uninit", R"({"id":1,"via":"devlink/n/cmd"})",
       "\"uninit\" is not taken over MQTT: a node stops by its signal"},
      {"   ", "   ", R"({"via":"devlink/n/cmd"})", "the request holds no command"},
      {std::string(4097, 'x'), "", R"({"via":"devlink/n/cmd"})", "the request is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters to keep the 4097-byte payload out of a failure's trace.
    SCOPED_TRACE(c.payload.substr(0, 40));
    const MqttRequest r = parse_request(topic, c.payload);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.tag.str(), c.tag);
  }
}

// The node and seq are put inside the line's own opening brace, so the result stays one object.
// For "{}" there is no field to follow, and so no comma after the seq.
TEST(MqttNodeRules, PayloadIsTheLineWithNodeAndSeqInFront) {
  EXPECT_EQ(node_payload("a", 17, R"({"time":"t","cmd":"x"})"), R"({"node":"a","seq":17,"time":"t","cmd":"x"})");
  EXPECT_EQ(node_payload("a", 1, "{}"), R"({"node":"a","seq":1})");
}

// A node on a broker of its own, its lines written to a temporary file.
struct NodeFixture {
  // Declared first and so destroyed last: the broker was started in this directory and has to be
  // gone before it is removed.
  testsupport::TempDir dir{"mqtt_node_"};
  MqttBroker broker;
  std::FILE* out = nullptr;
  std::unique_ptr<EventWriter> writer;
  std::unique_ptr<MqttNode> node;

  bool start_broker(std::string& error) { return broker.start(dir.path, error); }
  // Needs a broker that was started before, for its port; the broker may be down again by now, as
  // in the queue test. maxQueued bounds the lines held while there is no connection.
  void start_node(std::size_t maxQueued) {
    out = std::fopen((dir.path + "/out.jsonl").c_str(), "w");
    writer.reset(new EventWriter(out));
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = broker.port();
    s.node = "n";
    s.maxQueued = maxQueued;
    node.reset(new MqttNode(s, *writer));
    // The tap is set before the start, so the node sees the writer's lines from the first one on.
    writer->set_tap(node.get());
    node->start();
  }
  // The order matters. The node stops while its writer still exists, the tap is cleared before the
  // node it points to is deleted, and the file is closed only after the writer that uses it. The
  // checks for null cover a test that ended before start_node().
  ~NodeFixture() {
    if (node) node->stop(std::chrono::seconds(2));
    if (writer) writer->set_tap(nullptr);
    node.reset();
    writer.reset();
    if (out != nullptr) std::fclose(out);
  }
};

// Keeps the order of arrival, which callers rely on when they take back() as the latest payload or
// index the queued lines.
std::vector<std::string> payloads_on(const std::vector<MqttMessage>& ms, const std::string& topic) {
  std::vector<std::string> out;
  for (const MqttMessage& m : ms)
    if (m.topic == topic) out.push_back(m.payload);
  return out;
}

bool has(const std::vector<std::string>& payloads, const std::string& part) {
  for (const std::string& p : payloads)
    if (p.find(part) != std::string::npos) return true;
  return false;
}

TEST(MqttNode, DeviceTopicsPresenceAndCommands) {
  if (!testsupport::have_mosquitto()) GTEST_SKIP() << "mosquitto missing (scripts/deps installs it)";
  NodeFixture f;
  std::string error;
  ASSERT_TRUE(f.start_broker(error)) << error;
  MqttClient client("node-test", false);
  // Subscribed before the node starts, and to everything below devlink/, so the client also
  // receives its own publishes.
  ASSERT_TRUE(client.connect(f.broker.port(), {"devlink/#"}));
  f.start_node(100);
  ASSERT_TRUE(client.wait([](const std::vector<MqttMessage>& ms) {
    return has(payloads_on(ms, "devlink/n/presence"), "\"online\":true");
  }));

  // A device whose id holds topic characters registers; a command left
  // retained on its topic before is not run when the node subscribes.
  const std::string word = "x%2Fy%23";
  ASSERT_TRUE(client.publish("devlink/device/" + word + "/cmd", R"({"id":"r0","cmd":"io x/y#"})", true));
  // The client's own message coming back shows that the broker has taken it, so the retained
  // command is in place before the device registers and the node subscribes.
  ASSERT_TRUE(client.wait([&](const std::vector<MqttMessage>& all) {
    return !payloads_on(all, "devlink/device/" + word + "/cmd").empty();
  }));
  // The line goes to the writer, not the node: the tap carries it over, as in the program. The id
  // "x/y#" must appear in topics as "x%2Fy%23" but stay unescaped in the payload.
  f.writer->event(0, R"({"eventtype":"26","deviceid":"x/y#","desc":"register"})", 26);
  ASSERT_TRUE(client.wait([&](const std::vector<MqttMessage>& ms) {
    return has(payloads_on(ms, "devlink/device/" + word + "/presence"), "\"online\":true");
  }));
  // Taken once, after the presence came; the two event checks below do not wait, so they count on
  // the events reaching the client no later than the presence.
  const std::vector<MqttMessage> ms = client.messages();
  EXPECT_TRUE(has(payloads_on(ms, "devlink/device/" + word + "/events"), "\"deviceid\":\"x/y#\""));
  EXPECT_TRUE(has(payloads_on(ms, "devlink/n/events"), "\"node\":\"n\",\"seq\":"));

  // Its command topic is the node's now.
  // The same request twice (as QoS 1 may deliver it) runs once.
  ASSERT_TRUE(client.publish("devlink/device/" + word + "/cmd", R"({"id":"r1","cmd":"io x/y#"})"));
  ASSERT_TRUE(client.publish("devlink/device/" + word + "/cmd", R"({"id":"r1","cmd":"io x/y#"})"));
  ASSERT_TRUE(client.publish("devlink/device/other/cmd", R"({"id":"r2","cmd":"io other"})"));
  std::vector<std::pair<std::string, std::string>> ran;
  // Requests are only handed out inside run_requests(), on the calling thread's turn, so the test
  // polls it until the first one has come.
  ASSERT_TRUE(testsupport::wait_until([&] {
    f.node->run_requests([&](const std::string& line, const JsonLine& tag) { ran.emplace_back(line, tag.str()); });
    return !ran.empty();
  }));
  // A repeat of r1 or the request for "other" could still be on its way when the first one ran.
  // The pause and the second call give them the chance to show up and fail the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f.node->run_requests([&](const std::string& line, const JsonLine& tag) { ran.emplace_back(line, tag.str()); });
  ASSERT_EQ(ran.size(), 1u) << "once; only the held device's topic is the node's; no retained command: "
                            << ran.back().second;
  EXPECT_EQ(ran[0].first, "io x/y#");
  EXPECT_EQ(ran[0].second, R"({"id":"r1","via":"devlink/device/x%2Fy%23/cmd"})");

  // A result with a request's tag goes to the results topic too.
  JsonLine result;
  // The id is added raw, with its quotes, since a tag holds the id as JSON text and not as a plain
  // string.
  result.text("cmd", "io").boolean("ok", true).raw("id", "\"r1\"").text("via", "devlink/device/" + word + "/cmd");
  f.writer->result(result);
  ASSERT_TRUE(client.wait([](const std::vector<MqttMessage>& all) {
    return has(payloads_on(all, "devlink/n/results"), "\"id\":\"r1\"");
  }));

  // Offline: the presence says so and the topic is no longer the node's.
  f.writer->event(0, R"({"eventtype":"25","deviceid":"x/y#","desc":"offline"})", 25);
  ASSERT_TRUE(client.wait([&](const std::vector<MqttMessage>& all) {
    return has(payloads_on(all, "devlink/device/" + word + "/presence"), "\"online\":false");
  }));
  // The presence seen by the client does not prove that the node has already let go of the command
  // topic, so it gets a little time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A plain line without an id, so it is not r1 over again: if nothing runs, the reason is the
  // topic and not the rule against repeats.
  ASSERT_TRUE(client.publish("devlink/device/" + word + "/cmd", "io x/y#"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ran.clear();
  f.node->run_requests([&](const std::string& line, const JsonLine& tag) { ran.emplace_back(line, tag.str()); });
  EXPECT_TRUE(ran.empty());
}

TEST(MqttNode, BoundedQueueWhileTheBrokerIsAway) {
  if (!testsupport::have_mosquitto()) GTEST_SKIP() << "mosquitto missing (scripts/deps installs it)";
  NodeFixture f;
  std::string error;
  ASSERT_TRUE(f.start_broker(error)) << error;
  // A session the broker keeps across its restart.
  MqttClient client("queue-test", true);
  // The subscription is made while the broker is up and belongs to the kept session, so lines sent
  // right after the restart reach this client even if the node reconnects first.
  ASSERT_TRUE(client.connect(f.broker.port(), {"devlink/n/events"}));
  // Down before the node starts, so none of the twenty lines can leave early and make room in the
  // queue.
  f.broker.kill();

  f.start_node(5);
  for (int i = 1; i <= 20; ++i) {
    JsonLine l;
    l.text("record", "start").number("n", i);
    f.writer->notice(l);
  }
  ASSERT_TRUE(f.broker.restart(error)) << error;
  ASSERT_TRUE(client.wait([](const std::vector<MqttMessage>& ms) {
    return has(payloads_on(ms, "devlink/n/events"), "\"mqtt\":\"connected\"");
  }));
  const std::vector<std::string> got = payloads_on(client.messages(), "devlink/n/events");
  // The first five lines, then the connect that counts the fifteen others.
  ASSERT_GE(got.size(), 6u);
  // The comma after the seq and the brace after n end the numbers, so that 1 does not match 10 or
  // 21.
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(got[i - 1].find("\"seq\":" + std::to_string(i) + ",") != std::string::npos &&
                  got[i - 1].find("\"n\":" + std::to_string(i) + "}") != std::string::npos,
              true)
        << got[i - 1];
  // Dropped lines use up their numbers too: after 5 comes 21, and a reader can tell from the gap
  // that 15 lines are missing.
  EXPECT_NE(got[5].find("\"seq\":21,"), std::string::npos) << got[5];
  EXPECT_NE(got[5].find("\"dropped\":15"), std::string::npos) << got[5];
  EXPECT_EQ(f.node->counts().dropped, 15u);
}

// Two nodes and a command for a device neither holds: what the presence
// topics say decides whether one of them answers. The device's holder "x"
// is a presence written here, as a node that is alive, gone or restarted
// would have left it.
TEST(MqttNode, OneNodeAnswersForADeviceNoLiveNodeHolds) {
  if (!testsupport::have_mosquitto()) GTEST_SKIP() << "mosquitto missing (scripts/deps installs it)";
  testsupport::TempDir dir("mqtt_unheld_");
  MqttBroker broker;
  std::string error;
  ASSERT_TRUE(broker.start(dir.path, error)) << error;
  MqttClient client("unheld-test", false);
  ASSERT_TRUE(client.connect(broker.port(), {"devlink/+/results", "devlink/+/presence"}));
  // Each node publishes what its own writer writes, as in the program.
  std::FILE* out = std::tmpfile();
  // One writer per node, since a writer is given one tap here; both write to the same file. The
  // vectors hold pointers, so the addresses given to a node and a tap stay valid when the vectors
  // grow.
  std::vector<std::unique_ptr<EventWriter>> writers;
  std::vector<std::unique_ptr<MqttNode>> nodes;
  for (const char* name : {"n", "m"}) {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = broker.port();
    s.node = name;
    writers.emplace_back(new EventWriter(out));
    nodes.emplace_back(new MqttNode(s, *writers.back()));
    writers.back()->set_tap(nodes.back().get());
    nodes.back()->start();
  }
  ASSERT_TRUE(client.wait([](const std::vector<MqttMessage>& ms) {
    return has(payloads_on(ms, "devlink/n/presence"), "\"online\":true") &&
           has(payloads_on(ms, "devlink/m/presence"), "\"online\":true");
  }));
  // The device's presence names a node and its epoch, and it counts only while that node is online
  // with the same epoch: e1 on the device against e2 on x means that x restarted and no longer
  // holds D. In each case that wants an answer it comes from "m" alone, never from both nodes.
  const struct {
    const char* device;   // retained presence of D; "" none
    const char* holder;   // retained presence of x; "" none
    const char* answerer;  // "" none
    const char* later = "";  // x's presence 100 ms after the command; "" none
  } cases[] = {
      {"", "", "m"},
      {R"({"deviceid":"D","node":"x","online":true,"epoch":"e1","time":"t"})",
       R"({"node":"x","online":true,"epoch":"e1","time":"t"})", ""},
      {R"({"deviceid":"D","node":"x","online":true,"epoch":"e1","time":"t"})",
       R"({"node":"x","online":false,"epoch":"e1","time":"t"})", "m"},
      {R"({"deviceid":"D","node":"x","online":true,"epoch":"e1","time":"t"})",
       R"({"node":"x","online":true,"epoch":"e2","time":"t"})", "m"},
      {R"({"deviceid":"D","node":"x","online":false,"epoch":"e1","time":"t"})",
       R"({"node":"x","online":true,"epoch":"e1","time":"t"})", "m"},
      // x held D when the command came, so x got it too: its will during
      // the grace (a broker going down sends them all) changes nothing.
      {R"({"deviceid":"D","node":"x","online":true,"epoch":"e1","time":"t"})",
       R"({"node":"x","online":true,"epoch":"e1","time":"t"})", "",
       R"({"node":"x","online":false,"epoch":"e1","time":"t"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.holder);
    // An empty retained payload deletes what the broker kept on the topic, which is how "" stands
    // for no presence.
    ASSERT_TRUE(client.publish("devlink/device/D/presence", c.device, true));
    ASSERT_TRUE(client.publish("devlink/x/presence", c.holder, true));
    // The client's filters match x's presence but not D's, which has one level more, so only x's
    // can be awaited; it is published second for that reason.
    ASSERT_TRUE(client.wait([&](const std::vector<MqttMessage>& ms) {
      return !payloads_on(ms, "devlink/x/presence").empty() && payloads_on(ms, "devlink/x/presence").back() == c.holder;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the nodes read it too
    // Results of earlier cases stay in the client's list, so each command needs an id of its own,
    // u1, u2 and on.
    const std::string id = "u" + std::to_string(++n);
    ASSERT_TRUE(client.publish("devlink/device/D/cmd", "{\"id\":\"" + id + "\",\"cmd\":\"io D\"}"));
    if (*c.later != '\0') {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(client.publish("devlink/x/presence", c.later, true));
    }
    // Lists the answering node once for each matching result, so a node that answers twice makes
    // the list too long and fails the comparison just as two nodes would.
    const auto answered = [&](const std::vector<MqttMessage>& ms) {
      std::vector<std::string> from;
      for (const char* node : {"m", "n"})
        for (const std::string& p : payloads_on(ms, std::string("devlink/") + node + "/results"))
          if (p.find("\"id\":\"" + id + "\"") != std::string::npos) from.push_back(node);
      return from;
    };
    if (*c.answerer != '\0') {
      ASSERT_TRUE(client.wait([&](const std::vector<MqttMessage>& ms) { return !answered(ms).empty(); },
                              std::chrono::seconds(2)));
    }
    // After an answer, 300 ms are left for a second one that should not come. Where silence is
    // expected there is nothing to wait for first, so the test listens for 1200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(*c.answerer != '\0' ? 300 : 1200));
    const std::vector<std::string> from = answered(client.messages());
    EXPECT_EQ(from, *c.answerer != '\0' ? std::vector<std::string>{c.answerer} : std::vector<std::string>{});
    if (!from.empty()) {
      const std::string p = payloads_on(client.messages(), "devlink/" + from.front() + "/results").back();
      EXPECT_NE(p.find(R"("ok":false,"error":"no node holds device \"D\"","deviceid":"D")"), std::string::npos) << p;
      // The error names a last node only if D had a presence at all; in the first case there is
      // none to name.
      EXPECT_EQ(p.find("last_node") != std::string::npos, *c.device != '\0') << p;
    }
  }
  // Both nodes stop before any tap is cleared, and the nodes are deleted before the writers they
  // were built on; the shared file is closed last.
  for (auto& node : nodes) node->stop(std::chrono::seconds(2));
  for (auto& w : writers) w->set_tap(nullptr);
  nodes.clear();
  writers.clear();
  std::fclose(out);
}

// A broker address whose host takes no connection (a listener whose queue
// is full drops the handshake, as a firewall does) holds up no stop.
TEST(MqttNode, StopsWhileTheBrokerDoesNotAnswer) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is still 0, so the system picks a free one, and getsockname() below
  // writes it back into the same struct for the fillers and the node.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  // Nobody accepts on the listener, so these connections fill its queue. They are non-blocking
  // because one that finds the queue full would otherwise hang the test itself; their results are
  // not looked at, as some stay pending.
  for (int i = 0; i < 3; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  std::FILE* out = std::tmpfile();
  {
    // The inner scope ends the node and then the writer before the file is closed.
    EventWriter writer(out);
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = ntohs(a.sin_port);
    s.node = "n";
    MqttNode node(s, writer);
    writer.set_tap(&node);
    node.start();
    // Gives the node time to be in the middle of its connection attempt, the state in which the
    // stop is to be measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    node.stop(std::chrono::milliseconds(200));
    // The stop is asked to take 200 ms at most; the bound of 2 seconds leaves slack for a slow
    // machine but is short enough to show a stop that waits for the connection to time out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    writer.set_tap(nullptr);
    // Shows that no connection was made, so the stop really met a broker that does not answer.
    EXPECT_EQ(node.counts().connects, 0u);
  }
  std::fclose(out);
  for (const int c : fillers) close(c);
  close(listener);
}

}  // namespace
}  // namespace gateway
}  // namespace vek
