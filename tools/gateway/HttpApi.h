#pragma once
// vek::gateway::HttpApi: the gateway's HTTP API and the console's logins,
// apart from the server that carries them (HttpConsole.cpp puts it on the
// HttpServer's routes). Every call answers JSON; errors are
// {"ok":false,"error":REASON} with their status.
//
//   GET  /api/health                      no login: is the gateway up
//   POST /api/login   {"token":T}         the console's login: a session cookie
//   POST /api/logout
//   GET  /api/me                          who is logged in, with which role
//   GET  /api/devices?state=&prefix=&after=&offset=&limit=   the devices command
//   GET  /api/devices/ID                  the device command
//   POST /api/devices/ID/COMMAND  {fields}   a device command (its form's fields)
//   POST /api/commands/COMMAND    {fields}   a command of no device (close, ...)
//   GET  /api/streams, /api/recordings    those commands
//   GET  /api/jobs/JOB                    an upgrade's or download's progress
//   GET  /api/figures                     the fleet's figures from the metrics
//   GET  /api/events?device=&type=        Server-Sent Events (EventStreams.h)
//
// Commands run as they do from standard input, on the input thread
// (CommandInbox), with the caller's role; their result is the body, the
// same members as the output's line (where it is tagged "via":"http" and
// "user"); long work answers 202 with a "job". A device command for a
// device that never registered here is 404 and runs nothing.
//
// Access: a client sends "Authorization: Bearer TOKEN" (Users.h); the
// console logs in once with the same token and then sends the session
// cookie (HttpOnly, SameSite=Strict, Secure over TLS), which also goes on
// its WebSocket and video requests; a cookie's POST must carry the
// console's header (X-Devlink-Console), so another site's form cannot
// post with it. No valid login: 401; a role too low: 403; an address with
// too many failed logins: 429 (LoginLimiter), and every failure is a line
// {"http":"login failed","addr":...,"user":NAME,"reason":...} without the
// secret. Each address is held to kRequestRate requests a second (bursts
// of kRequestBurst): 429 beyond.
//
// Thread safety: every method from any thread (the server's); the
// sessions, the limiters and the jobs have their own locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CommandInbox.h"
#include "CommandTable.h"
#include "EventHistory.h"
#include "EventWriter.h"
#include "Jobs.h"
#include "Users.h"

namespace vek {
namespace gateway {

struct ApiRequest {
  std::string method;                // "GET", "POST", ...
  std::string path;                  // as sent, up to '?'
  std::vector<std::string> params;   // the route's captures, decoded
  std::string query;
  std::string body;
  std::string remote;                // "ADDR:PORT"
  std::string authorization;         // the header
  std::string cookie;                // the header
  std::string consoleHeader;         // X-Devlink-Console
  std::string lastEventId;           // the header
  bool tls = false;
};

struct ApiAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
using ApiReply = std::function<void(ApiAnswer)>;

// {"ok":false,"error":REASON} with `status`.
ApiAnswer api_error(int status, const std::string& reason);

class HttpApi {
 public:
  static constexpr std::chrono::hours kSessionLife{12};
  static constexpr std::size_t kMaxSessions = 1000;
  static constexpr double kRequestRate = 100;   // per second and address
  static constexpr double kRequestBurst = 2000;
  static constexpr const char* kCookie = "devlink_session";
  using Clock = std::chrono::steady_clock;

  struct Parts {
    const Users* users = nullptr;  // null: no logins (HTTP is refused then)
    CommandInbox* inbox = nullptr;
    Jobs* jobs = nullptr;
    EventHistory* history = nullptr;
    EventWriter* writer = nullptr;
    const std::vector<Command>* table = nullptr;
    std::function<bool(const std::string&)> deviceKnown;
    std::function<std::string()> figures;  // a JSON object
    std::function<std::string()> health;   // members for /api/health
  };
  explicit HttpApi(Parts parts) : m_parts(std::move(parts)) {}

  // The caller a request logs in as; false with the denial to send. `now`
  // is the clock seam of the limiters.
  bool authenticate(const ApiRequest& r, Caller& caller, ApiAnswer& denial, Clock::time_point now);
  // The rate of requests; false with the 429 to send.
  bool admit(const ApiRequest& r, ApiAnswer& denial, Clock::time_point now);

  void health(const ApiRequest& r, const ApiReply& reply);
  void login(const ApiRequest& r, const ApiReply& reply, Clock::time_point now);
  void logout(const ApiRequest& r, const ApiReply& reply);
  void me(const Caller& caller, const ApiReply& reply);
  void devices(const ApiRequest& r, const Caller& caller, const ApiReply& reply);
  void device(const ApiRequest& r, const Caller& caller, const ApiReply& reply);
  // params: ID, COMMAND.
  void device_command(const ApiRequest& r, const Caller& caller, const ApiReply& reply);
  // params: COMMAND.
  void command(const ApiRequest& r, const Caller& caller, const ApiReply& reply);
  // A command of no fields, by name (streams, recordings).
  void named(const std::string& name, const Caller& caller, const ApiReply& reply);
  void job(const ApiRequest& r, const Caller& caller, const ApiReply& reply);
  void figures(const Caller& caller, const ApiReply& reply);
  // The event stream's filter and start from the query and Last-Event-ID;
  // false with the 400 to send.
  bool event_filter(const ApiRequest& r, EventHistory::Filter& filter, std::uint64_t& after, ApiAnswer& denial) const;

 private:
  struct Session {
    std::string user;
    Role role = Role::Viewer;
    Clock::time_point expires;
  };
  struct Bucket {
    double tokens = kRequestBurst;
    Clock::time_point last;
  };
  void run(Words words, const Caller& caller, bool job, const ApiReply& reply);
  const Command* find(const std::string& name) const;
  void log_failure(const std::string& addr, const std::string& user, const char* reason, int failures);

  Parts m_parts;
  LoginLimiter m_logins;
  std::mutex m_lock;
  std::map<std::string, Session> m_sessions;  // by cookie value; guarded by m_lock
  std::map<std::string, Bucket> m_buckets;    // by address; guarded by m_lock
};

// The unlabelled samples of a Prometheus text as a JSON object
// {"name":value,...}, for the console's figures.
std::string metrics_figures(const std::string& text);

// The value of cookie `name` in a Cookie header; empty when absent.
std::string cookie_value(const std::string& header, const std::string& name);

}  // namespace gateway
}  // namespace vek
