/*
 * Bridges the gateway's output lines to an MQTT broker and brings command lines back. Output
 * enters through on_line(), which only queues messages under m_lock and wakes the node's thread;
 * run() on that thread owns the libmosquitto handle, connects with back-off, and lets pump() move
 * messages from the queue to the in-flight map until the broker acknowledges them. Incoming
 * messages are parsed and checked there, then wait for the input thread, which an eventfd wakes to
 * call run_requests(). m_lock is released before anything is written to the EventWriter, because
 * those lines come back through on_line().
 */
#include "MqttNode.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "CommandTable.h"

namespace vek {
namespace gateway {

namespace {

constexpr int kRegistered = 26;  // the library's event numbers
constexpr int kOffline = 25;
// At least once: the broker's acknowledgement is what on_publish_cb() waits for before a message
// is forgotten.
constexpr int kQos = 1;
// How long the node's thread sleeps in poll when nothing happens: the
// libmosquitto housekeeping (keep-alive) runs at least this often.
constexpr int kPollMillis = 200;
// Topics per SUBSCRIBE packet when a connect subscribes every device held.
constexpr int kSubscribeBatch = 100;

// Arrays and not pointers, because on_message() takes their lengths with sizeof.
const char kDevicePrefix[] = "devlink/device/";
const char kCmdSuffix[] = "/cmd";

// Milliseconds since 1970 and the process id, such as "1700000000000-4242". It is built once per
// MqttNode, so every reconnect of one run carries the same epoch.
std::string make_epoch() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(static_cast<long long>(ms.count())) + "-" + std::to_string(static_cast<long long>(getpid()));
}

bool lifecycle_command(const std::string& name) { return name == "init" || name == "uninit" || name == "quit"; }

// True when `line` is a result whose last member is the "via" a request's
// tag puts there (topic words hold no quote or backslash: topic_word).
bool is_request_result(const std::string& line) {
  static const char kVia[] = ",\"via\":\"";
  // Worked example: {"cmd":"x","ok":true,"via":"devlink/a/cmd"} ends in a quote and a brace, and
  // the first quote after the last "via" opening is the one just before that brace. A "via"
  // followed by further members fails the last test, since its closing quote comes earlier.
  if (line.size() < 3 || line.compare(line.size() - 2, 2, "\"}") != 0) return false;
  const std::size_t at = line.rfind(kVia);
  if (at == std::string::npos) return false;
  const std::size_t from = at + sizeof kVia - 1;
  return line.find('"', from) == line.size() - 2;
}

// A publish result that no connection would change.
bool never_sendable(int rc) {
  // pump() takes any other code for a failed connection and puts the message back at the head of
  // the queue. A permanent error left out of this list would therefore return on every connection
  // and hold up all that waits behind it.
  return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
         rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
}

// An eventfd adds up what is written, so several signals before a read make one wake-up.
void signal_fd(int fd) {
  const std::uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // EAGAIN: the counter is full, so the reader wakes anyway.
  }
}

// One read sets the counter back to zero, however many signals it held; the descriptor is
// non-blocking, so reading without a signal returns at once.
void drain_fd(int fd) {
  std::uint64_t n = 0;
  if (fd >= 0 && read(fd, &n, sizeof n) < 0) {
    // EAGAIN: nothing was signalled.
  }
}

}  // namespace

// Splits at the port's colon. "[::1]:1883" has its bracket at index 4, so the host is the three
// characters from index 1 and the port starts at index 6. `host` and `port` are written only when
// both parts pass.
bool parse_mqtt_address(const std::string& text, std::string& host, int& port, std::string& error) {
  std::string h;
  std::string p;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "expected [IPV6]:PORT, got " + quote_word(text);
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    // A second colon without brackets is refused: in "::1:1883" nothing marks where the address
    // ends and the port begins.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "expected HOST:PORT, got " + quote_word(text);
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  if (h.empty() || h.size() > 253 || h.find_first_of(" \t/") != std::string::npos) {
    error = "the host is missing or malformed in " + quote_word(text);
    return false;
  }
  int value = 0;
  if (!parse_port(p, value, error)) return false;
  host = h;
  port = value;
  return true;
}

// The name goes unescaped into the node's topics and the client id, so the allowed set must stay
// free of '/', '+' and '#'.
bool parse_node_name(const std::string& word, std::string& error) {
  if (word.empty() || word.size() > 64) {
    error = "a node name has 1 to 64 characters";
    return false;
  }
  for (const char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) {
      error = quote_word(word) + ": a node name takes letters, digits, '-', '_' and '.'";
      return false;
    }
  }
  return true;
}

// The escape character is itself escaped, so two ids never share a topic: "a/b" becomes "a%2Fb"
// while "a%2Fb" becomes "a%252Fb". A lone "%" cannot come from a non-empty id, where two hex
// digits follow each '%'. Quotes and backslashes are escaped too, which is_request_result() relies
// on.
std::string topic_word(const std::string& id) {
  if (id.empty()) return "%";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    // Unsigned, so that bytes from 0x80 up pass the 0x7f test and give a valid index into kHex
    // where char is signed.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '+' || c == '#' || c == '%' || c == '"' || c == '\\') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// Splices text and does not parse: for node "a" and seq 17, {"x":1} becomes
// {"node":"a","seq":17,"x":1}.
std::string node_payload(const std::string& node, std::uint64_t seq, const std::string& line) {
  JsonLine head;
  head.text("node", node).number("seq", static_cast<long long>(seq));
  std::string out = head.str();
  out.pop_back();  // the closing brace: the line's members follow
  // An empty object "{}" has no members, and a comma before its brace would be invalid JSON; it
  // and any line that is no object leave just the head.
  if (line.size() > 2 && line.front() == '{') {
    out += ',';
    out.append(line, 1, std::string::npos);
  } else {
    out += '}';
  }
  return out;
}

// The tag is completed before the first early return, so a refusal carries "id" and "via" as well.
// Plain text has no id, which leaves `key` empty and repeats of it undetected.
MqttRequest parse_request(const std::string& topic, const std::string& payload) {
  MqttRequest r;
  std::string id;
  if (payload.size() > kMaxRequestBytes) {
    r.error = "the request is longer than " + std::to_string(kMaxRequestBytes) + " bytes";
  } else {
    const std::size_t first = payload.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && payload[first] == '{') {
      // The false turns exceptions off: bad JSON comes back as a discarded value, which the next
      // test catches.
      const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        r.error = "the request is no JSON object";
      } else {
        // Read before "cmd" is checked, so that a request without a command can still be matched
        // to its refusal. The dump is compact, so spacing inside an id makes no difference, while
        // 7 and "7" stay different ids.
        if (j.contains("id")) id = j["id"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!j.contains("cmd") || !j["cmd"].is_string()) {
          r.error = "the request has no \"cmd\" text";
        } else {
          r.line = j["cmd"].get<std::string>();
        }
      }
    } else {
      r.line = payload;
    }
  }
  if (!id.empty()) {
    r.tag.raw("id", id);
    r.key = topic + " " + id;
  }
  // "via" has to be the tag's last member: is_request_result() recognises a request's result by
  // it.
  r.tag.text("via", topic);
  if (!r.error.empty()) return r;
  // The explicit length 3 keeps the NUL in the set. A trailing line break counts as well, so
  // "list\n" is refused.
  if (r.line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    r.error = "a request is one command line";
    return r;
  }
  const Words words = split_words(r.line);
  if (words.empty()) {
    r.error = "the request holds no command";
    return r;
  }
  // Set before the refusal below, so that the refusal's "cmd" names the command; the earlier
  // errors leave it empty.
  r.name = words[0];
  if (lifecycle_command(r.name)) r.error = quote_word(r.name) + " is not taken over MQTT: a node stops by its signal";
  return r;
}

// Creates the descriptors and prepares the library, but no connection is made until start() runs
// the thread.
MqttNode::MqttNode(const MqttSettings& settings, EventWriter& writer)
    : m_settings(settings),
      m_writer(writer),
      m_epoch(make_epoch()),
      m_nodeEvents("devlink/" + settings.node + "/events"),
      m_nodeResults("devlink/" + settings.node + "/results"),
      m_nodePresence("devlink/" + settings.node + "/presence"),
      m_nodeCmd("devlink/" + settings.node + "/cmd"),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_threadFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  mosquitto_lib_init();
}

// The order matters: stop() joins the thread first, so nothing uses the handle or the descriptors
// when they go, and the handle goes before the library's cleanup.
MqttNode::~MqttNode() {
  stop(std::chrono::milliseconds(0));
  if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
  mosquitto_lib_cleanup();
  if (m_wakeFd >= 0) close(m_wakeFd);
  if (m_threadFd >= 0) close(m_threadFd);
}

void MqttNode::start() {
  if (m_thread.joinable()) return;
  m_thread = std::thread([this] { run(); });
}

// The first call fixes the deadline; a later one, such as the destructor's with limit 0, cannot
// move it and just joins.
void MqttNode::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_stopping) {
      m_stopping = true;
      m_stopBy = std::chrono::steady_clock::now() + limit;
    }
  }
  wake_thread();
  if (m_thread.joinable()) m_thread.join();
}

// Ends the poll in run() early, so new work need not wait out kPollMillis.
void MqttNode::wake_thread() { signal_fd(m_threadFd); }

// "time" is when the text is built, not when it is sent; the message may wait in the queue after
// that.
std::string MqttNode::device_presence(const std::string& id, bool online) const {
  JsonLine l;
  l.text("deviceid", id).text("node", m_settings.node).boolean("online", online).text("epoch", m_epoch);
  l.text("time", utc_timestamp());
  return l.str();
}

// The offline form also serves as the will, whose "time" is therefore that of the connect attempt.
std::string MqttNode::node_presence(bool online) const {
  JsonLine l;
  l.text("node", m_settings.node).boolean("online", online).text("epoch", m_epoch).text("time", utc_timestamp());
  return l.str();
}

// Numbers the message in push order, also at the front, and adds it to the total held against
// maxQueued. A caller that puts back a message already sent must correct both, as
// drop_connection() does.
void MqttNode::push_locked(Msg msg, bool front) {
  msg.order = ++m_order;
  if (msg.counted) ++m_countedQueued;
  if (front) {
    m_queue.push_front(std::move(msg));
  } else {
    m_queue.push_back(std::move(msg));
  }
}

// Turns one output line into one to three messages with the same payload and seq: the node's
// events, the device's events and the request results. Registration and offline events also change
// m_held, the command subscription and the retained presence.
void MqttNode::on_line(Kind kind, const std::string& line, int eventType, const char* libraryText) {
  std::string id;
  bool device = false;
  if (kind == Kind::Event) {
    // The id of an event is looked up in the library's own text, that of a notice in the output
    // line.
    device = libraryText != nullptr && json_string_member(libraryText, "deviceid", id) && !id.empty();
  } else if (kind == Kind::Notice) {
    device = json_string_member(line, "deviceid", id) && !id.empty();
  }
  const bool result = kind == Kind::Result && is_request_result(line);
  const std::string word = device ? topic_word(id) : std::string();
  // The node's own notices (connected, disconnected) are few and tell of
  // the drops: they always get a place.
  std::string about;
  const bool own = kind == Kind::Notice && json_string_member(line, "mqtt", about);
  {
    std::lock_guard<std::mutex> lk(m_lock);
    // Numbered under the same lock that queues the line, so lines from several threads enter the
    // queue in seq order.
    const std::uint64_t seq = ++m_counts.lines;
    const std::size_t needed = 1 + (device ? 1 : 0) + (result ? 1 : 0);
    // All or nothing: with maxQueued 100000 and 99999 counted, a device's event needs 2 places and
    // is dropped whole, while a plain line needing 1 still fits.
    if (!own && m_countedQueued + needed > m_settings.maxQueued) {
      ++m_counts.dropped;
    } else {
      const std::string payload = node_payload(m_settings.node, seq, line);
      push_locked(Msg{m_nodeEvents, payload, false, !own, 0});
      if (device) push_locked(Msg{kDevicePrefix + word + "/events", payload, false, true, 0});
      if (result) push_locked(Msg{m_nodeResults, payload, false, true, 0});
    }
    // Presence follows the registrations; while the node stops, the
    // farewell has the last word.
    if (device && kind == Kind::Event && !m_stopping) {
      const std::string cmd = kDevicePrefix + word + kCmdSuffix;
      const std::string presence = kDevicePrefix + word + "/presence";
      if (eventType == kRegistered) {
        m_held[word] = id;
        // Subscribed before the presence goes out: a client that sees the
        // device online may address it at once.
        m_subscriptions.emplace_back(true, cmd);
        // Not counted against the limit, and queued even when the event's own line was dropped
        // above, so a full queue cannot leave the presence wrong.
        push_locked(Msg{presence, device_presence(id, true), true, false, 0});
      } else if (eventType == kOffline && m_held.erase(word) > 0) {
        // Reached only if the device was held: an offline event for another id must not overwrite
        // the retained presence that a different node may have published.
        m_subscriptions.emplace_back(false, cmd);
        push_locked(Msg{presence, device_presence(id, false), true, false, 0});
      }
    }
  }
  wake_thread();
}

// Drains the signal before taking the requests. The other way round, a request arriving between
// the two steps would lose its wake-up and wait for the next one.
void MqttNode::run_requests(const std::function<void(const std::string& line, const JsonLine& tag)>& run) {
  drain_fd(m_wakeFd);
  std::deque<MqttRequest> batch;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    // Swapped out so that the commands run without m_lock, which their output lines need in
    // on_line().
    batch.swap(m_requests);
  }
  for (const MqttRequest& r : batch) {
    if (r.error.empty()) {
      run(r.line, r.tag);
      continue;
    }
    JsonLine l;
    l.text("cmd", r.name).boolean("ok", false).text("error", r.error).members(r.tag);
    m_writer.result(l);
  }
}

// `queued` is refreshed by the node's thread only, so it can lag behind lines just added by
// on_line().
MqttNode::Counts MqttNode::counts() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_counts;
}

// ---- The node's thread --------------------------------------------------

void MqttNode::on_connect_cb(mosquitto*, void* self, int rc) {
  // The callbacks run inside the mosquitto_loop calls on the node's thread, so m_connected, m_lost
  // and m_inflight need no lock.
  MqttNode* n = static_cast<MqttNode*>(self);
  if (rc == 0) {
    n->m_connected = true;
    n->on_connected();
  } else {
    n->m_lost = true;
    std::fprintf(stderr, "devlink-gateway: the MQTT broker refused the connection: %s\n",
                 mosquitto_connack_string(rc));
  }
}

// Sets just a flag: run() destroys the handle after the library call has returned, not from inside
// its own callback.
void MqttNode::on_disconnect_cb(mosquitto*, void* self, int) { static_cast<MqttNode*>(self)->m_lost = true; }

void MqttNode::on_publish_cb(mosquitto*, void* self, int mid) {
  MqttNode* n = static_cast<MqttNode*>(self);
  // The entry is already there for a message pump() sent, since acknowledgements are read by a
  // later loop call on this same thread.
  const auto it = n->m_inflight.find(mid);
  if (it == n->m_inflight.end()) return;
  const bool counted = it->second.counted;
  n->m_inflight.erase(it);
  std::lock_guard<std::mutex> lk(n->m_lock);
  ++n->m_counts.acked;
  // The place under maxQueued is freed here and not at sending, so messages in flight count
  // against the limit too.
  if (counted) --n->m_countedQueued;
  n->m_counts.queued = n->m_queue.size() + n->m_inflight.size();
}

void MqttNode::on_message_cb(mosquitto*, void* self, const mosquitto_message* msg) {
  if (msg == nullptr || msg->topic == nullptr) return;
  // Copied because the message belongs to the library and is freed after the callback. An empty
  // payload becomes an empty string, which parse_request() refuses.
  const std::string payload = msg->payload != nullptr && msg->payloadlen > 0
                                  ? std::string(static_cast<const char*>(msg->payload),
                                                static_cast<std::size_t>(msg->payloadlen))
                                  : std::string();
  static_cast<MqttNode*>(self)->on_message(msg->topic, payload, msg->retain);
}

// Filters by topic, drops repeats by key, then queues the request for the input thread. Requests
// that failed to parse are queued too, and run_requests() answers them in their turn.
void MqttNode::on_message(const std::string& topic, const std::string& payload, bool retained) {
  // A retained command would run again at every subscribe.
  if (retained) return;
  if (topic != m_nodeCmd) {
    const std::size_t prefix = sizeof kDevicePrefix - 1;
    const std::size_t suffix = sizeof kCmdSuffix - 1;
    // The `<=` also rejects an empty device word: "devlink/device//cmd" is exactly 15 + 4
    // characters long.
    if (topic.size() <= prefix + suffix || topic.compare(0, prefix, kDevicePrefix) != 0 ||
        topic.compare(topic.size() - suffix, suffix, kCmdSuffix) != 0)
      return;
    // For "devlink/device/cam1/cmd", 23 characters, this takes 23 - 15 - 4 = 4 from index 15:
    // "cam1".
    const std::string word = topic.substr(prefix, topic.size() - prefix - suffix);
    std::lock_guard<std::mutex> lk(m_lock);
    // A message that was under way when the device left.
    if (m_held.count(word) == 0) return;
  }
  MqttRequest r = parse_request(topic, payload);
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (!r.key.empty()) {
      // A repeated delivery of a request already taken.
      if (!m_recent.insert(r.key).second) return;
      // The set answers the lookup and the deque keeps the age; both must change together. The
      // 1025th key pushes out the oldest, after which that id would run again.
      m_recentKeys.push_back(r.key);
      if (m_recentKeys.size() > kRecentIds) {
        m_recent.erase(m_recentKeys.front());
        m_recentKeys.pop_front();
      }
    }
    ++m_counts.requests;
    if (m_requests.size() < kMaxRequests) {
      m_requests.push_back(std::move(r));
      // The request was moved from, which leaves its strings unspecified; cleared so that the test
      // below sees only the refusal for a full queue.
      r.error.clear();
    } else {
      r.error = "too many requests waiting";
    }
  }
  if (!r.error.empty()) {
    JsonLine l;
    l.text("cmd", r.name).boolean("ok", false).text("error", r.error).members(r.tag);
    m_writer.result(l);
    return;
  }
  signal_fd(m_wakeFd);
}

// Starts one attempt with a fresh handle. The clean session (true) means the broker keeps no
// subscriptions between connections, so on_connected() makes them again.
bool MqttNode::connect_once() {
  const std::string clientId = "devlink-gateway/" + m_settings.node;
  m_mosq = mosquitto_new(clientId.c_str(), true, this);
  if (m_mosq == nullptr) return false;
  mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Matches the library's own limit to the window pump() fills.
  mosquitto_max_inflight_messages_set(m_mosq, static_cast<unsigned>(kWindow));
  const std::string will = node_presence(false);
  // The will travels in the CONNECT packet, so it has to be set before connecting.
  mosquitto_will_set(m_mosq, m_nodePresence.c_str(), static_cast<int>(will.size()), will.data(), kQos, true);
  mosquitto_connect_callback_set(m_mosq, &MqttNode::on_connect_cb);
  mosquitto_disconnect_callback_set(m_mosq, &MqttNode::on_disconnect_cb);
  mosquitto_publish_callback_set(m_mosq, &MqttNode::on_publish_cb);
  mosquitto_message_callback_set(m_mosq, &MqttNode::on_message_cb);
  m_lost = false;
  m_connected = false;
  // Not blocking: a broker host that does not answer must not hold up a
  // stop; the loop below completes the connect or times it out.
  m_connectStarted = std::chrono::steady_clock::now();
  const int rc = mosquitto_connect_async(m_mosq, m_settings.host.c_str(), m_settings.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    // The wait uses the present back-off, which then doubles: 250, 500, 1000, 2000, 4000 and then
    // 8000 ms for each further failure.
    m_nextAttempt = std::chrono::steady_clock::now() + m_backoff;
    m_backoff = std::min(m_backoff * 2, kBackoffMax);
    return false;
  }
  return true;
}

void MqttNode::on_connected() {
  // Reset only once the broker has accepted; a TCP connection that is then refused keeps backing
  // off.
  m_backoff = kBackoffMin;
  mosquitto_subscribe(m_mosq, nullptr, m_nodeCmd.c_str(), kQos);
  std::vector<std::string> cmds;
  std::vector<Msg> presence;
  std::uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    ++m_counts.connects;
    dropped = m_counts.dropped;
    // The subscriptions below cover every change queued so far.
    m_subscriptions.clear();
    // The broker may have lost the retained presence: the present state
    // goes first, before the changes still queued (which end in it).
    std::vector<Msg> front;
    // Left out while stopping, so that no new online message for the node competes with the
    // farewell.
    if (!m_stopping) front.push_back(Msg{m_nodePresence, node_presence(true), true, false, 0});
    for (const auto& held : m_held) {
      cmds.push_back(kDevicePrefix + held.first + kCmdSuffix);
      front.push_back(
          Msg{kDevicePrefix + held.first + "/presence", device_presence(held.second, true), true, false, 0});
    }
    // Pushed in reverse because each goes to the very front: the node ends up first, then the
    // devices in map order.
    for (auto it = front.rbegin(); it != front.rend(); ++it) push_locked(*it, true);
  }
  // 250 devices make three packets, of 100, 100 and 50 topics. The pointers refer into `cmds`,
  // which must not change until the call returns.
  for (std::size_t i = 0; i < cmds.size(); i += kSubscribeBatch) {
    const std::size_t n = std::min<std::size_t>(kSubscribeBatch, cmds.size() - i);
    std::vector<char*> topics;
    for (std::size_t k = 0; k < n; ++k) topics.push_back(&cmds[i + k][0]);
    mosquitto_subscribe_multiple(m_mosq, nullptr, static_cast<int>(n), topics.data(), kQos, 0, nullptr);
  }
  JsonLine l;
  l.text("mqtt", "connected").text("broker", m_settings.host + ":" + std::to_string(m_settings.port));
  l.text("node", m_settings.node).text("epoch", m_epoch).number("dropped", static_cast<long long>(dropped));
  // After the lock is released: the notice comes back through on_line(), which takes m_lock.
  m_writer.notice(l);
}

// Discards the handle, returns unacknowledged messages to the queue and sets the time of the next
// attempt. It serves failed attempts as well as lost connections.
void MqttNode::drop_connection(const char* why) {
  const bool wasConnected = m_connected;
  if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
  m_mosq = nullptr;
  m_connected = false;
  m_lost = false;
  std::size_t queued = 0;
  {
    // What the broker did not acknowledge goes out again, first and in order.
    std::vector<Msg> back;
    for (auto& kv : m_inflight) back.push_back(std::move(kv.second));
    m_inflight.clear();
    // The map is ordered by message id, and ids wrap around, so the sending order has to come from
    // `order`.
    std::sort(back.begin(), back.end(), [](const Msg& a, const Msg& b) { return a.order < b.order; });
    std::lock_guard<std::mutex> lk(m_lock);
    m_counts.resent += back.size();
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
      if (it->counted) --m_countedQueued;  // push_locked counts it again
      const std::uint64_t order = it->order;
      push_locked(std::move(*it), true);
      // Restores the number push_locked() replaced, so that a further loss can sort this message
      // by its earlier position.
      m_queue.front().order = order;
    }
    queued = m_queue.size();
    m_counts.queued = queued;
  }
  m_nextAttempt = std::chrono::steady_clock::now() + m_backoff;
  m_backoff = std::min(m_backoff * 2, kBackoffMax);
  // An attempt that never got through writes no notice, so an unreachable broker does not fill the
  // output at every retry.
  if (wasConnected) {
    JsonLine l;
    l.text("mqtt", "disconnected").text("broker", m_settings.host + ":" + std::to_string(m_settings.port));
    l.text("reason", why).number("queued", static_cast<long long>(queued));
    m_writer.notice(l);
  }
}

// Sends subscription changes first, then messages until kWindow are unacknowledged. The lock is
// held only to take items out, not during the library calls, so on_line() is not held up by them.
void MqttNode::pump() {
  {
    std::deque<std::pair<bool, std::string>> subs;
    {
      std::lock_guard<std::mutex> lk(m_lock);
      subs.swap(m_subscriptions);
    }
    for (const auto& s : subs) {
      if (s.first) {
        mosquitto_subscribe(m_mosq, nullptr, s.second.c_str(), kQos);
      } else {
        mosquitto_unsubscribe(m_mosq, nullptr, s.second.c_str());
      }
    }
  }
  while (m_inflight.size() < kWindow) {
    Msg msg;
    {
      std::lock_guard<std::mutex> lk(m_lock);
      if (m_queue.empty()) break;
      msg = std::move(m_queue.front());
      m_queue.pop_front();
    }
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, msg.topic.c_str(), static_cast<int>(msg.payload.size()),
                                     msg.payload.data(), kQos, msg.retain);
    if (rc == MOSQ_ERR_SUCCESS) {
      m_inflight.emplace(mid, std::move(msg));
      continue;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    // Put back directly and not with push_locked(), because its order number and its place in
    // m_countedQueued still stand.
    if (!never_sendable(rc)) {
      // A connection that failed under the write (EPIPE comes as
      // MOSQ_ERR_ERRNO): the message waits for the next one.
      m_queue.push_front(std::move(msg));
      m_lost = true;
      break;
    }
    // The broker would never take this one (too large a payload): it goes.
    ++m_counts.dropped;
    // No acknowledgement will come for it, so its place is freed here.
    if (msg.counted) --m_countedQueued;
    std::fprintf(stderr, "devlink-gateway: MQTT: a message to %s cannot be sent: %s\n", msg.topic.c_str(),
                 mosquitto_strerror(rc));
  }
  std::lock_guard<std::mutex> lk(m_lock);
  m_counts.queued = m_queue.size() + m_inflight.size();
}

// Each pass queues the farewell if a stop was asked for, checks whether the stop is complete or
// overdue, makes sure there is a handle, then polls and drives the library. Callbacks fire inside
// those library calls, and the connection is dropped only between them.
void MqttNode::run() {
  for (;;) {
    bool stopping = false;
    std::chrono::steady_clock::time_point stopBy;
    bool empty = false;
    {
      std::lock_guard<std::mutex> lk(m_lock);
      stopping = m_stopping;
      stopBy = m_stopBy;
      if (stopping && !m_farewell) {
        // The devices held and the node go offline, after the lines queued.
        for (const auto& held : m_held)
          push_locked(
              Msg{kDevicePrefix + held.first + "/presence", device_presence(held.second, false), true, false, 0});
        m_held.clear();
        push_locked(Msg{m_nodePresence, node_presence(false), true, false, 0});
        m_farewell = true;
      }
      // Read after the farewell is queued, so the pass that adds it cannot take the queue for
      // finished.
      empty = m_queue.empty();
    }
    const auto now = std::chrono::steady_clock::now();
    if (stopping) {
      if (m_connected && empty && m_inflight.empty()) {
        // Everything is acknowledged: a clean disconnect, so no will.
        mosquitto_disconnect(m_mosq);
        // Gives the disconnect packet a chance to leave before the handle is destroyed.
        mosquitto_loop_write(m_mosq, 1);
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
        return;
      }
      if (now >= stopBy) {
        // The rest stays unsent; without a disconnect the broker sends the
        // will, so the node reads offline all the same.
        if (m_mosq != nullptr) mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
        std::lock_guard<std::mutex> lk(m_lock);
        m_counts.queued = m_queue.size() + m_inflight.size();
        return;
      }
    }
    if (m_mosq == nullptr) {
      if (now >= m_nextAttempt) connect_once();
      if (m_mosq == nullptr) {
        auto until = m_nextAttempt;
        if (stopping) until = std::min(until, stopBy);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        pollfd fd = {m_threadFd, POLLIN, 0};
        // At least 1 ms and at most kPollMillis: with 1500 ms to go it sleeps 200 and looks again,
        // and a time already past gives 1. New lines may end the sleep early, but m_nextAttempt
        // still decides when to connect.
        poll(&fd, 1, static_cast<int>(std::max<long long>(1, std::min<long long>(wait, kPollMillis))));
        drain_fd(m_threadFd);
        continue;
      }
    }
    // POLLOUT only while output is pending; a writable socket would otherwise end every poll at
    // once.
    const short events = static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0));
    pollfd fds[2] = {{mosquitto_socket(m_mosq), events, 0}, {m_threadFd, POLLIN, 0}};
    poll(fds, 2, kPollMillis);
    drain_fd(m_threadFd);
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m_mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_mosq)) rc = mosquitto_loop_write(m_mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m_mosq);
    // m_lost covers what the callbacks report without an error code, such as a refused connection.
    if (rc != MOSQ_ERR_SUCCESS || m_lost) {
      drop_connection(rc != MOSQ_ERR_SUCCESS ? mosquitto_strerror(rc) : "closed by the broker");
      continue;
    }
    // Counts from the start of the attempt until the broker's acceptance, so a host that takes the
    // TCP connection but stays silent times out too.
    if (!m_connected && std::chrono::steady_clock::now() - m_connectStarted > kConnectTimeout) {
      drop_connection("no answer from the broker");
      continue;
    }
    if (m_connected) {
      pump();
      if (m_lost) {
        drop_connection("lost while sending");
        continue;
      }
      // Writes what pump() left pending now, without waiting for the next poll.
      if (mosquitto_want_write(m_mosq) && mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS)
        drop_connection("lost while sending");
    }
  }
}

}  // namespace gateway
}  // namespace vek
