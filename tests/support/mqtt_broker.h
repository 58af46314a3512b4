#pragma once
// Test support: Debian's mosquitto broker on a free loopback port with a
// configuration file of its own, and a small MQTT client (libmosquitto) that
// keeps every message it receives, for the tests of the gateway's nodes.
//
// The broker persists its state in the test's directory (sessions and
// retained messages, saved every second and at a clean stop), so a client
// with a persistent session gets what was published while it was away, also
// across a restart of the broker; kill() ends it, restart() starts it
// again on the same port.
//
// Needs libmosquitto (the test links it) and /usr/sbin/mosquitto; a test
// skips when have_mosquitto() is false.
//
// Ownership: the test owns the MqttBroker (its process) and the MqttClient
// (its libmosquitto handle and thread).
// Thread safety: MqttClient's message hook runs on its network thread and
// takes the lock that every accessor takes; every other method from the
// test's thread.

#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "free_port.h"

namespace vek {
namespace testsupport {

constexpr const char* kMosquittoPath = "/usr/sbin/mosquitto";

inline bool have_mosquitto() { return access(kMosquittoPath, X_OK) == 0; }

class MqttBroker {
 public:
  // Set before start(). Anonymous clients, or only those the password_file
  // of `extraConfig` knows.
  bool allowAnonymous = true;
  // Lines appended to the configuration after the plain listener's:
  // password_file, acl_file, and further listeners with their TLS files
  // (each "listener PORT 127.0.0.1" line first, then its settings).
  std::string extraConfig;

  // Writes the configuration into `dir` and starts the broker on a free
  // port; false with `error`.
  bool start(const std::string& dir, std::string& error) {
    m_dir = dir;
    for (int attempt = 0; attempt < 3; ++attempt) {
      m_port = free_tcp_port();
      std::ofstream conf(dir + "/mosquitto.conf");
      conf << "listener " << m_port << " 127.0.0.1\n"
           << "allow_anonymous " << (allowAnonymous ? "true" : "false") << "\n"
           << "persistence true\n"
           << "persistence_location " << dir << "/\n"
           << "autosave_interval 1\n"
           << "max_queued_messages 0\n"
           << "log_dest stderr\n";
      // As root the broker would drop to its own user, which cannot write
      // its state into the test's directory.
      if (geteuid() == 0) conf << "user root\n";
      conf << extraConfig;
      conf.close();
      if (restart(error)) return true;
    }
    return false;
  }
  // Starts the broker again on its port, once it accepts connections.
  bool restart(std::string& error) {
    m_process.reset(new ChildProcess());
    if (!m_process->start(kMosquittoPath, {"-c", m_dir + "/mosquitto.conf"}, error)) return false;
    for (int i = 0; i < 500; ++i) {
      if (accepts()) return true;
      int status = 0;
      if (m_process->wait_exit(std::chrono::milliseconds(10), status)) {
        error = "mosquitto exited with " + std::to_string(status) + ": " + m_process->stderr_tail();
        return false;
      }
    }
    error = "mosquitto does not accept on port " + std::to_string(m_port);
    return false;
  }
  // SIGTERM: the broker saves its state and drops every connection without
  // a word to the clients. (After a SIGKILL, mosquitto 2.0.11 did not bring
  // back a session it had saved while the client was connected.)
  void kill() {
    if (!m_process) return;
    m_process->signal(SIGTERM);
    int status = 0;
    m_process->wait_exit(std::chrono::seconds(10), status);
  }
  std::string log_tail(std::size_t n = 20) { return m_process ? m_process->stderr_tail(n) : std::string(); }
  int port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  bool accepts() const { return loopback_accepts(m_port); }

  std::string m_dir;
  int m_port = -1;
  std::unique_ptr<ChildProcess> m_process;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class MqttClient {
 public:
  // `persistent`: the broker keeps the session (its subscriptions and the
  // QoS 1 messages for it) while the client is away.
  MqttClient(const std::string& clientId, bool persistent) {
    mosquitto_lib_init();
    m_mosq = mosquitto_new(clientId.c_str(), !persistent, this);
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
    mosquitto_connect_with_flags_callback_set(m_mosq, [](mosquitto* m, void* self, int rc, int flags) {
      MqttClient* c = static_cast<MqttClient*>(self);
      if (rc != 0) return;
      std::vector<std::string> topics;
      {
        std::lock_guard<std::mutex> lk(c->m_lock);
        topics = c->m_topics;
        ++c->m_connects;
      }
      // A session the broker kept has its subscriptions.
      const bool sessionPresent = (flags & 1) != 0;
      if (!sessionPresent)
        for (const std::string& t : topics) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
      c->m_cv.notify_all();
    });
    mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
      MqttClient* c = static_cast<MqttClient*>(self);
      std::lock_guard<std::mutex> lk(c->m_lock);
      ++c->m_subscribed;
      c->m_cv.notify_all();
    });
    mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* msg) {
      MqttClient* c = static_cast<MqttClient*>(self);
      MqttMessage m;
      m.topic = msg->topic;
      if (msg->payload != nullptr) m.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
      m.retained = msg->retain;
      std::lock_guard<std::mutex> lk(c->m_lock);
      c->m_messages.push_back(std::move(m));
      c->m_cv.notify_all();
    });
  }
  ~MqttClient() {
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, true);
    mosquitto_destroy(m_mosq);
    mosquitto_lib_cleanup();
  }
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Set before connect(): log in as `user`.
  void login(const std::string& user, const std::string& password) {
    mosquitto_username_pw_set(m_mosq, user.c_str(), password.c_str());
  }
  // Connects and subscribes `topics` (again at every reconnect); true once
  // the broker confirmed the subscriptions.
  bool connect(int port, const std::vector<std::string>& topics) {
    {
      std::lock_guard<std::mutex> lk(m_lock);
      m_topics = topics;
    }
    if (mosquitto_connect(m_mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, std::chrono::seconds(10), [&] { return m_subscribed >= topics.size(); });
  }
  bool publish(const std::string& topic, const std::string& payload, bool retain = false) {
    return mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                             retain) == MOSQ_ERR_SUCCESS;
  }
  // Waits until `done(messages)` holds (called under the lock), looking
  // every 20 ms rather than at every message: a fleet's messages come in
  // thousands.
  bool wait(const std::function<bool(const std::vector<MqttMessage>&)>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(m_lock);
        if (done(m_messages)) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<MqttMessage> messages() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_messages;
  }
  int connects() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_connects;
  }

 private:
  mosquitto* m_mosq = nullptr;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::string> m_topics;    // guarded by m_lock
  std::vector<MqttMessage> m_messages;  // guarded by m_lock
  std::size_t m_subscribed = 0;         // guarded by m_lock
  int m_connects = 0;                   // guarded by m_lock
};

}  // namespace testsupport
}  // namespace vek
