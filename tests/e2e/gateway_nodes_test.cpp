// End to end through the real programs and Debian's mosquitto: gateways as
// access nodes of one deployment.
//
// TwoNodesHundredDevices: two nodes, 50 simulated devices each; a client
// that knows only device ids asks every device through its command topic
// and gets each answer from the node that holds it. The broker is killed
// (SIGTERM: it saves the client's session and drops every connection) and
// restarted while both nodes write lines: the client then holds every line
// each node wrote, byte for byte and numbered without a gap. A node stopped by its signal turns
// its devices' presence offline; a node killed outright is turned offline
// by its will, and its devices with it by the presence rule (same epoch).
//
// SplitServers: a media-only node (--server-type 2) and a signalling-only
// node (--server-type 1); the client opens a device's live video by its id:
// open on the media node, then the open with that session id and the media
// node's address on the node holding the device. The media node records
// the device's stream, the clip byte for byte; closing it there ends the
// device's media link, closing it on the signalling node sends the close.
//
// Skip without mosquitto (scripts/deps installs it) or the test media.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gateway_run.h"
#include "json_check.h"
#include "mqtt_broker.h"
#include "read_file.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace vek {
namespace testsupport {
namespace {

using std::chrono::milliseconds;
using nlohmann::json;

constexpr int kPerNode = 50;

std::string device_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "NOD%04d", n);
  return id;
}

json parse(const std::string& payload) { return json::parse(payload, nullptr, false); }

// The last retained-or-live payload of `topic`.
json last_on(const std::vector<MqttMessage>& ms, const std::string& topic) {
  for (auto it = ms.rbegin(); it != ms.rend(); ++it)
    if (it->topic == topic) return parse(it->payload);
  return json();
}

// The results that answer request `id`.
std::vector<json> answers(const std::vector<MqttMessage>& ms, const std::string& id) {
  std::vector<json> out;
  for (const MqttMessage& m : ms) {
    if (m.topic.size() < 8 || m.topic.compare(m.topic.size() - 8, 8, "/results") != 0) continue;
    json j = parse(m.payload);
    if (j.is_object() && j.value("id", "") == id) out.push_back(j);
  }
  return out;
}

// Every device of `ids` reads `online` in its presence, held by `node`.
bool presence_is(const std::vector<MqttMessage>& ms, const std::vector<std::string>& ids, const std::string& node,
                 bool online) {
  for (const std::string& id : ids) {
    const json p = last_on(ms, "devlink/device/" + id + "/presence");
    if (!p.is_object() || p.value("online", !online) != online || p.value("node", "") != node) return false;
  }
  return true;
}

std::vector<std::string> ids_of(int first, int count) {
  std::vector<std::string> ids;
  for (int n = first; n < first + count; ++n) ids.push_back(device_id(n));
  return ids;
}

// What the client got of a node's events topic, by seq: the line as the
// node wrote it (the payload without "node" and "seq"); `repeats` counts
// the lines sent twice.
std::map<long, std::string> node_lines(const std::vector<MqttMessage>& ms, const std::string& node,
                                       int* repeats = nullptr) {
  const std::string head = "{\"node\":\"" + node + "\",\"seq\":";
  std::map<long, std::string> out;
  for (const MqttMessage& m : ms) {
    if (m.topic != "devlink/" + node + "/events" || m.payload.compare(0, head.size(), head) != 0) continue;
    std::size_t end = 0;
    const long seq = std::stol(m.payload.substr(head.size()), &end);
    const std::string line = "{" + m.payload.substr(head.size() + end + 1);
    if (!out.emplace(seq, line).second && repeats != nullptr) ++*repeats;
  }
  return out;
}

RunningGateway start_node(const std::string& node, const MqttBroker& broker, std::vector<std::string> more,
                          std::string& error) {
  std::vector<std::string> args = {"--mqtt", broker.address(), "--node", node};
  args.insert(args.end(), more.begin(), more.end());
  return start_gateway(args, error);
}

TEST(GatewayNodes, TwoNodesHundredDevices) {
  if (!have_mosquitto()) GTEST_SKIP() << "mosquitto missing (scripts/deps installs it)";
  TempDir dir("e2e_nodes_");
  ASSERT_FALSE(dir.path.empty());
  MqttBroker broker;
  std::string error;
  ASSERT_TRUE(broker.start(dir.path, error)) << error;
  // The client's session outlives the broker's restart.
  MqttClient client("e2e-watcher", true);
  ASSERT_TRUE(client.connect(broker.port(), {"devlink/#"}));

  RunningGateway a = start_node("a", broker, {}, error);
  ASSERT_GT(a.port, 0) << error;
  RunningGateway b = start_node("b", broker, {}, error);
  ASSERT_GT(b.port, 0) << error;
  ChildProcess simA;
  ChildProcess simB;
  ASSERT_TRUE(simA.start(DEVLINK_SIM_PATH,
                         quiet_sim_args(a.port, "1",
                                        {"--devices", std::to_string(kPerNode), "--id-prefix", "NOD", "--id-width",
                                         "4", "--id-start", "1"}),
                         error))
      << error;
  ASSERT_TRUE(simB.start(DEVLINK_SIM_PATH,
                         quiet_sim_args(b.port, "1",
                                        {"--devices", std::to_string(kPerNode), "--id-prefix", "NOD", "--id-width",
                                         "4", "--id-start", std::to_string(kPerNode + 1)}),
                         error))
      << error;
  const std::vector<std::string> idsA = ids_of(1, kPerNode);
  const std::vector<std::string> idsB = ids_of(kPerNode + 1, kPerNode);
  ASSERT_TRUE(client.wait([&](const std::vector<MqttMessage>& ms) {
    return presence_is(ms, idsA, "a", true) && presence_is(ms, idsB, "b", true);
  })) << simA.stderr_tail() << a.process->stderr_tail() << b.process->stderr_tail();

  // By id alone: each answer comes from the device's node.
  for (int n = 1; n <= 2 * kPerNode; ++n) {
    const json request = {{"id", "q" + std::to_string(n)}, {"cmd", "io " + device_id(n)}};
    ASSERT_TRUE(client.publish("devlink/device/" + device_id(n) + "/cmd", request.dump()));
  }
  ASSERT_TRUE(client.wait([](const std::vector<MqttMessage>& ms) {
    std::set<std::string> answered;
    for (const MqttMessage& m : ms) {
      if (m.topic != "devlink/a/results" && m.topic != "devlink/b/results") continue;
      const json j = parse(m.payload);
      if (j.is_object() && j.contains("id") && j["id"].is_string()) answered.insert(j["id"].get<std::string>());
    }
    return answered.size() >= static_cast<std::size_t>(2 * kPerNode);
  })) << a.process->stderr_tail() << b.process->stderr_tail();
  for (int n = 1; n <= 2 * kPerNode; ++n) {
    const std::vector<json> got = answers(client.messages(), "q" + std::to_string(n));
    ASSERT_EQ(got.size(), 1u) << n;
    EXPECT_EQ(got[0].value("node", ""), n <= kPerNode ? "a" : "b") << got[0];
    EXPECT_EQ(got[0].value("cmd", ""), "io") << got[0];
    EXPECT_EQ(got[0].value("ok", false), true) << got[0];
    EXPECT_EQ(got[0].value("deviceid", ""), device_id(n)) << got[0];
    EXPECT_EQ(got[0].value("via", ""), "devlink/device/" + device_id(n) + "/cmd") << got[0];
  }

  // The broker goes while both nodes write (the devices report positions
  // and each node runs commands), and comes back.
  broker.kill();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(a.process->write_stdin("media\n"));
    ASSERT_TRUE(b.process->write_stdin("media\n"));
  }
  ASSERT_TRUE(a.out->wait([](const std::vector<json>& ls) { return with(ls, "mqtt", "disconnected").size() >= 1; }));
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(broker.restart(error)) << error;
  ASSERT_TRUE(a.out->wait([](const std::vector<json>& ls) { return with(ls, "mqtt", "connected").size() >= 2; }));
  ASSERT_TRUE(b.out->wait([](const std::vector<json>& ls) { return with(ls, "mqtt", "connected").size() >= 2; }));
  ASSERT_TRUE(a.process->write_stdin("media\n"));

  // Every line of each node's output reached the client, whole and in
  // sequence, once the output has settled. Lines of different threads may
  // be numbered in another order than they were printed, so the first N
  // numbers match the N lines printed only when no line is between its
  // number and its printing: the comparison waits for that.
  for (RunningGateway* g : {&a, &b}) {
    const std::string node = g == &a ? "a" : "b";
    SCOPED_TRACE(node);
    std::vector<std::string> out;
    std::map<long, std::string> got;
    int repeats = 0;
    // The lines numbered up to the count printed, as a set.
    auto published = [&] {
      std::multiset<std::string> p;
      for (const auto& kv : got)
        if (kv.first <= static_cast<long>(out.size())) p.insert(kv.second);
      return p;
    };
    const bool settled = client.wait(
        [&](const std::vector<MqttMessage>& ms) {
          out = g->process->stdout_lines();
          repeats = 0;
          got = node_lines(ms, node, &repeats);
          return got.size() >= out.size() && std::multiset<std::string>(out.begin(), out.end()) == published();
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(settled) << got.size() << " numbered of " << out.size() << " printed" << [&] {
      std::string d;
      const std::multiset<std::string> printed(out.begin(), out.end());
      const std::multiset<std::string> sent = published();
      for (long s = 1; s <= static_cast<long>(out.size()); ++s)
        if (!got.count(s)) d += "\nmissing: " + std::to_string(s);
      for (const std::string& l : printed)
        if (!sent.count(l)) d += "\nprinted only: " + l;
      for (const std::string& l : sent)
        if (!printed.count(l)) d += "\npublished only: " + l;
      return d;
    }();
    EXPECT_EQ(got.begin()->first, 1);
    EXPECT_EQ(got.rbegin()->first, static_cast<long>(got.size())) << "a gap in the numbers";
    std::printf("node %s: %zu lines, %d sent twice after the broker's restart\n", node.c_str(), out.size(), repeats);
  }

  // Still one answer each, seconds and a broker restart later: the broker
  // going down sent every node's will while the requests' grace ran, and a
  // node that then took the holder for dead answered for its devices too.
  for (int n = 1; n <= 2 * kPerNode; ++n)
    EXPECT_EQ(answers(client.messages(), "q" + std::to_string(n)).size(), 1u) << n;

  // Node b stops: its devices go offline in their presence, then the node.
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*b.process));
  ASSERT_TRUE(client.wait([&](const std::vector<MqttMessage>& ms) { return presence_is(ms, idsB, "b", false); }));
  EXPECT_EQ(last_on(client.messages(), "devlink/b/presence").value("online", true), false);

  // Node a dies: its will turns the node offline, which its devices'
  // presence refers to by the epoch.
  a.process->signal(SIGKILL);
  ASSERT_TRUE(client.wait([](const std::vector<MqttMessage>& ms) {
    const json p = last_on(ms, "devlink/a/presence");
    return p.is_object() && p.value("online", true) == false;
  }));
  const std::vector<MqttMessage> ms = client.messages();
  const json nodeA = last_on(ms, "devlink/a/presence");
  for (const std::string& id : idsA) {
    const json p = last_on(ms, "devlink/device/" + id + "/presence");
    EXPECT_EQ(p.value("epoch", ""), nodeA.value("epoch", "?")) << p;
  }
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(simA));
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(simB));
}

TEST(GatewayNodes, SplitServers) {
  if (!have_mosquitto()) GTEST_SKIP() << "mosquitto missing (scripts/deps installs it)";
  if (!VEK_TEST_MEDIA) GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
  const std::string clip = read_file(VEK_TEST_CLIP_10S);
  ASSERT_FALSE(clip.empty());
  TempDir dir("e2e_split_");
  ASSERT_FALSE(dir.path.empty());
  MqttBroker broker;
  std::string error;
  ASSERT_TRUE(broker.start(dir.path, error)) << error;
  MqttClient client("e2e-split", false);
  ASSERT_TRUE(client.connect(broker.port(), {"devlink/#"}));

  RunningGateway media = start_node("m", broker, {"--server-type", "2", "--media-ip", "127.0.0.1", "--record-dir", dir.path}, error);
  ASSERT_GT(media.port, 0) << error;
  RunningGateway signalling = start_node("s", broker, {"--server-type", "1"}, error);
  ASSERT_GT(signalling.port, 0) << error;
  const std::string id = "SPL0001";
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        quiet_sim_args(signalling.port, "1",
                                       {"--ids", id, "--clip", VEK_TEST_CLIP_10S, "--frame-rate", "250"}),
                        error))
      << error;
  ASSERT_TRUE(client.wait([&](const std::vector<MqttMessage>& ms) { return presence_is(ms, {id}, "s", true); }));

  auto ask = [&](const std::string& topic, const std::string& rid, const std::string& cmd) {
    EXPECT_TRUE(client.publish(topic, json({{"id", rid}, {"cmd", cmd}}).dump()));
    EXPECT_TRUE(client.wait([&](const std::vector<MqttMessage>& ms) { return !answers(ms, rid).empty(); }))
        << rid << " unanswered\n"
        << media.process->stderr_tail() << signalling.process->stderr_tail();
    const std::vector<json> got = answers(client.messages(), rid);
    return got.empty() ? json() : got.front();
  };

  // The media node makes the session; the node holding the device, found
  // by the device's topic, tells the device to bring it to the media node.
  const json opened = ask("devlink/m/cmd", "m1", "open " + id + " 1");
  ASSERT_EQ(opened.value("ok", false), true) << opened;
  const std::string session = opened.value("session", "");
  ASSERT_EQ(session.size(), 36u) << opened;
  const std::string mediaAddress = opened.value("media_ip", "") + ":" + std::to_string(opened.value("media_port", 0));
  EXPECT_EQ(opened.value("media_port", 0), media.port) << opened;
  const json told =
      ask("devlink/device/" + id + "/cmd", "s1", "open " + id + " 1 0 " + session + " " + mediaAddress);
  ASSERT_EQ(told.value("ok", false), true) << told;
  EXPECT_EQ(told.value("node", ""), "s") << told;

  // More than one pass of the clip reaches the media node.
  const std::string mediaHandle = opened.value("handle", "");
  int asked = 0;
  long frames = 0;
  while (frames < 300 && asked < 300) {
    const json list = ask("devlink/m/cmd", "r" + std::to_string(++asked), "recordings");
    for (const json& r : list.value("recordings", json::array()))
      if (r.value("handle", "") == mediaHandle) frames = r.value("frames", 0L);
    if (frames < 300) std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_GE(frames, 300) << sim.stderr_tail();

  // Closing on the media node ends the device's link; on the signalling
  // node it sends the close.
  const json closed = ask("devlink/m/cmd", "m2", "close " + mediaHandle);
  ASSERT_EQ(closed.value("ok", false), true) << closed;
  const json stopped = ask("devlink/s/cmd", "s2", "close " + told.value("handle", ""));
  EXPECT_EQ(stopped.value("ok", false), true) << stopped;
  const std::string linkEnded = "[" + id + "] media link 0/0: closed";
  const std::string closeRequest = "[" + id + "] close request for media link 0/0";
  EXPECT_TRUE(wait_until([&] {
    bool ended = false;
    bool request = false;
    for (const std::string& l : sim.stderr_lines()) {
      ended = ended || l.rfind(linkEnded, 0) == 0;
      request = request || l.rfind(closeRequest, 0) == 0;
    }
    return ended && request;
  })) << sim.stderr_tail();

  // The file: the clip, again and again, cut at a frame.
  const std::string bytes = read_file(dir.path + "/" + closed.value("file", ""));
  ASSERT_GT(bytes.size(), clip.size());
  EXPECT_TRUE(bytes.compare(0, clip.size(), clip) == 0) << "the first pass is not the clip";
  std::string passes;
  while (passes.size() < bytes.size()) passes += clip;
  EXPECT_TRUE(passes.compare(0, bytes.size(), bytes) == 0) << "not the clip looping";
  EXPECT_GE(closed.value("frames", 0L), frames) << closed;

  // A media-only node sees no events; a signalling-only one records nothing.
  EXPECT_TRUE(events(media.out->snapshot(), 26).empty());
  EXPECT_TRUE(with(signalling.out->snapshot(), "record", "start").empty());
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim));
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*signalling.process));
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*media.process));
  EXPECT_TRUE(media.out->bad().empty());
  EXPECT_TRUE(signalling.out->bad().empty());
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
