/*
 * Connects a gateway to an MQTT broker: output lines go out as messages, and messages on command
 * topics come in as requests. on_line queues messages under m_lock from the caller's thread; the
 * node's own thread, in run, owns the libmosquitto client, moves messages from m_queue to
 * m_inflight and drops them there when the broker acknowledges. Incoming requests are parsed on
 * that thread, put in m_requests and announced through m_wakeFd, and whoever calls run_requests
 * executes them. Retained presence messages tell the nodes which of them holds a device, so that
 * one node answers a request. The libmosquitto callbacks run inside the loop calls of run, which
 * is why state used there alone needs no lock.
 */
#include "MqttNode.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "CommandTable.h"

namespace vek {
namespace gateway {

namespace {

constexpr int kRegistered = 26;  // the library's event numbers
constexpr int kOffline = 25;
// Delivery at least once: the broker acknowledges each publish, which on_publish_cb waits for, and
// a message may arrive twice, which is why on_message remembers request keys.
constexpr int kQos = 1;
// How long the node's thread sleeps in poll when nothing happens: the
// libmosquitto housekeeping (keep-alive) runs at least this often.
constexpr int kPollMillis = 200;

const char kDevicePrefix[] = "devlink/device/";
const char kCmdSuffix[] = "/cmd";
const char kPresenceSuffix[] = "/presence";

bool ends_with(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The word of "devlink/device/WORD/SUFFIX", or false for another topic.
bool device_topic(const std::string& topic, const char* suffix, std::string& word) {
  // sizeof counts the closing NUL, so this is 15 for "devlink/device/".
  const std::size_t prefix = sizeof kDevicePrefix - 1;
  const std::size_t n = std::strlen(suffix);
  // With "<=" the word between prefix and suffix has at least one character, and the two cannot
  // overlap in a short topic.
  if (topic.size() <= prefix + n || topic.compare(0, prefix, kDevicePrefix) != 0 || !ends_with(topic, suffix))
    return false;
  word = topic.substr(prefix, topic.size() - prefix - n);
  return word.find('/') == std::string::npos;
}

// A key file with a passphrase fails to load instead of asking on the
// terminal, which a service does not have.
int no_passphrase(char*, int, int, void*) { return 0; }

// Tells two runs of the same node apart by start time and process id, as in "1700000000000-4242".
// held_by_live_node compares it to spot a device presence that an earlier run left at the broker.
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
  if (line.size() < 3 || line.compare(line.size() - 2, 2, "\"}") != 0) return false;
  // The last "via" is taken, and its value must end at the quote just before the closing brace. In
  // {"ok":true,"via":"devlink/n1/cmd"} the next quote after the value's start is the last but one
  // character, so it matches; a member after "via" would bring an earlier quote.
  const std::size_t at = line.rfind(kVia);
  if (at == std::string::npos) return false;
  const std::size_t from = at + sizeof kVia - 1;
  return line.find('"', from) == line.size() - 2;
}

// A publish result that no connection would change.
bool never_sendable(int rc) {
  return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
         rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
}

// Adds one to an eventfd. Signals that come before the reader looks add up, and a single read
// takes them all.
void signal_fd(int fd) {
  const std::uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // EAGAIN: the counter is full, so the reader wakes anyway.
  }
}

void drain_fd(int fd) {
  std::uint64_t n = 0;
  if (fd >= 0 && read(fd, &n, sizeof n) < 0) {
    // EAGAIN: nothing was signalled.
  }
}

}  // namespace

// Splits HOST:PORT or [IPV6]:PORT. The results are written only when everything is valid, so on
// false the caller's host and port are unchanged and error says why. For "[::1]:1883" the bracket
// closes at index 4, the host is "::1" and the port text starts at index 6.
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
    const std::size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (colon == std::string::npos || text.find(':') != colon) {
      error = "expected HOST:PORT, got " + quote_word(text);
      return false;
    }
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // 253 characters is the longest a DNS name can be in its text form.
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

// The name becomes one level of the node's topics and part of its client id. The allowed
// characters keep out '/', which would add a level, and the wildcards '+' and '#', which a publish
// topic must not hold.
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

// Makes any device id fit for one topic level by percent-encoding, so "a/b" becomes "a%2Fb". An
// empty id turns into a lone "%", which no other id can produce because a real '%' becomes "%25".
// Quotes and backslashes are encoded too, as is_request_result relies on. id_of_topic_word
// reverses it.
std::string topic_word(const std::string& id) {
  if (id.empty()) return "%";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '+' || c == '#' || c == '%' || c == '"' || c == '\\') {
      out += '%';
      // The high four bits give the first digit and the low four the second: '/' is 0x2F, hence
      // '2' and 'F'.
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// Puts node and seq in front of the line's own members: node n1, seq 7 and {"ok":true} give
// {"node":"n1","seq":7,"ok":true}. The line's last member stays last.
std::string node_payload(const std::string& node, std::uint64_t seq, const std::string& line) {
  JsonLine head;
  head.text("node", node).number("seq", static_cast<long long>(seq));
  std::string out = head.str();
  out.pop_back();  // the closing brace: the line's members follow
  // An empty object "{}" adds no members and so must add no comma; a text that is no object is
  // left out, and the head goes alone.
  if (line.size() > 2 && line.front() == '{') {
    out += ',';
    out.append(line, 1, std::string::npos);
  } else {
    out += '}';
  }
  return out;
}

bool read_password_file(const std::string& path, std::string& password, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  std::getline(in, line);
  // getline leaves the carriage return of a file with Windows line ends, which would otherwise
  // become part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    error = path + ": the first line, the password, is empty";
    return false;
  }
  password = line;
  return true;
}

// Tries the files on a throwaway client, so a bad path or key shows before the node starts.
// Without a CA file TLS is not used and there is nothing to check.
bool check_tls_files(const MqttSettings& settings, std::string& error) {
  if (settings.cafile.empty()) return true;
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  // Stands as the result when no client could be made, so that case also ends in an error text.
  int rc = MOSQ_ERR_NOMEM;
  if (m != nullptr) {
    rc = mosquitto_tls_set(m, settings.cafile.c_str(), nullptr, settings.cert.empty() ? nullptr : settings.cert.c_str(),
                           settings.key.empty() ? nullptr : settings.key.c_str(), &no_passphrase);
    mosquitto_destroy(m);
  }
  mosquitto_lib_cleanup();
  if (rc == MOSQ_ERR_SUCCESS) return true;
  // libmosquitto opens each file to check it; say which cannot be read.
  for (const std::string* f : {&settings.cafile, &settings.cert, &settings.key}) {
    if (f->empty()) continue;
    std::FILE* in = std::fopen(f->c_str(), "r");
    if (in == nullptr) {
      error = "cannot read " + *f + ": " + std::strerror(errno);
      return false;
    }
    std::fclose(in);
  }
  error = std::string("TLS files refused: ") + mosquitto_strerror(rc);
  return false;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

// Turns a topic word back into the device id, for a device whose presence gave none. A '%' without
// two hex digits after it is kept as it stands.
std::string id_of_topic_word(const std::string& word) {
  if (word == "%") return std::string();
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (word[i] == '%' && i + 2 < word.size() && hex(word[i + 1]) >= 0 && hex(word[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
      out += static_cast<char>(hex(word[i + 1]) * 16 + hex(word[i + 2]));
      i += 2;
    } else {
      out += word[i];
    }
  }
  return out;
}

// Takes a request in two forms: a JSON object with "cmd" and an optional "id", or the bare command
// line. Failures are left in r.error rather than thrown, and the tag is filled in either way, so
// the sender gets an answer it can match to its request.
MqttRequest parse_request(const std::string& topic, const std::string& payload) {
  MqttRequest r;
  std::string id;
  if (payload.size() > kMaxRequestBytes) {
    r.error = "the request is longer than " + std::to_string(kMaxRequestBytes) + " bytes";
  } else {
    const std::size_t first = payload.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && payload[first] == '{') {
      // The last argument turns exceptions off: bad JSON gives a discarded value, which is tested
      // next.
      const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        r.error = "the request is no JSON object";
      } else {
        // The id is kept as JSON text, whatever its type, so the answer returns it unchanged: 7
        // stays a number and "7" a string.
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
    // The topic is part of the key, so equal ids sent to two devices do not collide. A request
    // without an id has an empty key and is never taken for a repeat.
    r.key = topic + " " + id;
  }
  // Has to be the tag's last member, since is_request_result looks for "via" at the end of the
  // line.
  r.tag.text("via", topic);
  if (!r.error.empty()) return r;
  // The length is given because the set includes a NUL, at which a plain C string would end.
  if (r.line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    r.error = "a request is one command line";
    return r;
  }
  const Words words = split_words(r.line);
  if (words.empty()) {
    r.error = "the request holds no command";
    return r;
  }
  r.name = words[0];
  // The name is set before the refusal, so the answer can say which command was refused.
  if (lifecycle_command(r.name)) r.error = quote_word(r.name) + " is not taken over MQTT: a node stops by its signal";
  return r;
}

// Two eventfds carry the wake-ups: m_wakeFd tells the owner that requests wait, and m_threadFd
// ends the poll of the node's thread. Both are non-blocking, so draining one that nobody signalled
// returns at once.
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

MqttNode::~MqttNode() {
  // The thread must have ended before the client is destroyed and the descriptors are closed,
  // because it uses them all. A limit given to an earlier stop still holds.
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

void MqttNode::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lk(m_lock);
    // The first call sets the deadline; a later one, such as the destructor's with 0 ms, just
    // waits for the thread.
    if (!m_stopping) {
      m_stopping = true;
      m_stopBy = std::chrono::steady_clock::now() + limit;
    }
  }
  wake_thread();
  if (m_thread.joinable()) m_thread.join();
}

void MqttNode::wake_thread() { signal_fd(m_threadFd); }

// The epoch ties the device to this run of the node: others believe "online" only while the node's
// own presence shows the same epoch.
std::string MqttNode::device_presence(const std::string& id, bool online) const {
  JsonLine l;
  l.text("deviceid", id).text("node", m_settings.node).boolean("online", online).text("epoch", m_epoch);
  l.text("time", utc_timestamp());
  return l.str();
}

std::string MqttNode::node_presence(bool online) const {
  JsonLine l;
  l.text("node", m_settings.node).boolean("online", online).text("epoch", m_epoch).text("time", utc_timestamp());
  return l.str();
}

// The caller holds m_lock. The order number lets drop_connection restore the sequence after a lost
// connection, and counted messages take a place under maxQueued until they are acknowledged or
// dropped.
void MqttNode::push_locked(Msg msg, bool front) {
  msg.order = ++m_order;
  if (msg.counted) ++m_countedQueued;
  if (front) {
    m_queue.push_front(std::move(msg));
  } else {
    m_queue.push_back(std::move(msg));
  }
}

// Publishes a line on the node's events topic, and again on the device's or the results topic
// where it belongs. All text work that needs no shared state comes before the lock, so that
// callers hold each other up as little as possible.
void MqttNode::on_line(Kind kind, const std::string& line, int eventType, const char* libraryText) {
  std::string id;
  bool device = false;
  if (kind == Kind::Event) {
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
    // The number rises for a dropped line too, so a subscriber who sees 6 and then 8 knows that
    // one is missing.
    const std::uint64_t seq = ++m_counts.lines;
    const std::size_t needed = 1 + (device ? 1 : 0) + (result ? 1 : 0);
    // A line goes in with all its copies or not at all. With maxQueued 1000 and 999 places taken,
    // a device event needs two, makes 1001 and is dropped, while a plain line still fits.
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
      const std::string presence = kDevicePrefix + word + "/presence";
      // The command topics are subscribed all along (devlink/device/+/cmd):
      // a device's commands run here from its registration on.
      if (eventType == kRegistered) {
        // Kept by topic word, which is what arriving command topics are looked up by; the plain id
        // is kept beside it for the presence payload. Presence messages are not counted, so a full
        // queue cannot drop them.
        m_held[word] = id;
        push_locked(Msg{presence, device_presence(id, true), true, false, 0});
      } else if (eventType == kOffline && m_held.erase(word) > 0) {
        push_locked(Msg{presence, device_presence(id, false), true, false, 0});
      }
    }
  }
  wake_thread();
}

void MqttNode::run_requests(const std::function<void(const std::string& line, const JsonLine& tag)>& run) {
  // Drained before the swap: a request that arrives after the swap signals again. Draining
  // afterwards could swallow that signal and leave the request waiting.
  drain_fd(m_wakeFd);
  std::deque<MqttRequest> batch;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    // The batch is taken out and run without m_lock, so the node's thread can take further
    // requests and on_line can queue lines while commands execute.
    batch.swap(m_requests);
  }
  for (const MqttRequest& r : batch) {
    if (r.error.empty()) {
      run(r.line, r.tag);
      continue;
    }
    // Requests that failed to parse travel through the same queue and are answered here, in their
    // turn.
    JsonLine l;
    l.text("cmd", r.name).boolean("ok", false).text("error", r.error).members(r.tag);
    m_writer.result(l);
  }
}

MqttNode::Counts MqttNode::counts() const {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_counts;
}

// ---- The node's thread --------------------------------------------------

void MqttNode::on_connect_cb(mosquitto*, void* self, int rc) {
  MqttNode* n = static_cast<MqttNode*>(self);
  if (rc == 0) {
    n->m_connected = true;
    n->on_connected();
  } else {
    // Setting m_lost makes run drop the client after the current loop calls; nothing is destroyed
    // inside a callback.
    n->m_lost = true;
    n->m_refused = true;  // the connection's end that follows is this refusal
    n->report_failure(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
  }
}

void MqttNode::on_disconnect_cb(mosquitto*, void* self, int) { static_cast<MqttNode*>(self)->m_lost = true; }

void MqttNode::on_log_cb(mosquitto*, void* self, int level, const char* text) {
  // TLS failures are told only here ("OpenSSL Error[0]: ... certificate
  // verify failed"); the loop then reports a bare MOSQ_ERR_TLS.
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) static_cast<MqttNode*>(self)->m_lastLibError = text;
}

// Says a failure once: retries with the same reason stay silent until it changes or a connection
// succeeds, which clears m_reported.
void MqttNode::report_failure(const std::string& why) {
  if (why == m_reported) return;
  m_reported = why;
  // libmosquitto's texts end in a full stop.
  std::string text = why;
  // Takes out the full stop before a bracket, so "TLS error. (detail)" reads "TLS error (detail)".
  for (std::size_t at = text.find(". ("); at != std::string::npos; at = text.find(". (")) text.erase(at, 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  std::fprintf(stderr, "devlink-gateway: MQTT %s:%d: %s; retrying\n", m_settings.host.c_str(), m_settings.port,
               text.c_str());
}

void MqttNode::on_publish_cb(mosquitto*, void* self, int mid) {
  MqttNode* n = static_cast<MqttNode*>(self);
  const auto it = n->m_inflight.find(mid);
  if (it == n->m_inflight.end()) return;
  const bool counted = it->second.counted;
  n->m_inflight.erase(it);
  std::lock_guard<std::mutex> lk(n->m_lock);
  ++n->m_counts.acked;
  // A counted message gives its place back here, not when it is sent, so maxQueued bounds the
  // queued and the unacknowledged ones together.
  if (counted) --n->m_countedQueued;
  n->m_counts.queued = n->m_queue.size() + n->m_inflight.size();
}

void MqttNode::on_message_cb(mosquitto*, void* self, const mosquitto_message* msg) {
  if (msg == nullptr || msg->topic == nullptr) return;
  // Copied with its length, because the payload has no closing NUL and libmosquitto frees the
  // message after the callback.
  const std::string payload = msg->payload != nullptr && msg->payloadlen > 0
                                  ? std::string(static_cast<const char*>(msg->payload),
                                                static_cast<std::size_t>(msg->payloadlen))
                                  : std::string();
  static_cast<MqttNode*>(self)->on_message(msg->topic, payload, msg->retain);
}

// Sorts an arriving message: presence updates the picture of the other nodes, a command for this
// node or a device held here is queued to run, and a command for another device waits in m_unheld
// until it is clear who answers.
void MqttNode::on_message(const std::string& topic, const std::string& payload, bool retained) {
  if (ends_with(topic, kPresenceSuffix)) {
    on_presence(topic, payload);
    return;
  }
  // A retained command would run again at every subscribe.
  if (retained) return;
  std::string word;
  bool held = true;
  if (topic != m_nodeCmd) {
    if (!device_topic(topic, kCmdSuffix, word)) return;
    // on_line changes m_held from other threads.
    std::lock_guard<std::mutex> lk(m_lock);
    held = m_held.count(word) > 0;
  }
  MqttRequest r = parse_request(topic, payload);
  // A live node that holds the device got the request as this one did: it
  // answers, even should its presence turn offline during the grace (a
  // broker going down sends every node's will).
  if (!held && held_by_live_node(word)) return;
  if (!held) {
    // Nobody's as far as is known here: decided when the grace is over.
    {
      std::lock_guard<std::mutex> lk(m_lock);
      // Looked up but not recorded: the key enters m_recent when the grace is over, in
      // answer_unheld.
      if (!r.key.empty() && m_recent.count(r.key) > 0) return;
    }
    // A flood for devices nobody holds is not kept: the requests of the
    // devices held here must not wait behind it.
    if (m_unheld.size() >= kMaxRequests) return;
    // The grace is the same for each entry, so the queue stays sorted by due time and looking at
    // its front is enough.
    m_unheld.push_back(Unheld{std::chrono::steady_clock::now() + kUnheldGrace, word, std::move(r)});
    return;
  }
  {
    std::lock_guard<std::mutex> lk(m_lock);
    if (!r.key.empty()) {
      // A repeated delivery of a request already taken.
      if (!m_recent.insert(r.key).second) return;
      // The set finds a key and the deque remembers the age, so the oldest goes first. Both must
      // change together, or old keys would stay in the set.
      m_recentKeys.push_back(r.key);
      if (m_recentKeys.size() > kRecentIds) {
        m_recent.erase(m_recentKeys.front());
        m_recentKeys.pop_front();
      }
    }
    ++m_counts.requests;
    if (m_requests.size() < kMaxRequests) {
      m_requests.push_back(std::move(r));
      // r was moved from, so its error is cleared by hand: the test below must see just the error
      // set in the other branch.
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

void MqttNode::on_presence(const std::string& topic, const std::string& payload) {
  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  // An empty payload, which is how a retained message is cleared, does not parse and so is no
  // object.
  const bool known = j.is_object();
  // Looks before it reads, since operator[] on a constant JSON object requires the key to exist. A
  // missing or wrongly typed member reads as an empty text.
  const auto text = [&j](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  std::string word;
  if (device_topic(topic, kPresenceSuffix, word)) {
    if (!known) {
      m_devices.erase(word);  // a cleared retained presence
      return;
    }
    DeviceSeen& d = m_devices[word];
    d.id = text("deviceid");
    d.node = text("node");
    d.online = j.contains("online") && j["online"].is_boolean() && j["online"].get<bool>();
    d.epoch = text("epoch");
    return;
  }
  // devlink/NODE/presence
  const std::size_t first = topic.find('/');
  const std::size_t last = topic.rfind('/');
  // Needs a name between the first and last slash: in "devlink/n1/presence" they are at 7 and 10,
  // which leaves the two characters "n1".
  if (first == std::string::npos || last <= first + 1) return;
  const std::string node = topic.substr(first + 1, last - first - 1);
  if (node.find('/') != std::string::npos) return;
  if (!known) {
    m_nodes.erase(node);
    return;
  }
  NodeSeen& n = m_nodes[node];
  n.online = j.contains("online") && j["online"].is_boolean() && j["online"].get<bool>();
  n.epoch = text("epoch");
}

// Both presences must say online with one epoch. If a node died and came back, its old device
// presence may still say online, but with the former epoch, so the device does not count as held.
// Devices of this node are judged by m_held instead.
bool MqttNode::held_by_live_node(const std::string& word) const {
  const auto d = m_devices.find(word);
  if (d == m_devices.end() || !d->second.online || d->second.node == m_settings.node) return false;
  const auto holder = m_nodes.find(d->second.node);
  return holder != m_nodes.end() && holder->second.online && holder->second.epoch == d->second.epoch;
}

// Settles the requests whose grace is over. Each is either a repeat, run here because the device
// registered meanwhile, left to the live node that holds it, or answered with an error by one
// node.
void MqttNode::answer_unheld(std::chrono::steady_clock::time_point now) {
  while (!m_unheld.empty() && m_unheld.front().due <= now) {
    Unheld u = std::move(m_unheld.front());
    m_unheld.pop_front();
    MqttRequest& r = u.request;
    bool run = false;
    {
      std::lock_guard<std::mutex> lk(m_lock);
      if (!r.key.empty() && !m_recent.insert(r.key).second) continue;  // a repeat, taken meanwhile
      if (!r.key.empty()) {
        m_recentKeys.push_back(r.key);
        if (m_recentKeys.size() > kRecentIds) {
          m_recent.erase(m_recentKeys.front());
          m_recentKeys.pop_front();
        }
      }
      // Registered here during the grace: it is ours to run.
      if (m_held.count(u.word) > 0 && r.error.empty() && m_requests.size() < kMaxRequests) {
        ++m_counts.requests;
        m_requests.push_back(r);
        run = true;
      }
    }
    if (run) {
      signal_fd(m_wakeFd);
      continue;
    }
    // Held by a live node since (its presence was late here): that node runs it.
    if (held_by_live_node(u.word)) continue;
    const auto d = m_devices.find(u.word);
    // Nobody's: the first live node by name answers, so one answer comes.
    std::string answerer = m_settings.node;
    for (const auto& n : m_nodes) {
      // Any live node with a smaller name is reason enough to stay silent, so the search can stop
      // at the first. With a, b and c live, b and c both find a, and a finds none and answers.
      if (n.second.online && n.first < answerer) {
        answerer = n.first;
        break;
      }
    }
    if (answerer != m_settings.node) continue;
    const std::string id = d != m_devices.end() && !d->second.id.empty() ? d->second.id : id_of_topic_word(u.word);
    JsonLine l;
    l.text("cmd", r.name).boolean("ok", false).text("error", "no node holds device " + quote_word(id));
    l.text("deviceid", id);
    if (d != m_devices.end() && !d->second.node.empty()) l.text("last_node", d->second.node);
    l.members(r.tag);
    m_writer.result(l);
  }
}

// Makes a client and starts to connect. On false m_mosq is null and run tries again later; on true
// the connection is merely under way, and on_connect_cb tells how it went.
bool MqttNode::connect_once() {
  const std::string clientId = "devlink-gateway/" + m_settings.node;
  // The true asks for a clean session: the broker keeps no subscriptions or unfinished messages,
  // so on_connected subscribes anew and drop_connection queues the rest again.
  m_mosq = mosquitto_new(clientId.c_str(), true, this);
  if (m_mosq == nullptr) return false;
  mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(m_mosq, static_cast<unsigned>(kWindow));
  // The will travels in the connect packet and so must be set before connecting. Its time is
  // therefore that of the attempt, not of the moment the broker sends it.
  const std::string will = node_presence(false);
  mosquitto_will_set(m_mosq, m_nodePresence.c_str(), static_cast<int>(will.size()), will.data(), kQos, true);
  mosquitto_connect_callback_set(m_mosq, &MqttNode::on_connect_cb);
  mosquitto_disconnect_callback_set(m_mosq, &MqttNode::on_disconnect_cb);
  mosquitto_publish_callback_set(m_mosq, &MqttNode::on_publish_cb);
  mosquitto_message_callback_set(m_mosq, &MqttNode::on_message_cb);
  mosquitto_log_callback_set(m_mosq, &MqttNode::on_log_cb);
  m_lastLibError.clear();
  if (!m_settings.user.empty()) {
    mosquitto_username_pw_set(m_mosq, m_settings.user.c_str(),
                              m_settings.password.empty() ? nullptr : m_settings.password.c_str());
  }
  if (!m_settings.cafile.empty()) {
    const int tls = mosquitto_tls_set(m_mosq, m_settings.cafile.c_str(), nullptr,
                                      m_settings.cert.empty() ? nullptr : m_settings.cert.c_str(),
                                      m_settings.key.empty() ? nullptr : m_settings.key.c_str(), &no_passphrase);
    if (tls == MOSQ_ERR_SUCCESS) mosquitto_tls_insecure_set(m_mosq, m_settings.tlsInsecure);
    if (tls != MOSQ_ERR_SUCCESS) {
      report_failure(std::string("TLS: ") + mosquitto_strerror(tls) + " (the CA, certificate or key file)");
      mosquitto_destroy(m_mosq);
      m_mosq = nullptr;
      // The wait uses the present backoff, which then doubles up to kBackoffMax, so repeated
      // failures space the attempts out.
      m_nextAttempt = std::chrono::steady_clock::now() + m_backoff;
      m_backoff = std::min(m_backoff * 2, kBackoffMax);
      return false;
    }
  }
  m_lost = false;
  m_connected = false;
  // Not blocking: a broker host that does not answer must not hold up a
  // stop; the loop below completes the connect or times it out.
  m_connectStarted = std::chrono::steady_clock::now();
  const int rc = mosquitto_connect_async(m_mosq, m_settings.host.c_str(), m_settings.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    // errno holds the reason only for MOSQ_ERR_ERRNO; the other codes have a text of their own.
    report_failure(std::string("cannot connect: ") +
                   (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    m_nextAttempt = std::chrono::steady_clock::now() + m_backoff;
    m_backoff = std::min(m_backoff * 2, kBackoffMax);
    return false;
  }
  return true;
}

void MqttNode::on_connected() {
  m_backoff = kBackoffMin;
  m_reported.clear();
  // The devices' commands (run when held here), and the presence of every
  // node and device (to answer for the devices nobody holds).
  std::string topics[] = {m_nodeCmd, std::string(kDevicePrefix) + "+" + kCmdSuffix,
                          std::string(kDevicePrefix) + "+" + kPresenceSuffix, std::string("devlink/+") + kPresenceSuffix};
  // libmosquitto takes an array of non-const char pointers, hence the local strings that own the
  // text.
  char* list[] = {&topics[0][0], &topics[1][0], &topics[2][0], &topics[3][0]};
  mosquitto_subscribe_multiple(m_mosq, nullptr, 4, list, kQos, 0, nullptr);
  std::uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lk(m_lock);
    ++m_counts.connects;
    dropped = m_counts.dropped;
    // The broker may have lost the retained presence: the present state
    // goes first, before the changes still queued (which end in it).
    std::vector<Msg> front;
    if (!m_stopping) front.push_back(Msg{m_nodePresence, node_presence(true), true, false, 0});
    for (const auto& held : m_held) {
      front.push_back(
          Msg{kDevicePrefix + held.first + "/presence", device_presence(held.second, true), true, false, 0});
    }
    // Pushed to the front in reverse, so the queue then starts with the node's presence, followed
    // by its devices.
    for (auto it = front.rbegin(); it != front.rend(); ++it) push_locked(*it, true);
  }
  JsonLine l;
  l.text("mqtt", "connected").text("broker", m_settings.host + ":" + std::to_string(m_settings.port));
  l.text("node", m_settings.node).text("epoch", m_epoch).number("dropped", static_cast<long long>(dropped));
  // Written after m_lock is released, because on_line takes that lock for such a notice.
  m_writer.notice(l);
}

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
    // The map goes by message id, which libmosquitto starts again after 65535, so the order number
    // decides.
    std::sort(back.begin(), back.end(), [](const Msg& a, const Msg& b) { return a.order < b.order; });
    std::lock_guard<std::mutex> lk(m_lock);
    m_counts.resent += back.size();
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
      if (it->counted) --m_countedQueued;  // push_locked counts it again
      const std::uint64_t order = it->order;
      push_locked(std::move(*it), true);
      // push_locked has given a new number; the old one is put back, so a second lost connection
      // still sorts the message into its original place.
      m_queue.front().order = order;
    }
    queued = m_queue.size();
    m_counts.queued = queued;
  }
  m_nextAttempt = std::chrono::steady_clock::now() + m_backoff;
  m_backoff = std::min(m_backoff * 2, kBackoffMax);
  const bool refused = m_refused;
  m_refused = false;
  // A refusal was already reported by on_connect_cb, so report_failure covers the attempts that
  // ended without any answer or report.
  if (!wasConnected && !refused) {
    report_failure(std::string("cannot connect: ") + why +
                   (m_lastLibError.empty() ? std::string() : " (" + m_lastLibError + ")"));
  } else {
    JsonLine l;
    l.text("mqtt", "disconnected").text("broker", m_settings.host + ":" + std::to_string(m_settings.port));
    l.text("reason", why).number("queued", static_cast<long long>(queued));
    m_writer.notice(l);
  }
}

// Sends queued messages while fewer than kWindow wait for their acknowledgement. The lock is
// released during each publish, so on_line is not held up by the network.
void MqttNode::pump() {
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
      // Entered after the publish in time for its acknowledgement, which is read by this same
      // thread in a later loop call.
      m_inflight.emplace(mid, std::move(msg));
      continue;
    }
    std::lock_guard<std::mutex> lk(m_lock);
    if (!never_sendable(rc)) {
      // A connection that failed under the write (EPIPE comes as
      // MOSQ_ERR_ERRNO): the message waits for the next one.
      m_queue.push_front(std::move(msg));
      m_lost = true;
      break;
    }
    // The broker would never take this one (too large a payload): it goes.
    ++m_counts.dropped;
    if (msg.counted) --m_countedQueued;
    std::fprintf(stderr, "devlink-gateway: MQTT: a message to %s cannot be sent: %s\n", msg.topic.c_str(),
                 mosquitto_strerror(rc));
  }
  std::lock_guard<std::mutex> lk(m_lock);
  m_counts.queued = m_queue.size() + m_inflight.size();
}

// Each round begins the farewell if a stop was asked for, connects if there is no client, waits in
// poll, lets libmosquitto read and write, then settles unheld requests and sends. Every path that
// loses the connection goes through drop_connection and on to the next round.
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
      // Read after the farewell is queued, so the round that queues it cannot take the node for
      // finished.
      empty = m_queue.empty();
    }
    const auto now = std::chrono::steady_clock::now();
    if (stopping) {
      if (m_connected && empty && m_inflight.empty()) {
        // Everything is acknowledged: a clean disconnect, so no will.
        mosquitto_disconnect(m_mosq);
        // Pushes the disconnect packet out, as no later round would write it.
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
        // At least 1 ms, so that a rest below a millisecond, which rounds to 0, does not spin; at
        // most kPollMillis.
        poll(&fd, 1, static_cast<int>(std::max<long long>(1, std::min<long long>(wait, kPollMillis))));
        drain_fd(m_threadFd);
        continue;
      }
    }
    // POLLOUT is asked for only while bytes wait, because a writable socket would otherwise end
    // every poll at once.
    const short events = static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0));
    pollfd fds[2] = {{mosquitto_socket(m_mosq), events, 0}, {m_threadFd, POLLIN, 0}};
    int waitMillis = kPollMillis;
    if (!m_unheld.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_unheld.front().due - now).count();
      // The cast cuts off fractions, so one is added: with 4.7 ms left it waits 5, not 4, and does
      // not wake too early.
      waitMillis = static_cast<int>(std::max<long long>(1, std::min<long long>(left + 1, kPollMillis)));
    }
    poll(fds, 2, waitMillis);
    drain_fd(m_threadFd);
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m_mosq, 1);
    // Asked anew, since reading may have produced something to send, such as an acknowledgement.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_mosq)) rc = mosquitto_loop_write(m_mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS || m_lost) {
      drop_connection(rc != MOSQ_ERR_SUCCESS ? mosquitto_strerror(rc) : "closed by the broker");
      continue;
    }
    // Counts from the start of the attempt and covers a broker that accepts the socket but never
    // answers the connect packet.
    if (!m_connected && std::chrono::steady_clock::now() - m_connectStarted > kConnectTimeout) {
      drop_connection("no answer from the broker");
      continue;
    }
    if (m_connected) {
      // Comes before pump, so a result queued by now can leave in the same round.
      answer_unheld(std::chrono::steady_clock::now());
      pump();
      if (m_lost) {
        drop_connection("lost while sending");
        continue;
      }
      // Writes what pump left in the client's buffer now instead of after another poll.
      if (mosquitto_want_write(m_mosq) && mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS)
        drop_connection("lost while sending");
    }
  }
}

}  // namespace gateway
}  // namespace vek
