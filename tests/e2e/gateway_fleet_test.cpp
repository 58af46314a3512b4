// End to end through the real programs: devlink-gateway on a free port and
// devlink-sim with a fleet of 200 devices against it, over loopback, for
// about 20 seconds. Every device registers, reports positions and raises
// alarms that the device sees acknowledged; every line of the gateway's
// output is JSON; commands typed into the gateway reach the library;
// stopping the fleet takes every device offline; SIGINT ends the gateway
// with status 0 (and, in the sanitizer build, without a leak report, which
// would change that status).
//
// DEVLINK_E2E_EXPECT_REPORTS=0 leaves out the checks that need the
// library's position and alarm reports (events 22 and 19, the alarm
// acknowledgements, VEK_NetDevice_GetIoStatus and _RequestDeviceInfo).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "gateway_run.h"
#include "json_check.h"

namespace vek {
namespace testsupport {
namespace {

using std::chrono::seconds;

constexpr int kDevices = 200;
constexpr seconds kSteadyRun{15};  // after every device registered
// Waits are generous (a loaded two-core machine, a sanitizer build); the
// run itself does not depend on them.
constexpr seconds kLimit{60};
constexpr int kConfigResultEvent = 34;  // its text is a fragment by design

bool expect_reports() {
  const char* v = std::getenv("DEVLINK_E2E_EXPECT_REPORTS");
  if (v == nullptr) return true;
  const std::string s = v;
  return !(s == "0" || s == "OFF" || s == "off" || s == "false" || s == "no");
}

std::string device_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "E2E%04d", n);
  return id;
}

// What the gateway's output showed, fed line by line by the reader thread.
class GatewayOutput {
 public:
  explicit GatewayOutput(const std::set<std::string>& fleet) : m_fleet(fleet) {}

  void on_line(const std::string& line) {
    std::string why;
    std::lock_guard<std::mutex> lk(m_lock);
    ++m_lines;
    if (!is_valid_json(line, &why)) {
      if (m_bad.size() < 5) m_bad.push_back(why + ": " + line.substr(0, 300));
      m_cv.notify_all();
      return;
    }
    const nlohmann::json j = parse_event(line);
    if (j.contains("cmd")) {
      m_results.push_back(j);
    } else if (j.contains("event") && j["event"].is_number_integer()) {
      on_event(j, line);
    } else if (m_bad.size() < 5) {
      m_bad.push_back("neither an event nor a result: " + line.substr(0, 300));
    }
    m_cv.notify_all();
  }

  // Waits until `done` holds (called under the lock) or `limit` passes.
  template <typename Pred>
  bool wait(Pred done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_cv.wait_for(lk, limit, [&] { return done(*this); });
  }

  // Everything below: read under wait(), or after the gateway ended.
  long lines() const { return m_lines; }
  const std::vector<std::string>& bad() const { return m_bad; }
  const std::vector<std::string>& faults() const { return m_faults; }
  long count(int event) const {
    const auto it = m_byEvent.find(event);
    return it == m_byEvent.end() ? 0 : it->second;
  }
  const std::set<std::string>& ids(int event) const {
    static const std::set<std::string> kNone;
    const auto it = m_ids.find(event);
    return it == m_ids.end() ? kNone : it->second;
  }
  const std::vector<nlohmann::json>& results() const { return m_results; }
  const nlohmann::json* result(const std::string& cmd) const {
    for (const nlohmann::json& r : m_results)
      if (r.value("cmd", "") == cmd) return &r;
    return nullptr;
  }
  // The user value of the device's last event before it went offline; -1
  // when there was none.
  long long last_user(const std::string& id) const {
    const auto it = m_lastUser.find(id);
    return it == m_lastUser.end() ? -1 : it->second;
  }
  std::string missing(int event) const {
    std::string s;
    int n = 0;
    for (const std::string& id : m_fleet)
      if (!ids(event).count(id)) {
        if (++n <= 20) s += " " + id;
      }
    return std::to_string(n) + " of " + std::to_string(m_fleet.size()) + (n > 0 ? ":" : "") + s +
           (n > 20 ? " ..." : "");
  }

 private:
  void on_event(const nlohmann::json& j, const std::string& line) {
    const int event = j["event"].get<int>();
    ++m_byEvent[event];
    const nlohmann::json& data = j["data"];
    if (!data.is_object()) {
      if (event != kConfigResultEvent && m_faults.size() < 5) m_faults.push_back(line.substr(0, 300));
      return;
    }
    const auto id = data.find("deviceid");
    if (id == data.end() || !id->is_string()) return;
    const std::string device = id->get<std::string>();
    if (!m_fleet.count(device)) {
      if (m_faults.size() < 5) m_faults.push_back("a device outside the fleet: " + line.substr(0, 300));
      return;
    }
    m_ids[event].insert(device);
    if (event != 25) m_lastUser[device] = j.value("user", 0LL);
  }

  const std::set<std::string> m_fleet;
  std::mutex m_lock;
  std::condition_variable m_cv;
  long m_lines = 0;
  std::vector<std::string> m_bad;
  std::vector<std::string> m_faults;
  std::map<int, long> m_byEvent;
  std::map<int, std::set<std::string>> m_ids;
  std::map<std::string, long long> m_lastUser;
  std::vector<nlohmann::json> m_results;
};

// Starts the gateway on a free port and waits for its "init" result.
// Another process may take the port between the look-up and the bind, so a
// failed start is retried on a new port. Not start_gateway(): the fleet's
// output is counted as it comes (200 devices for a while) rather than kept.
struct FleetGateway {
  // The output first: the process, destroyed before it, ends the reader
  // thread that feeds it.
  std::unique_ptr<GatewayOutput> output;
  std::unique_ptr<ChildProcess> process;
  int port = -1;
};

FleetGateway start_fleet_gateway(const std::set<std::string>& fleet, std::string& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    FleetGateway g;
    g.output.reset(new GatewayOutput(fleet));
    g.process.reset(new ChildProcess());
    GatewayOutput* sink = g.output.get();
    g.process->on_stdout_line([sink](const std::string& line) { sink->on_line(line); });
    const int port = free_tcp_port();
    if (!g.process->start(DEVLINK_GATEWAY_PATH, {"--port", std::to_string(port)}, error)) return FleetGateway();
    const bool answered =
        g.output->wait([](const GatewayOutput& o) { return o.result("init") != nullptr; }, kLimit);
    if (answered && g.output->result("init")->value("ok", false)) {
      g.port = port;
      return g;
    }
    error = answered ? g.output->result("init")->dump() : "no init result within the limit";
    error += "\n" + g.process->stderr_tail();
  }
  return FleetGateway();
}

TEST(GatewayFleet, TwoHundredDevicesThroughTheRealPrograms) {
  const bool reports = expect_reports();
  std::set<std::string> fleet;
  for (int n = 1; n <= kDevices; ++n) fleet.insert(device_id(n));
  const std::string first = device_id(1);
  const std::string second = device_id(2);

  std::string error;
  FleetGateway gw = start_fleet_gateway(fleet, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  ChildProcess& gateway = *gw.process;
  GatewayOutput& out = *gw.output;

  // Heartbeats with positions every second and an alarm every two seconds
  // per device: some 300 reports a second, and every device reports many
  // times during the run.
  ChildProcess sim;
  ASSERT_TRUE(sim.start(DEVLINK_SIM_PATH,
                        {"--server", "127.0.0.1:" + std::to_string(gw.port), "--devices", std::to_string(kDevices),
                         "--id-prefix", "E2E", "--id-width", "4", "--heartbeat", "1", "--alarm-interval", "2",
                         "--connect-rate", "500", "--drain", "5", "--report", "5", "--seed", "7"},
                        error))
      << error;

  const bool allRegistered =
      out.wait([](const GatewayOutput& o) { return o.ids(26).size() == static_cast<std::size_t>(kDevices); }, kLimit);
  ASSERT_TRUE(allRegistered) << "devices without event 26: " << out.missing(26) << "\nsimulator:\n"
                             << sim.stderr_tail() << "gateway:\n"
                             << gateway.stderr_tail();

  // Commands typed while the fleet runs. userdata: the device's later
  // events carry the value.
  ASSERT_TRUE(gateway.write_stdin("userdata " + second + " 77\nio " + first + "\ninfo " + first + "\nnosuch\n"));
  ASSERT_TRUE(out.wait([](const GatewayOutput& o) { return o.results().size() >= 5; }, kLimit))
      << "the commands were not answered";
  std::this_thread::sleep_for(kSteadyRun);

  // Stopping the fleet takes every device offline (event 25).
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(sim, kLimit));
  const nlohmann::json summary = last_json_line(sim.stdout_lines());
  ASSERT_TRUE(summary.is_object()) << "no summary line from the simulator:\n" << sim.stderr_tail();
  const bool allOffline =
      out.wait([](const GatewayOutput& o) { return o.ids(25).size() == static_cast<std::size_t>(kDevices); }, kLimit);
  EXPECT_TRUE(allOffline) << "devices without event 25 after the fleet stopped: " << out.missing(25);

  // SIGINT ends the gateway through Uninit with status 0; in the sanitizer
  // build a leak or an error report would make the status non-zero.
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(gateway, kLimit));
  for (const std::string& l : gateway.stderr_lines()) EXPECT_EQ(l.find("library fault:"), std::string::npos) << l;

  // The output: every line JSON, every event text an object about a fleet
  // device, and the gateway's last word its Uninit.
  EXPECT_GT(out.lines(), 2 * kDevices);
  EXPECT_TRUE(out.bad().empty()) << out.bad().size() << " lines that are not JSON, the first: " << out.bad()[0];
  EXPECT_TRUE(out.faults().empty()) << out.faults()[0];
  ASSERT_FALSE(out.results().empty());
  EXPECT_EQ(out.results().back().value("cmd", ""), "uninit");
  EXPECT_EQ(summary["ever_registered"], kDevices) << summary;
  EXPECT_EQ(summary["registered"], kDevices) << "registered as the run ended: " << summary;

  const nlohmann::json* userdata = out.result("userdata");
  ASSERT_NE(userdata, nullptr);
  EXPECT_EQ(userdata->value("ok", false), true) << *userdata;
  const nlohmann::json* nosuch = out.result("nosuch");
  ASSERT_NE(nosuch, nullptr);
  EXPECT_EQ(nosuch->value("ok", true), false);

  if (!reports) {
    std::printf("[ NOTE     ] DEVLINK_E2E_EXPECT_REPORTS=0: positions, alarms, io and info not checked\n");
    return;
  }
  EXPECT_EQ(out.ids(22).size(), fleet.size()) << "devices without a position (event 22): " << out.missing(22);
  EXPECT_GT(out.count(19), 0) << "no alarm event (19)";
  EXPECT_GT(summary.value("alarms_sent", 0), kDevices) << summary;
  std::string unacked;
  for (const auto& kv : summary["alarms_by_command"].items()) {
    if (kv.value()["sent"] != kv.value()["acked"])
      unacked += " " + kv.key() + " (sent " + kv.value()["sent"].dump() + ", acked " + kv.value()["acked"].dump() + ")";
  }
  EXPECT_EQ(summary["alarms_sent"], summary["alarms_acked"]) << "alarms not acknowledged at the device:" << unacked;
  EXPECT_EQ(out.last_user(second), 77) << "the user value of " << second << "'s events";
  EXPECT_EQ(out.last_user(first), 0) << "the gateway's own value for the other devices";
  for (const char* cmd : {"io", "info"}) {
    const nlohmann::json* r = out.result(cmd);
    ASSERT_NE(r, nullptr) << cmd;
    EXPECT_EQ(r->value("ok", false), true) << *r;
  }
  EXPECT_EQ(out.result("io")->value("in_num", -1), 4) << "a decoded status word gives four inputs";
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
