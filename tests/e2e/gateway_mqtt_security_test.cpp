// End to end through the real gateway and Debian's mosquitto with login,
// access control and TLS, as a deployment that follows the README runs it.
//
// LoginAccessControlAndDevicesNobodyHolds: a broker with password_file and
// acl_file (each node may write only its own topics, by user name). A node
// with the right password runs a device's commands; one with a wrong
// password is refused and says so; a node that logs in as "a" but calls
// itself "b" reaches none of b's topics. A command for a device that no node
// holds is answered within 2 s, once, by the node.
//
// TlsChecksTheBrokerAndShowsTheClientCertificate: TLS listeners with
// certificates made here by openssl. The node connects when it trusts the
// broker's CA and the certificate names the host; it is refused with
// another CA, without the client certificate the listener asks for, and
// with a certificate for another host unless --mqtt-tls-insecure.
//
// Skip without mosquitto or openssl (scripts/deps installs them).

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "gateway_run.h"
#include "json_check.h"
#include "mqtt_broker.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace vek {
namespace testsupport {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool have_tools() { return have_mosquitto() && access("/usr/bin/openssl", X_OK) == 0; }

// Runs a shell script; false with its standard error.
bool sh(const std::string& script, std::string& error) {
  ChildProcess p;
  if (!p.start("/bin/sh", {"-ec", script}, error)) return false;
  int status = -1;
  if (!p.wait_exit(seconds(60), status) || status != 0) {
    error = "failed: " + script + "\n" + p.stderr_tail();
    return false;
  }
  return true;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool stderr_has(ChildProcess& p, const std::string& part, milliseconds limit = seconds(20)) {
  return wait_until([&] { return p.stderr_tail(200).find(part) != std::string::npos; }, limit);
}

json last_on(const std::vector<MqttMessage>& ms, const std::string& topic) {
  for (auto it = ms.rbegin(); it != ms.rend(); ++it)
    if (it->topic == topic) return json::parse(it->payload, nullptr, false);
  return json();
}

bool node_online(const std::vector<MqttMessage>& ms, const std::string& node) {
  const json p = last_on(ms, "devlink/" + node + "/presence");
  return p.is_object() && p.value("online", false);
}

std::vector<json> answers(const std::vector<MqttMessage>& ms, const std::string& id) {
  std::vector<json> out;
  for (const MqttMessage& m : ms) {
    if (m.topic.size() < 8 || m.topic.compare(m.topic.size() - 8, 8, "/results") != 0) continue;
    const json j = json::parse(m.payload, nullptr, false);
    if (j.is_object() && j.value("id", "") == id) out.push_back(j);
  }
  return out;
}

std::size_t on_topics_of(const std::vector<MqttMessage>& ms, const std::string& prefix) {
  std::size_t n = 0;
  for (const MqttMessage& m : ms) n += m.topic.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// SIGINT to all at once (a node that never reached the broker waits its
// flush limit), then each ends cleanly.
void stop_all(const std::vector<ChildProcess*>& programs) {
  for (ChildProcess* p : programs) p->signal(SIGINT);
  for (ChildProcess* p : programs) ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*p));
}

// A gateway node; its start is not waited for (a refused node starts all
// the same: the broker is retried).
RunningGateway node(const std::string& name, const std::string& broker, std::vector<std::string> more) {
  std::vector<std::string> args = {"--mqtt", broker, "--node", name};
  args.insert(args.end(), more.begin(), more.end());
  std::string error;
  RunningGateway g = start_gateway(args, error);
  EXPECT_GT(g.port, 0) << error;
  return g;
}

TEST(GatewayMqttSecurity, LoginAccessControlAndDevicesNobodyHolds) {
  if (!have_tools()) GTEST_SKIP() << "mosquitto or openssl missing (scripts/deps installs them)";
  TempDir dir("e2e_mqtt_login_");
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  ASSERT_TRUE(sh("cd '" + dir.path + "'; mosquitto_passwd -c -b passwd a secret-a 2>/dev/null;"
                 " mosquitto_passwd -b passwd b secret-b; mosquitto_passwd -b passwd client secret-c",
                 error))
      << error;
  // As tools/gateway/README.md gives it: a node's own topics by its user
  // name, the devices' topics, every node's presence; operators read all
  // and write the command topics.
  write(dir.path + "/acl",
        "user client\n"
        "topic read devlink/#\n"
        "topic write devlink/+/cmd\n"
        "topic write devlink/device/+/cmd\n"
        "pattern readwrite devlink/%u/#\n"
        "pattern read devlink/+/presence\n"
        "pattern read devlink/device/+/cmd\n"
        "pattern readwrite devlink/device/+/presence\n"
        "pattern write devlink/device/+/events\n");
  write(dir.path + "/a.password", "secret-a\n");
  write(dir.path + "/wrong.password", "not-the-password\n");
  MqttBroker broker;
  broker.allowAnonymous = false;
  broker.extraConfig = "password_file " + dir.path + "/passwd\nacl_file " + dir.path + "/acl\n";
  ASSERT_TRUE(broker.start(dir.path, error)) << error;

  MqttClient client("e2e-operator", false);
  client.login("client", "secret-c");
  ASSERT_TRUE(client.connect(broker.port(), {"devlink/#"}));

  RunningGateway a = node("a", broker.address(), {"--mqtt-user", "a", "--mqtt-password-file", dir.path + "/a.password"});
  ASSERT_GT(a.port, 0);
  ASSERT_TRUE(client.wait([](const std::vector<MqttMessage>& ms) { return node_online(ms, "a"); }))
      << a.process->stderr_tail();
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH, quiet_sim_args(a.port, "0", {"--devices", "1", "--id-prefix", "SEC"}), error))
      << error;
  const std::string id = "SEC000001";
  ASSERT_TRUE(client.wait([&](const std::vector<MqttMessage>& ms) {
    const json p = last_on(ms, "devlink/device/" + id + "/presence");
    return p.is_object() && p.value("online", false);
  })) << sim.stderr_tail();

  // The held device's command runs on its node; one for a device nobody
  // holds is answered, once, within 2 s.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.publish("devlink/device/" + id + "/cmd", R"({"id":"held","cmd":"gps on )" + id + "\"}"));
  ASSERT_TRUE(client.publish("devlink/device/NOBODY%2F1/cmd", R"({"id":"unheld","cmd":"io NOBODY/1"})"));
  ASSERT_TRUE(client.wait(
      [](const std::vector<MqttMessage>& ms) { return !answers(ms, "held").empty() && !answers(ms, "unheld").empty(); },
      seconds(2)))
      << a.process->stderr_tail();
  const auto answered = std::chrono::steady_clock::now() - asked;
  const json held = answers(client.messages(), "held").front();
  EXPECT_EQ(held.value("node", ""), "a");
  EXPECT_TRUE(held.value("ok", false)) << held;
  const json unheld = answers(client.messages(), "unheld").front();
  EXPECT_EQ(unheld.value("node", ""), "a");
  EXPECT_FALSE(unheld.value("ok", true)) << unheld;
  EXPECT_EQ(unheld.value("deviceid", ""), "NOBODY/1") << unheld;
  EXPECT_EQ(unheld.value("error", ""), "no node holds device \"NOBODY/1\"") << unheld;
  EXPECT_EQ(unheld.value("via", ""), "devlink/device/NOBODY%2F1/cmd") << unheld;
  std::fprintf(stderr, "the unheld device's answer came after %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<milliseconds>(answered).count()));

  // A wrong password: refused, said on standard error, nothing published.
  RunningGateway wrong =
      node("w", broker.address(), {"--mqtt-user", "a", "--mqtt-password-file", dir.path + "/wrong.password"});
  ASSERT_GT(wrong.port, 0);
  EXPECT_TRUE(stderr_has(*wrong.process, "refused the connection: Connection Refused: not authorised"))
      << wrong.process->stderr_tail();

  // Logged in as a, calling itself b: none of b's topics are its own.
  RunningGateway impostor =
      node("b", broker.address(), {"--mqtt-user", "a", "--mqtt-password-file", dir.path + "/a.password"});
  ASSERT_GT(impostor.port, 0);
  ASSERT_TRUE(impostor.out->wait([](const std::vector<json>& ls) { return !with(ls, "mqtt", "connected").empty(); }))
      << impostor.process->stderr_tail();
  ASSERT_TRUE(client.publish("devlink/b/cmd", R"({"id":"to-b","cmd":"media"})"));
  // a's own node topic still works, through the same broker, meanwhile.
  ASSERT_TRUE(client.publish("devlink/a/cmd", R"({"id":"to-a","cmd":"media"})"));
  ASSERT_TRUE(client.wait([](const std::vector<MqttMessage>& ms) { return !answers(ms, "to-a").empty(); }));
  std::this_thread::sleep_for(milliseconds(1000));
  const std::vector<MqttMessage> ms = client.messages();
  EXPECT_TRUE(answers(ms, "to-b").empty()) << "the impostor took b's command";
  EXPECT_EQ(on_topics_of(ms, "devlink/b/"), 1u) << "only the client's own command is on b's topics";
  EXPECT_EQ(on_topics_of(ms, "devlink/w/"), 0u);
  EXPECT_EQ(answers(ms, "unheld").size(), 1u) << "one answer, from one node";

  std::fprintf(stderr, "refused node: %s\n", wrong.process->stderr_tail(3).c_str());
  stop_all({impostor.process.get(), wrong.process.get(), a.process.get()});
  sim.signal(SIGINT);
}

// A CA and the certificates it signs, made with openssl: EC keys, a day long.
bool make_certificates(const std::string& dir, std::string& error) {
  const std::string req = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -batch";
  const std::string sign = "openssl x509 -req -days 1 -CAcreateserial";
  return sh("cd '" + dir + "'\n" +
                // Two CAs: the broker's, and one the node must not trust for it.
                "for ca in ca other-ca; do " + req +
                " -x509 -days 1 -subj /CN=$ca -keyout $ca.key -out $ca.pem 2>/dev/null; done\n" +
                // The broker for 127.0.0.1, a broker for another host, a client.
                "for c in server:IP:127.0.0.1 elsewhere:DNS:elsewhere.invalid client:DNS:client; do\n"
                "  n=${c%%:*}; san=${c#*:}\n  " +
                req + " -subj /CN=$n -keyout $n.key -out $n.csr 2>/dev/null\n"
                      "  printf 'subjectAltName=%s\\n' \"$san\" > $n.ext\n  " +
                sign + " -in $n.csr -CA ca.pem -CAkey ca.key -extfile $n.ext -out $n.pem 2>/dev/null\n"
                       "done\n",
            error);
}

TEST(GatewayMqttSecurity, TlsChecksTheBrokerAndShowsTheClientCertificate) {
  if (!have_tools()) GTEST_SKIP() << "mosquitto or openssl missing (scripts/deps installs them)";
  TempDir dir("e2e_mqtt_tls_");
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  ASSERT_TRUE(make_certificates(dir.path, error)) << error;
  const std::string d = dir.path + "/";
  // One listener that asks for a client certificate, one whose certificate
  // names another host; the plain one is the watcher's.
  const int tlsPort = free_tcp_port();
  const int elsewherePort = free_tcp_port();
  MqttBroker broker;
  broker.extraConfig = "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + d + "ca.pem\ncertfile " + d +
                       "server.pem\nkeyfile " + d + "server.key\nrequire_certificate true\n" + "listener " +
                       std::to_string(elsewherePort) + " 127.0.0.1\ncafile " + d + "ca.pem\ncertfile " + d +
                       "elsewhere.pem\nkeyfile " + d + "elsewhere.key\n";
  ASSERT_TRUE(broker.start(dir.path, error)) << error;
  MqttClient client("e2e-tls-watcher", false);
  ASSERT_TRUE(client.connect(broker.port(), {"devlink/+/presence"}));

  const std::string tls = "127.0.0.1:" + std::to_string(tlsPort);
  const std::vector<std::string> clientCert = {"--mqtt-cert", d + "client.pem", "--mqtt-key", d + "client.key"};
  auto with_files = [&](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  RunningGateway good = node("good", tls, with_files({"--mqtt-cafile", d + "ca.pem"}, clientCert));
  ASSERT_GT(good.port, 0);
  EXPECT_TRUE(client.wait([](const std::vector<MqttMessage>& ms) { return node_online(ms, "good"); }))
      << good.process->stderr_tail();

  struct Refused {
    const char* node;
    std::string broker;
    std::vector<std::string> args;
    const char* said;  // on standard error
  };
  const Refused refused[] = {
      {"untrusting", tls, with_files({"--mqtt-cafile", d + "other-ca.pem"}, clientCert), "certificate verify failed"},
      {"nocert", tls, {"--mqtt-cafile", d + "ca.pem"}, "cannot connect"},
      {"wrongname", "127.0.0.1:" + std::to_string(elsewherePort), {"--mqtt-cafile", d + "ca.pem"},
       "certificate verify failed"},
  };
  std::vector<RunningGateway> nodes;
  for (const Refused& r : refused) {
    nodes.push_back(node(r.node, r.broker, r.args));
    ASSERT_GT(nodes.back().port, 0) << r.node;
    EXPECT_TRUE(stderr_has(*nodes.back().process, r.said)) << r.node << ": " << nodes.back().process->stderr_tail();
  }
  // The name is not checked when told so; the CA still is.
  RunningGateway insecure = node("insecure", "127.0.0.1:" + std::to_string(elsewherePort),
                                 {"--mqtt-cafile", d + "ca.pem", "--mqtt-tls-insecure"});
  ASSERT_GT(insecure.port, 0);
  EXPECT_TRUE(client.wait([](const std::vector<MqttMessage>& ms) { return node_online(ms, "insecure"); }))
      << insecure.process->stderr_tail();
  const std::vector<MqttMessage> ms = client.messages();
  for (const Refused& r : refused) EXPECT_FALSE(node_online(ms, r.node)) << r.node;

  std::vector<ChildProcess*> all = {insecure.process.get(), good.process.get()};
  for (RunningGateway& g : nodes) {
    std::fprintf(stderr, "refused node: %s\n", g.process->stderr_tail(3).c_str());
    all.push_back(g.process.get());
  }
  stop_all(all);
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
