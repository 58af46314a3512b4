#pragma once
// Test support: devlink-gateway run as a child process for end-to-end tests.
// Its standard output is parsed line by line (GatewayLines): a test waits
// for the lines it expects with a time limit, and lines that are no valid
// JSON are kept apart for the test to fail on. start_gateway() finds a free
// port and retries on a new one when another process took it first. Also
// the arguments every quiet devlink-sim of these tests takes, and the end of
// a program by SIGINT.
//
// Needs DEVLINK_GATEWAY_PATH, the gateway's path, from the build.
//
// Ownership: the test owns the RunningGateway; it owns the process and the
// lines its reader thread feeds.
// Thread safety: GatewayLines::on_line runs on the gateway's reader thread;
// every other function from the test's thread.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "json_check.h"
#include "wait_until.h"

namespace vek {
namespace testsupport {

// Generous: a loaded two-core machine, a sanitizer build. A run does not
// depend on it; a program that stays silent fails within it.
constexpr std::chrono::seconds kProgramLimit{60};

// The gateway's output lines, parsed, for waiting on.
class GatewayLines {
 public:
  void on_line(const std::string& line) {
    std::lock_guard<std::mutex> lk(m_lock);
    std::string why;
    if (!is_valid_json(line, &why)) {
      m_bad.push_back(why + ": " + line.substr(0, 300));
    } else {
      m_lines.push_back(parse_event(line));
    }
    m_cv.notify_all();
  }
  // Waits until `done(lines)` holds (called under the lock) or `limit` passes.
  template <typename Pred>
  bool wait(Pred done, std::chrono::milliseconds limit = kProgramLimit) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, limit, [&] { return done(m_lines); });
  }
  std::vector<nlohmann::json> snapshot() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_lines;
  }
  // The lines that are no valid JSON, each with the parser's reason.
  std::vector<std::string> bad() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_bad;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<nlohmann::json> m_lines;  // guarded by m_lock
  std::vector<std::string> m_bad;       // guarded by m_lock
};

// The lines whose member `key` is the string `value` (a member of another
// type never matches).
inline std::vector<nlohmann::json> with(const std::vector<nlohmann::json>& lines, const char* key,
                                        const std::string& value) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& l : lines)
    if (l.contains(key) && l[key].is_string() && l[key] == value) out.push_back(l);
  return out;
}

// The event lines of event `type`.
inline std::vector<nlohmann::json> events(const std::vector<nlohmann::json>& lines, int type) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& l : lines)
    if (l.value("event", 0) == type) out.push_back(l);
  return out;
}

// How many registrations (event 26) the lines hold.
inline std::size_t registered(const std::vector<nlohmann::json>& lines) { return events(lines, 26).size(); }

// The last line that is valid JSON (a program's summary); null when none is.
inline nlohmann::json last_json_line(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (is_valid_json(*it)) return parse_event(*it);
  return nlohmann::json();
}

struct RunningGateway {
  // The lines first: the process, destroyed before them, ends the reader
  // thread that feeds them.
  std::unique_ptr<GatewayLines> out;
  std::unique_ptr<ChildProcess> process;
  int port = -1;
};

// The gateway on a free port with `options` after its --port, once its
// "init" result says ok. Another process may take the port between the
// look-up and the bind, so a failed start is retried on a new port. On
// failure `port` is -1 and `error` says why.
inline RunningGateway start_gateway(const std::vector<std::string>& options, std::string& error,
                                    std::chrono::milliseconds limit = kProgramLimit) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    RunningGateway g;
    g.out.reset(new GatewayLines());
    g.process.reset(new ChildProcess());
    GatewayLines* sink = g.out.get();
    g.process->on_stdout_line([sink](const std::string& l) { sink->on_line(l); });
    const int port = free_tcp_port();
    // No --media-ip: the devices, on loopback, are told the address their
    // connection reached, as a gateway run without it tells them.
    std::vector<std::string> args = {"--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    if (!g.process->start(DEVLINK_GATEWAY_PATH, args, error)) return RunningGateway();
    const bool answered =
        g.out->wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "cmd", "init").empty(); }, limit);
    if (answered && with(g.out->snapshot(), "cmd", "init").front().value("ok", false)) {
      // Its servers (HTTP, RTSP, metrics) start after the init; this line
      // follows the last of them.
      ChildProcess* p = g.process.get();
      const bool ready = wait_until(
          [p] {
            for (const std::string& l : p->stderr_lines())
              if (l.rfind("devlink-gateway: listening on port", 0) == 0) return true;
            return false;
          },
          limit);
      if (!ready) {
        error = "no listening line\n" + g.process->stderr_tail();
        return RunningGateway();
      }
      g.port = port;
      return g;
    }
    error = (answered ? with(g.out->snapshot(), "cmd", "init").front().dump() : "no init result") + "\n" +
            g.process->stderr_tail();
  }
  return RunningGateway();
}

// devlink-sim's arguments for devices of the gateway on `port` that raise
// no alarms and print no periodic report, with `drainSeconds` for their
// orderly end and `more` after.
inline std::vector<std::string> quiet_sim_args(int port, const std::string& drainSeconds,
                                               const std::vector<std::string>& more) {
  std::vector<std::string> a = {"--server", "127.0.0.1:" + std::to_string(port), "--alarm-interval", "0",
                                "--report", "0", "--drain", drainSeconds, "--verbose"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Ends `program` with SIGINT: it exits within `limit` with status 0 and its
// standard error holds no sanitizer report. Fatal failures return from this
// function only: call it under ASSERT_NO_FATAL_FAILURE.
inline void expect_clean_exit(ChildProcess& program, std::chrono::milliseconds limit = kProgramLimit) {
  ASSERT_TRUE(program.signal(SIGINT));
  int status = -1;
  ASSERT_TRUE(program.wait_exit(limit, status)) << program.stderr_tail();
  EXPECT_EQ(status, 0) << program.stderr_tail(60);
  for (const std::string& l : program.stderr_lines()) EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
}

}  // namespace testsupport
}  // namespace vek
