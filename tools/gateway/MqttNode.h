#pragma once
// vek::gateway::MqttNode: the gateway as one access node of a deployment of
// several, over an MQTT broker (libmosquitto, MQTT 3.1.1). It taps every
// output line of the EventWriter and publishes it; it takes command lines
// from the broker and hands them to the input thread, which runs them as if
// typed; it keeps retained presence topics of the node and of the devices
// it holds (registered here and not offline since).
//
// Topics (NODE: the --node name; ID: a device id as topic_word() writes it):
//   devlink/NODE/events         every output line, QoS 1
//   devlink/device/ID/events    the lines of device ID: its events, and the
//                               notices that name it
//   devlink/NODE/results        the results of commands that came over MQTT
//   devlink/NODE/presence       retained {"node","online","epoch","time"};
//                               the node's will sets "online":false
//   devlink/device/ID/presence  retained {"deviceid","node","online","epoch","time"}
//   devlink/NODE/cmd            commands for this node (subscribed)
//   devlink/device/ID/cmd       commands for whichever node holds ID
//                               (every node subscribes devlink/device/+/cmd
//                               and runs those of the devices it holds)
// Every node also reads the presence topics (devlink/+/presence,
// devlink/device/+/presence), so that a command for a device that no live
// node holds is answered all the same: after kUnheldGrace, by one node (the
// first by name of those online), with "ok":false and the reason.
// A published line is the output line with "node" and "seq" in front:
// {"node":"a","seq":17,"time":...}. "seq" counts every line of the node from
// 1, also the ones dropped, so a gap shows a loss and a repeat a resend.
//
// Delivery: lines wait in a queue of at most `maxQueued` messages (presence
// messages and the node's own notices are not counted and never dropped);
// a line that does not fit is dropped and counted, and the next
// {"mqtt":"connected",...,"dropped":N} notice says how many so far. A message leaves the queue when the broker has
// acknowledged it; on a lost connection the unacknowledged ones go back to
// the front and are sent again, in order, after the reconnect (at least
// once: a client drops repeats by "seq"). Reconnects back off from
// kBackoffMin to kBackoffMax; connects do not block the node's thread (a
// stop is never held up by a broker host that does not answer) and give up
// after kConnectTimeout. Each connect also publishes the presence of
// the node and of every device held, and subscribes its command topics
// again (the broker may have restarted without them).
//
// A device is online when its presence says "online":true and its node's
// presence says "online":true with the same "epoch". A node that stops
// cleanly (stop()) rewrites its devices' presence offline itself; one that
// dies leaves them as they were, and its will turns the node's presence
// offline, which turns them offline by that rule; a node that starts anew
// has a new epoch, so presence left by its previous run counts as offline.
//
// Requests: a payload {"id":ID,"cmd":"LINE"} ("id" any JSON value, echoed
// in the result, optional) or the command line itself as plain text. The
// result line is the command's usual one with "id" and "via" (the topic
// the request came on) at its end. QoS 1 may deliver a request twice: a
// request whose "id" came on the same topic among the last kRecentIds is
// not run again. Retained messages on command topics are not run; "init",
// "uninit" and "quit" are refused (a node stops by its signal).
//
// Login and TLS: MqttSettings' user and password, and with a CA file the
// connection is TLS, the broker's certificate checked against it (and its
// host name, unless tlsInsecure); a client certificate and key when the
// broker asks for one. A broker that refuses the login, or a TLS handshake
// that fails, is retried with back-off like a lost connection, and said on
// standard error once per reason.
//
// Ownership: main() owns the node; the node borrows the EventWriter (which
// must outlive it) and owns its thread and the libmosquitto handle.
// Thread safety: on_line() from any thread; run_requests() and wake_fd()
// from the input thread; start(), stop() and counts() from the owner's.
// Every libmosquitto call runs on the node's own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EventWriter.h"
#include "JsonLine.h"

struct mosquitto;
struct mosquitto_message;

namespace vek {
namespace gateway {

// "HOST:PORT" ("[::1]:1883" for IPv6): true with both, or false with `error`.
bool parse_mqtt_address(const std::string& text, std::string& host, int& port, std::string& error);
// 1 to 64 characters of letters, digits, '-', '_' and '.'.
bool parse_node_name(const std::string& word, std::string& error);
// A device id as one topic level: '/', '+', '#', '%', control bytes, blanks
// and bytes from 0x80 up written %XX (upper-case hex), "%" alone for the
// empty id; so no device id reaches into another topic or breaks the
// broker's UTF-8 rule.
std::string topic_word(const std::string& id);
// The payload as published: `line` with "node" and "seq" in front.
std::string node_payload(const std::string& node, std::uint64_t seq, const std::string& line);

// One request from the broker.
struct MqttRequest {
  std::string key;    // topic and "id" when the request has one: for repeats
  std::string line;   // the command line
  JsonLine tag;       // "id" (when given) and "via", for the end of its result
  std::string name;   // the command's first word, for a refusal's "cmd"
  std::string error;  // set: refused unrun, with this reason
};
// Parses a payload that came on `topic`. Always fills `tag`; sets `error`
// for a payload that is no request.
MqttRequest parse_request(const std::string& topic, const std::string& payload);

constexpr std::chrono::milliseconds kBackoffMin{250};
constexpr std::chrono::milliseconds kBackoffMax{8000};
constexpr int kKeepAliveSeconds = 15;
// A connect (TCP and the broker's answer) that takes longer is given up
// and retried with back-off.
constexpr std::chrono::seconds kConnectTimeout{10};
// Messages sent and not yet acknowledged at once.
constexpr std::size_t kWindow = 64;
// Requests waiting for the input thread; more are refused.
constexpr std::size_t kMaxRequests = 1000;
// Request ids remembered per node, to run a repeated delivery once.
constexpr std::size_t kRecentIds = 1024;
// A request longer than a line of standard input is refused.
constexpr std::size_t kMaxRequestBytes = 4096;

// A command for a device no node holds is answered after this long, so a
// device that registers at that moment is found by its node first.
constexpr std::chrono::milliseconds kUnheldGrace{500};

struct MqttSettings {
  std::string host;
  int port = 1883;
  std::string node;
  std::size_t maxQueued = 100000;
  std::string user;      // empty: no login
  std::string password;  // with user; empty: none sent
  std::string cafile;    // set: TLS
  std::string cert;      // client certificate and key (PEM), both or neither
  std::string key;
  bool tlsInsecure = false;
};

// The password as a password file holds it: its first line, without the
// line end. False with `error` for a file that cannot be read or whose
// first line is empty.
bool read_password_file(const std::string& path, std::string& password, std::string& error);
// What libmosquitto says of the TLS files before any connect (a file that
// cannot be read); true when there is no TLS or they can be.
bool check_tls_files(const MqttSettings& settings, std::string& error);
// 127.0.0.0/8, ::1 or localhost: a host whose traffic stays on this machine.
bool is_loopback_host(const std::string& host);
// "%2F" back to "/": the device id a topic word stands for.
std::string id_of_topic_word(const std::string& word);

class MqttNode : public LineTap {
 public:
  struct Counts {
    std::uint64_t lines = 0;      // lines tapped (= the last seq)
    std::uint64_t dropped = 0;    // lines dropped for a full queue
    std::uint64_t acked = 0;      // messages the broker acknowledged
    std::uint64_t resent = 0;     // messages sent again after a lost connection
    std::uint64_t connects = 0;   // connections made
    std::uint64_t requests = 0;   // requests taken from the broker
    std::uint64_t queued = 0;     // messages waiting now (and in flight)
  };

  MqttNode(const MqttSettings& settings, EventWriter& writer);
  ~MqttNode() override;
  MqttNode(const MqttNode&) = delete;
  MqttNode& operator=(const MqttNode&) = delete;

  // Starts the node's thread, which connects and keeps reconnecting.
  void start();
  // Clean stop: the devices held and the node go offline, what is queued
  // is sent, then the connection closes; returns within about `limit`
  // (what is still unsent then is counted in `queued`).
  void stop(std::chrono::milliseconds limit);

  void on_line(Kind kind, const std::string& line, int eventType, const char* libraryText) override;

  // Readable when requests wait.
  int wake_fd() const { return m_wakeFd; }
  // The input thread: each waiting request through `run` (the command line
  // and the members for the end of its result); refusals are written here.
  void run_requests(const std::function<void(const std::string& line, const JsonLine& tag)>& run);

  Counts counts() const;
  const std::string& epoch() const { return m_epoch; }

 private:
  struct Msg {
    std::string topic;
    std::string payload;
    bool retain = false;
    bool counted = true;  // counts against maxQueued (every line; no presence)
    std::uint64_t order = 0;
  };

  static void on_connect_cb(mosquitto*, void* self, int rc);
  static void on_disconnect_cb(mosquitto*, void* self, int rc);
  static void on_publish_cb(mosquitto*, void* self, int mid);
  static void on_message_cb(mosquitto*, void* self, const mosquitto_message* msg);
  static void on_log_cb(mosquitto*, void* self, int level, const char* text);

  void run();
  bool connect_once();
  void drop_connection(const char* why);
  void on_connected();
  void pump();
  void on_message(const std::string& topic, const std::string& payload, bool retained);
  void on_presence(const std::string& topic, const std::string& payload);
  // Answers the commands for devices no node holds whose grace is over.
  void answer_unheld(std::chrono::steady_clock::time_point now);
  // Another node holds the device and that node is live, as the presence
  // topics say now.
  bool held_by_live_node(const std::string& word) const;
  // A connect that failed, or the broker's refusal: on standard error once
  // per reason.
  void report_failure(const std::string& why);
  // Under m_lock.
  void push_locked(Msg msg, bool front = false);
  std::string device_presence(const std::string& id, bool online) const;
  std::string node_presence(bool online) const;
  void wake_thread();

  const MqttSettings m_settings;
  EventWriter& m_writer;
  const std::string m_epoch;
  const std::string m_nodeEvents, m_nodeResults, m_nodePresence, m_nodeCmd;

  mutable std::mutex m_lock;
  std::deque<Msg> m_queue;                   // guarded by m_lock
  std::size_t m_countedQueued = 0;           // guarded by m_lock
  std::map<std::string, std::string> m_held;  // topic word -> id; guarded by m_lock
  std::deque<MqttRequest> m_requests;        // guarded by m_lock
  std::deque<std::string> m_recentKeys;      // oldest first; guarded by m_lock
  std::set<std::string> m_recent;            // the same; guarded by m_lock
  Counts m_counts;                           // guarded by m_lock
  std::uint64_t m_order = 0;                 // guarded by m_lock
  bool m_stopping = false;                   // guarded by m_lock
  std::chrono::steady_clock::time_point m_stopBy;  // guarded by m_lock

  // The node's thread only.
  mosquitto* m_mosq = nullptr;
  bool m_connected = false;
  bool m_lost = false;
  bool m_refused = false;  // the broker answered the connect with a refusal
  std::map<int, Msg> m_inflight;  // by message id
  std::chrono::milliseconds m_backoff = kBackoffMin;
  std::chrono::steady_clock::time_point m_nextAttempt{};
  std::chrono::steady_clock::time_point m_connectStarted{};
  bool m_farewell = false;  // the offline presences are queued
  std::string m_lastLibError;  // libmosquitto's last error text
  std::string m_reported;      // the failure last said on standard error
  // What the presence topics say: nodes by name, devices by topic word.
  struct NodeSeen {
    bool online = false;
    std::string epoch;
  };
  struct DeviceSeen {
    std::string id;
    std::string node;
    bool online = false;
    std::string epoch;
  };
  std::map<std::string, NodeSeen> m_nodes;
  std::map<std::string, DeviceSeen> m_devices;
  struct Unheld {
    std::chrono::steady_clock::time_point due;
    std::string word;
    MqttRequest request;
  };
  std::deque<Unheld> m_unheld;  // in the order they came, so by `due`

  int m_wakeFd = -1;    // eventfd: requests for the input thread
  int m_threadFd = -1;  // eventfd: wakes the node's thread
  std::thread m_thread;
};

}  // namespace gateway
}  // namespace vek
