/*
 * Turns HTTP requests, already reduced to ApiRequest, into JSON answers, and keeps the request
 * rates and login sessions that decide who may ask. A request passes admit() and then, unless its
 * route is public, authenticate(), which yields the Caller that the later calls take. Command
 * routes build a word list and hand it to run(), which queues it on the inbox with a sink; the
 * answer goes out when that sink is called, not when the method returns. Sessions and rate buckets
 * share m_lock, which is not held while a reply is sent.
 */
#include "HttpApi.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ApiForm.h"
#include "DeviceDirectory.h"
#include "JsonLine.h"

namespace vek {
namespace gateway {

namespace {

const std::vector<std::string> kDeviceQuery = {"state", "prefix", "after", "offset", "limit"};
constexpr std::size_t kMaxFilterValues = 64;

// Gives two hex digits a byte, high half first: 0x3f becomes "3f", and 32 bytes make 64 digits. If
// RAND_bytes() fails the result is empty, which the caller must take as an error.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

ApiAnswer json_answer(int status, const std::string& body) {
  ApiAnswer a;
  a.status = status;
  a.body = utf8_clean(body);
  return a;
}

}  // namespace

ApiAnswer api_error(int status, const std::string& reason) {
  JsonLine l;
  l.boolean("ok", false).text("error", reason);
  return json_answer(status, l.str());
}

// Keeps samples of the form NAME VALUE: "frames_total 42" splits at the blank at index 12 and adds
// "frames_total":42. Lines with a '{' carry labels and are passed over, like comments. The last
// line needs no newline.
std::string metrics_figures(const std::string& text) {
  JsonLine out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line.find('{') != std::string::npos) continue;
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    char* rest = nullptr;
    const std::string value = line.substr(blank + 1);
    const double v = std::strtod(value.c_str(), &rest);
    // Nothing parsed leaves rest at the start of the value. NaN and infinities are dropped because
    // JSON has no form for them. Text after the number, such as a timestamp, is ignored.
    if (rest == value.c_str() || !std::isfinite(v)) continue;
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", v);
    out.raw(line.substr(0, blank).c_str(), number);
  }
  return out.str();
}

// Splits the header at ';' and drops the blanks before each part: "a=1; devlink_session=ab" gives
// "a=1", then "devlink_session=ab" and so "ab". The first match wins.
std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t first = part.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    part = part.substr(first);
    // Comparing with the '=' included keeps a cookie whose name merely starts with this one from
    // matching.
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
  }
  return std::string();
}

void HttpApi::log_failure(const std::string& addr, const std::string& user, const char* reason, int failures) {
  if (m_parts.writer == nullptr) return;
  JsonLine l;
  l.text("http", "login failed").text("addr", addr);
  if (user.empty()) {
    l.null("user");
  } else {
    l.text("user", user);
  }
  l.text("reason", reason).number("failures", failures);
  m_parts.writer->notice(l);
}

// A token bucket for each address: a request takes one token, and time adds kRequestRate a second
// up to kRequestBurst. With 0.5 left, a request 20 ms later finds 0.5 + 0.02 * 100 = 2.5 and
// leaves 1.5.
bool HttpApi::admit(const ApiRequest& r, ApiAnswer& denial, Clock::time_point now) {
  const std::string addr = address_of(r.remote);
  std::lock_guard<std::mutex> lk(m_lock);
  if (m_buckets.size() > 10000 && m_buckets.count(addr) == 0) m_buckets.clear();
  Bucket& b = m_buckets[addr];
  // A default time marks a bucket just made: there is no earlier request to measure from, so it
  // keeps its full burst.
  if (b.last != Clock::time_point()) {
    const double seconds = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(kRequestBurst, b.tokens + seconds * kRequestRate);
  }
  // Moved on for refused requests too, since the time up to now was credited above and would
  // otherwise be credited twice.
  b.last = now;
  if (b.tokens < 1) {
    denial = api_error(429, "too many requests from this address");
    denial.headers.emplace_back("Retry-After", "1");
    return false;
  }
  b.tokens -= 1;
  return true;
}

// Checks the address's lockout first, so a locked out address is refused even with a valid token
// or cookie. Then comes the Authorization header, and the session cookie last.
bool HttpApi::authenticate(const ApiRequest& r, Caller& caller, ApiAnswer& denial, Clock::time_point now) {
  const std::string addr = address_of(r.remote);
  long long retry = 0;
  caller = Caller();
  caller.origin = Origin::Http;
  caller.role = Role::Viewer;
  if (!m_logins.allowed(addr, now, retry)) {
    denial = api_error(429, "too many failed logins from this address; try again later");
    denial.headers.emplace_back("Retry-After", std::to_string(retry));
    return false;
  }
  const std::string bearer = "Bearer ";
  // A header that is present decides alone: when it is wrong the request is refused and the cookie
  // is not tried.
  if (!r.authorization.empty()) {
    if (r.authorization.compare(0, bearer.size(), bearer) != 0 || m_parts.users == nullptr) {
      denial = api_error(401, "send Authorization: Bearer TOKEN");
      denial.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"devlink\"");
      return false;
    }
    User u;
    std::string name;
    const Users::Verdict v = m_parts.users->check(r.authorization.substr(bearer.size()), u, name);
    if (v != Users::Verdict::Ok) {
      // Only a token that was checked and refused counts as a failed login here; a header of
      // another scheme does not.
      const int n = m_logins.failed(addr, now);
      log_failure(addr, name,
                  v == Users::Verdict::Malformed ? "malformed token"
                  : v == Users::Verdict::UnknownUser ? "unknown user"
                                                     : "wrong token",
                  n);
      denial = api_error(401, "the token is not valid");
      denial.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"devlink\", error=\"invalid_token\"");
      return false;
    }
    caller.user = u.name;
    caller.role = u.role;
    return true;
  }
  const std::string session = cookie_value(r.cookie, kCookie);
  if (!session.empty()) {
    // Held until the name and role are copied out, as another thread's login() or logout() may
    // erase the entry.
    std::lock_guard<std::mutex> lk(m_lock);
    const auto it = m_sessions.find(session);
    if (it != m_sessions.end() && it->second.expires > now) {
      // A cookie goes with any request the browser makes: a change must
      // come from the console's own script.
      if (r.method != "GET" && r.method != "HEAD" && r.consoleHeader != "1") {
        denial = api_error(403, "a request with the session cookie needs the header X-Devlink-Console: 1");
        return false;
      }
      caller.user = it->second.user;
      caller.role = it->second.role;
      return true;
    }
    // The entry has expired. As in login(), a session whose end equals now is already over.
    if (it != m_sessions.end()) m_sessions.erase(it);
  }
  denial = api_error(401, "log in first: Authorization: Bearer TOKEN, or the console's login");
  denial.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"devlink\"");
  return false;
}

// The callback's text is taken as a JSON object and its braces are cut off: {"a":1} has 7
// characters and gives the 5 in between. An empty object is 2 long and adds nothing, which avoids
// a stray comma.
void HttpApi::health(const ApiRequest&, const ApiReply& reply) {
  std::string body = "{\"ok\":true";
  if (m_parts.health) {
    const std::string more = m_parts.health();
    if (more.size() > 2) body += "," + more.substr(1, more.size() - 2);
  }
  reply(json_answer(200, body + "}"));
}

void HttpApi::login(const ApiRequest& r, const ApiReply& reply, Clock::time_point now) {
  const std::string addr = address_of(r.remote);
  long long retry = 0;
  if (!m_logins.allowed(addr, now, retry)) {
    ApiAnswer a = api_error(429, "too many failed logins from this address; try again later");
    a.headers.emplace_back("Retry-After", std::to_string(retry));
    reply(a);
    return;
  }
  // The false turns exceptions off: text that is not JSON yields a discarded value, which
  // is_object() rejects. Such a body is a 400 and does not count as a failed login.
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || j.size() != 1 || !j.contains("token") || !j["token"].is_string()) {
    reply(api_error(400, "expected {\"token\":TOKEN}"));
    return;
  }
  User u;
  std::string name;
  const Users::Verdict v =
      m_parts.users == nullptr ? Users::Verdict::UnknownUser : m_parts.users->check(j["token"].get<std::string>(), u, name);
  if (v != Users::Verdict::Ok) {
    const int n = m_logins.failed(addr, now);
    log_failure(addr, name,
                v == Users::Verdict::Malformed ? "malformed token"
                : v == Users::Verdict::UnknownUser ? "unknown user"
                                                   : "wrong token",
                n);
    reply(api_error(401, "the token is not valid"));
    return;
  }
  m_logins.succeeded(addr);
  const std::string id = random_hex(32);
  // An empty id must not be stored, as every login without random bytes would then share one
  // session key.
  if (id.empty()) {
    reply(api_error(500, "no random bytes for a session"));
    return;
  }
  {
    std::lock_guard<std::mutex> lk(m_lock);
    // Expired sessions go first, so a live one is dropped only when kMaxSessions are still valid.
    // erase() returns the next entry, which keeps the iterator usable.
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
      it = it->second.expires <= now ? m_sessions.erase(it) : std::next(it);
    if (m_sessions.size() >= kMaxSessions) {
      // The one that ends first goes.
      auto oldest = m_sessions.begin();
      for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
        if (it->second.expires < oldest->second.expires) oldest = it;
      m_sessions.erase(oldest);
    }
    m_sessions[id] = Session{u.name, u.role, now + kSessionLife};
  }
  if (m_parts.writer != nullptr) {
    JsonLine l;
    l.text("http", "login").text("addr", addr).text("user", u.name).text("role", role_name(u.role));
    m_parts.writer->notice(l);
  }
  JsonLine body;
  body.boolean("ok", true).text("user", u.name).text("role", role_name(u.role));
  ApiAnswer a = json_answer(200, body.str());
  // Max-Age is 12 * 3600 = 43200 seconds, so browser and server forget the session together.
  // Secure is added only over TLS, since such a cookie is not sent back over plain HTTP.
  a.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                           std::to_string(std::chrono::seconds(kSessionLife).count()) +
                                           (r.tls ? "; Secure" : ""));
  reply(a);
}

void HttpApi::logout(const ApiRequest& r, const ApiReply& reply) {
  const std::string session = cookie_value(r.cookie, kCookie);
  {
    std::lock_guard<std::mutex> lk(m_lock);
    m_sessions.erase(session);
  }
  ApiAnswer a = json_answer(200, "{\"ok\":true}");
  // Name and Path must match the cookie login() set, or the browser would keep that one; Max-Age=0
  // removes it.
  a.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  reply(a);
}

void HttpApi::me(const Caller& caller, const ApiReply& reply) {
  JsonLine l;
  l.boolean("ok", true).text("user", caller.user).text("role", role_name(caller.role));
  // The names are joined as raw JSON without escaping, so a name in the command table must not
  // hold quotes or backslashes.
  std::string names;
  if (m_parts.table != nullptr) {
    // What this login may press, for the console.
    for (const Command& c : *m_parts.table)
      if (caller.role >= c.role && c.form != nullptr)
        names += std::string(names.empty() ? "" : ",") + "\"" + c.name + "\"";
  }
  l.raw("commands", "[" + names + "]");
  reply(json_answer(200, l.str()));
}

const Command* HttpApi::find(const std::string& name) const {
  if (m_parts.table == nullptr) return nullptr;
  for (const Command& c : *m_parts.table)
    if (name == c.name) return &c;
  return nullptr;
}

// words must not be empty, as its first entry is the command's name. The caller's role is not
// compared here but travels with the item.
void HttpApi::run(Words words, const Caller& caller, bool job, const ApiReply& reply) {
  if (m_parts.inbox == nullptr) {
    reply(api_error(503, "the gateway takes no commands now"));
    return;
  }
  CommandInbox::Item item;
  item.words = std::move(words);
  item.caller = caller;
  item.tag.text("via", "http").text("user", caller.user);
  Jobs* jobs = job ? m_parts.jobs : nullptr;
  const std::string name = item.words[0];
  // Captures copies, since it may run after this method's arguments are gone.
  item.sink = [reply, jobs, name](const LineResult& r) {
    std::string body = r.members.str();
    int status = r.status;
    if (jobs != nullptr && r.ok) {
      // A job starts only once the command has succeeded. Its id goes in before the closing brace:
      // {"ok":true} becomes {"ok":true,"job":"ID"} with status 202. With an empty id the command's
      // own status stands.
      const std::string id = jobs->start(name, body);
      if (!id.empty()) {
        body.insert(body.size() - 1, ",\"job\":\"" + id + "\"");
        status = 202;
      }
    }
    reply(json_answer(status, body));
  };
  // reply is still usable after the move, as the sink holds its own copy.
  if (!m_parts.inbox->push(std::move(item))) reply(api_error(503, "too many commands waiting; try again"));
}

void HttpApi::devices(const ApiRequest& r, const Caller& caller, const ApiReply& reply) {
  Words words{"devices"};
  std::string error;
  if (!query_words(r.query, kDeviceQuery, words, error)) {
    reply(api_error(400, error));
    return;
  }
  run(words, caller, false, reply);
}

void HttpApi::device(const ApiRequest& r, const Caller& caller, const ApiReply& reply) {
  if (r.params.empty()) {
    reply(api_error(400, "no device id"));
    return;
  }
  run({"device", r.params[0]}, caller, false, reply);
}

void HttpApi::device_command(const ApiRequest& r, const Caller& caller, const ApiReply& reply) {
  if (r.params.size() < 2) {
    reply(api_error(400, "expected /api/devices/ID/COMMAND"));
    return;
  }
  const std::string& id = r.params[0];
  const Command* c = find(r.params[1]);
  // "ID" in the form's text marks a device command. command() makes the reverse test, so a command
  // is served by one of the two routes, not by both. The echoed name is cut to 40 characters.
  if (c == nullptr || c->form == nullptr || std::string(c->form).find("ID") == std::string::npos) {
    reply(api_error(404, "no device command \"" + r.params[1].substr(0, 40) + "\""));
    return;
  }
  std::string error;
  // The id's form is checked before the lookup, so a malformed id is a 400 and an unknown device a
  // 404. Without deviceKnown the lookup is skipped.
  if (!parse_device_id(id, error)) {
    reply(api_error(400, error));
    return;
  }
  if (m_parts.deviceKnown && !m_parts.deviceKnown(id)) {
    reply(api_error(404, "no device \"" + id + "\" has registered here"));
    return;
  }
  Words words;
  if (!form_words(*c, id, r.body, words, error)) {
    reply(api_error(400, error));
    return;
  }
  run(words, caller, c->job, reply);
}

void HttpApi::command(const ApiRequest& r, const Caller& caller, const ApiReply& reply) {
  const Command* c = r.params.empty() ? nullptr : find(r.params[0]);
  if (c == nullptr || c->form == nullptr || std::string(c->form).find("ID") != std::string::npos) {
    reply(api_error(404, "no command \"" + (r.params.empty() ? std::string() : r.params[0].substr(0, 40)) +
                             "\" without a device (device commands go to /api/devices/ID/COMMAND)"));
    return;
  }
  Words words;
  std::string error;
  if (!form_words(*c, std::string(), r.body, words, error)) {
    reply(api_error(400, error));
    return;
  }
  run(words, caller, c->job, reply);
}

void HttpApi::named(const std::string& name, const Caller& caller, const ApiReply& reply) {
  run({name}, caller, false, reply);
}

void HttpApi::job(const ApiRequest& r, const Caller& caller, const ApiReply& reply) {
  (void)caller;
  std::string json;
  if (m_parts.jobs == nullptr || r.params.empty() || !m_parts.jobs->get(r.params[0], json)) {
    reply(api_error(404, "no such job"));
    return;
  }
  reply(json_answer(200, "{\"ok\":true,\"job\":" + json + "}"));
}

void HttpApi::figures(const Caller&, const ApiReply& reply) {
  reply(json_answer(200, "{\"ok\":true,\"figures\":" + (m_parts.figures ? m_parts.figures() : std::string("{}")) + "}"));
}

bool HttpApi::event_filter(const ApiRequest& r, EventHistory::Filter& filter, std::uint64_t& after,
                           ApiAnswer& denial) const {
  Words words;
  std::string error;
  if (!query_words(r.query, {"device", "type", "last_event_id"}, words, error)) {
    denial = api_error(400, error);
    return false;
  }
  // The header wins over the query's last_event_id: a browser that reconnects repeats the old URL
  // but sends the newer id in the header.
  std::string resume = r.lastEventId;
  for (const std::string& w : words) {
    // Split at the first '=', so a value may hold more of them: type=a=b gives "a=b".
    const std::size_t eq = w.find('=');
    const std::string key = w.substr(0, eq);
    const std::string value = w.substr(eq + 1);
    if (key == "device") filter.devices.push_back(value);
    if (key == "type") filter.types.push_back(value);
    if (key == "last_event_id" && resume.empty()) resume = value;
  }
  if (filter.devices.size() > kMaxFilterValues || filter.types.size() > kMaxFilterValues) {
    denial = api_error(400, "at most 64 devices and 64 types");
    return false;
  }
  // With nothing to resume from, the client starts after the newest event and gets only later
  // ones.
  if (resume.empty()) {
    after = m_parts.history != nullptr ? m_parts.history->last_id() : 0;
    return true;
  }
  // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so stoull() cannot throw for range. Allowing digits alone keeps it from
  // throwing for form.
  if (resume.size() > 19 || resume.find_first_not_of("0123456789") != std::string::npos) {
    denial = api_error(400, "Last-Event-ID is an event's id");
    return false;
  }
  after = std::stoull(resume);
  return true;
}

}  // namespace gateway
}  // namespace vek
