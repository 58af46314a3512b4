// devlink-sim as a program against a counting server on loopback: a timed
// run whose JSON summary shows every alarm acknowledged, a run ended by
// SIGTERM, a run with faults counted apart from the good devices, and the
// exit status of a bad command line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CountingServer.h"

namespace vek {
namespace simtest {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child spawn(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv;
    std::string path = DEVLINK_SIM_PATH;
    argv.push_back(&path[0]);
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return Child{pid, out[0], err[0]};
}

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return s;
}

// Waits for the child, collecting its output; the exit status, or -1.
int finish(Child& r, std::string& out, std::string& err) {
  out = drain(r.out);
  err = drain(r.err);
  int status = 0;
  if (waitpid(r.pid, &status, 0) != r.pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

nlohmann::json last_json_line(const std::string& out) {
  std::string line = out;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  const std::size_t nl = line.rfind('\n');
  if (nl != std::string::npos) line = line.substr(nl + 1);
  return nlohmann::json::parse(line);
}

std::string server_arg(const CountingServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

TEST(SimProgram, TimedRunReportsEveryAlarmAcknowledged) {
  CountingServer server;
  Child r = spawn({"--server", server_arg(server), "--devices", "25", "--duration", "1.5", "--alarm-interval", "0.05",
                 "--heartbeat", "0.2", "--report", "0.5", "--connect-rate", "0", "--drain", "2"});
  ASSERT_GT(r.pid, 0);
  std::string out, err;
  ASSERT_EQ(finish(r, out, err), 0) << err;
  const nlohmann::json j = last_json_line(out);
  EXPECT_EQ(j["devices"], 25);
  EXPECT_EQ(j["ever_registered"], 25);
  EXPECT_EQ(j["registered"], 25) << "as the run ended";
  EXPECT_GE(j["all_registered_s"].get<double>(), 0.0);
  EXPECT_GT(j["alarms_sent"].get<int>(), 100);
  EXPECT_EQ(j["alarms_sent"], j["alarms_acked"]);
  EXPECT_EQ(j["alarms_unacked"], 0);
  EXPECT_EQ(j["alarms_sent"].get<std::uint64_t>(), server.stats().alarms);
  EXPECT_GE(j["heartbeats"].get<int>(), 25 * 5);
  EXPECT_EQ(j["stopped_by"], "duration");
  EXPECT_GT(j["max_rss_kb"].get<long>(), 0);
  std::uint64_t byCommand = 0;
  for (const auto& kv : j["alarms_by_command"].items()) {
    EXPECT_EQ(kv.value()["sent"], kv.value()["acked"]) << kv.key();
    byCommand += kv.value()["sent"].get<std::uint64_t>();
  }
  EXPECT_EQ(byCommand, j["alarms_sent"].get<std::uint64_t>());
  // Progress lines on stderr, about every 0.5 s.
  EXPECT_GE(std::count(err.begin(), err.end(), '\n'), 3) << err;
  EXPECT_NE(err.find("registered 25"), std::string::npos) << err;
}

TEST(SimProgram, SigtermEndsTheRunWithTheSummary) {
  CountingServer server;
  Child r = spawn({"--server", server_arg(server), "--devices", "5", "--report", "0"});
  ASSERT_GT(r.pid, 0);
  // Generous: a sanitizer build on a loaded machine starts slowly.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A device sends its first heartbeat once it has read its registration
  // answer, so five heartbeats mean five registrations counted by the sim.
  while (server.stats().heartbeats < 5 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.stats().registrations, 5u);
  ASSERT_GE(server.stats().heartbeats, 5u);
  kill(r.pid, SIGTERM);
  std::string out, err;
  ASSERT_EQ(finish(r, out, err), 0) << err;
  const nlohmann::json j = last_json_line(out);
  EXPECT_EQ(j["stopped_by"], "signal");
  EXPECT_EQ(j["registrations"], 5);
}

TEST(SimProgram, FaultsAreCountedApartFromTheGoodDevices) {
  CountingServer server;
  Child r = spawn({"--server", server_arg(server), "--devices", "8", "--duration", "1.5", "--alarm-interval", "0.05",
                   "--heartbeat", "0.2", "--report", "0", "--connect-rate", "0", "--drain", "2", "--backoff-min",
                   "0.05", "--backoff-max", "0.1", "--fault", "garbage,vanish", "--fault-share", "0.25",
                   "--fault-after", "0.2"});
  ASSERT_GT(r.pid, 0);
  std::string out, err;
  ASSERT_EQ(finish(r, out, err), 0) << err;
  const nlohmann::json j = last_json_line(out);
  EXPECT_EQ(j["devices"], 8);
  // The counting server closes a connection it cannot cut, and leaves a
  // vanished one open.
  const nlohmann::json& garbage = j["faults"]["garbage"];
  EXPECT_EQ(garbage["devices"], 2);
  EXPECT_GE(garbage["server_closed"].get<int>(), 2);
  EXPECT_GE(garbage["struck"].get<int>(), garbage["server_closed"].get<int>());
  EXPECT_GE(garbage["close_after_s"]["min"].get<double>(), 0.0);
  EXPECT_LT(garbage["close_after_s"]["max"].get<double>(), 1.0);
  const nlohmann::json& vanish = j["faults"]["vanish"];
  EXPECT_EQ(vanish["devices"], 2);
  EXPECT_EQ(vanish["struck"], 2);
  EXPECT_EQ(vanish["server_closed"], 0);
  EXPECT_TRUE(vanish["close_after_s"].is_null());
  // The good devices missed nothing.
  const nlohmann::json& good = j["good"];
  EXPECT_EQ(good["devices"], 4);
  EXPECT_EQ(good["ever_registered"], 4);
  EXPECT_EQ(good["registered"], 4);
  EXPECT_GE(good["all_registered_s"].get<double>(), 0.0);
  EXPECT_GT(good["alarms_sent"].get<int>(), 20);
  EXPECT_EQ(good["alarms_sent"], good["alarms_acked"]);
  EXPECT_EQ(good["disconnects"], 0);
}

TEST(SimProgram, BadOptionExitsWithStatusTwoAndAHint) {
  Child r = spawn({"--server", "127.0.0.1:1", "--devices", "-4"});
  ASSERT_GT(r.pid, 0);
  std::string out, err;
  EXPECT_EQ(finish(r, out, err), 2);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(err.find("devlink-sim: --devices: must be from 1 to 60000"), std::string::npos) << err;
  EXPECT_NE(err.find("--help"), std::string::npos);
}

}  // namespace
}  // namespace simtest
}  // namespace vek
