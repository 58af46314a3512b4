// devlink-gateway as a program: commands on standard input with the lines
// in a file, a stop by either signal with status 0, and the exit statuses
// of a bad command line, of a port that is taken and of a log that cannot
// be opened, each with its own cause.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "free_port.h"
#include "http_get.h"
#include "wait_until.h"
#include "json_check.h"

namespace vek {
namespace testsupport {
namespace {

using std::chrono::seconds;

// Bounds each wait on the child process in these tests, so a gateway that hangs fails its test
// instead of stalling the run.
constexpr seconds kLimit{30};  // generous: a loaded machine, a sanitizer build

// An invalid line is reported as a failure and then left out, so the result can be shorter than
// the input.
std::vector<nlohmann::json> parse_all(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> out;
  for (const std::string& l : lines) {
    std::string why;
    EXPECT_TRUE(is_valid_json(l, &why)) << why << ": " << l;
    // The expectation above does not leave the function, so validity is asked again to keep bad
    // text away from parse_event.
    if (is_valid_json(l)) out.push_back(parse_event(l));
  }
  return out;
}

bool is_result(const std::string& line, const char* cmd) {
  // Validity is tested first because the waits below pass lines of any kind. A line without "cmd"
  // yields an empty string, which matches no command name used here.
  return is_valid_json(line) && parse_event(line).value("cmd", "") == cmd;
}

TEST(GatewayProgram, CommandsFromStandardInputWithTheLinesInAFile) {
  // The process id in the name keeps test runs going on at the same time from sharing the file.
  const std::string file = ::testing::TempDir() + "gateway_program_" + std::to_string(getpid()) + ".jsonl";
  ChildProcess gw;
  std::string error;
  ASSERT_TRUE(gw.start(DEVLINK_GATEWAY_PATH, {"--port", std::to_string(free_tcp_port()), "--output", file}, error))
      << error;
  // The input in pieces, the last line without its line feed.
  ASSERT_TRUE(gw.write_stdin("media\nfrobnicate\ngps o"));
  // The first write stopped inside a word: "gps o" and "ff" must be joined into "gps off". The
  // blank line and the comment must give no result at all.
  ASSERT_TRUE(gw.write_stdin("ff\n\n# a comment\nquit"));
  // "quit" has no line feed, so only the end of the input completes it.
  gw.close_stdin();
  int status = -1;
  ASSERT_TRUE(gw.wait_exit(kLimit, status)) << gw.stderr_tail();
  EXPECT_EQ(status, 0) << gw.stderr_tail();
  EXPECT_TRUE(gw.stdout_lines().empty()) << "the lines went to the file";

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::remove(file.c_str());
  const std::vector<nlohmann::json> r = parse_all(lines);
  std::vector<std::string> cmds;
  // A result whose "ok" is false or absent gets a "!", so a refused frobnicate becomes
  // "frobnicate!". A line without "cmd" would show up as a bare "!" and break the comparison.
  for (const nlohmann::json& j : r) cmds.push_back(j.value("cmd", "") + (j.value("ok", false) ? "" : "!"));
  // Four commands were typed; init and uninit come from the program's own start and end, which
  // makes six.
  EXPECT_EQ(cmds, (std::vector<std::string>{"init", "media", "frobnicate!", "gps", "quit", "uninit"}));
  // Results are echoed to stderr for the person typing.
  int echoed = 0;
  // The comparison adds 0 or 1, so this counts lines, not occurrences within a line.
  for (const std::string& l : gw.stderr_lines()) echoed += l.find("\"cmd\":") != std::string::npos;
  EXPECT_EQ(echoed, 6) << gw.stderr_tail();
}

TEST(GatewayProgram, EitherStopSignalEndsItThroughUninitWithStatusZero) {
  for (const int sig : {SIGINT, SIGTERM}) {
    ChildProcess gw;
    std::string error;
    ASSERT_TRUE(gw.start(DEVLINK_GATEWAY_PATH, {"--port", std::to_string(free_tcp_port())}, error)) << error;
    // The signal must wait for the init result: before a handler is in place, the default action
    // would kill the process without an uninit.
    ASSERT_GE(gw.wait_stdout([](const std::string& l) { return is_result(l, "init"); }, kLimit), 0)
        << gw.stderr_tail();
    ASSERT_TRUE(gw.signal(sig));
    int status = -1;
    ASSERT_TRUE(gw.wait_exit(kLimit, status)) << strsignal(sig);
    EXPECT_EQ(status, 0) << strsignal(sig) << "\n" << gw.stderr_tail();
    const std::vector<std::string> out = gw.stdout_lines();
    // Fatal on purpose, since back() on an empty vector is undefined.
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(is_result(out.back(), "uninit")) << out.back();
    EXPECT_NE(gw.stderr_tail().find("stopped after"), std::string::npos) << gw.stderr_tail();
  }
}

// Reads the count from Linux's /proc, so the process must still be running; -1 means that no count
// was found.
int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The prefix is eight characters long, and stoi skips the white space after it: "Threads:", a
  // tab and "12" give 12.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The settings file decides how many event loops the library runs: ten more
// loops are ten more threads and nothing else.
TEST(GatewayProgram, TheSettingsFileSetsTheEventLoops) {
  const std::string dir = ::testing::TempDir() + "gateway_loops_" + std::to_string(getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::vector<int> threads;
  for (const int loops : {3, 13}) {
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the child starts. Opening it again in the second round replaces the first round's text.
    std::ofstream(dir + "/global.ini") << "[Process]\nLog Level = 2\n[Devlink]\nEvent Loops = " << loops << "\n";
    ChildProcess gw;
    std::string error;
    // env sets the variables for the child alone and then becomes the gateway under the same
    // process id, so the thread count and the signal below reach the gateway itself.
    ASSERT_TRUE(gw.start("/usr/bin/env",
                         {"VEK_CONFIG_DIR=" + dir, "VEK_LOG_DIR=" + dir + "/logs", DEVLINK_GATEWAY_PATH, "--port",
                          std::to_string(free_tcp_port())},
                         error))
        << error;
    ASSERT_GE(gw.wait_stdout([](const std::string& l) { return is_result(l, "init"); }, kLimit), 0)
        << gw.stderr_tail();
    threads.push_back(thread_count(gw.pid()));
    ASSERT_TRUE(gw.signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(gw.wait_exit(kLimit, status));
    EXPECT_EQ(status, 0) << gw.stderr_tail();
  }
  std::remove((dir + "/global.ini").c_str());
  // Only the difference counts, 13 - 3 = 10, so threads that serve other purposes do not matter as
  // long as both runs have the same number.
  EXPECT_EQ(threads[1] - threads[0], 10) << threads[0] << " and " << threads[1] << " threads";
}

TEST(GatewayProgram, ExitStatusAndCauseOfABadCommandLineATakenPortAndALogThatCannotOpen) {
  {
    ChildProcess gw;
    std::string error;
    // Starting the process succeeds even with bad arguments; the refusal shows in the exit status.
    // 123456 is above 65535, the highest port.
    ASSERT_TRUE(gw.start(DEVLINK_GATEWAY_PATH, {"--port", "123456"}, error)) << error;
    int status = -1;
    ASSERT_TRUE(gw.wait_exit(kLimit, status));
    // Status 2 sets a bad command line apart from a failed start, which gives 1 in the cases
    // below.
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(gw.stdout_lines().empty());
    EXPECT_NE(gw.stderr_tail().find("devlink-gateway: --port: \"123456\" is not a port"), std::string::npos)
        << gw.stderr_tail();
    EXPECT_NE(gw.stderr_tail().find("--help"), std::string::npos);
  }
  {
    const int port = free_tcp_port();
    const int fd = hold_port(port);
    ASSERT_GE(fd, 0);
    ChildProcess gw;
    std::string error;
    ASSERT_TRUE(gw.start(DEVLINK_GATEWAY_PATH, {"--port", std::to_string(port)}, error)) << error;
    int status = -1;
    ASSERT_TRUE(gw.wait_exit(kLimit, status));
    // The port is released only after the gateway has ended; any earlier and its init might
    // succeed.
    close(fd);
    EXPECT_EQ(status, 1) << gw.stderr_tail();
    const std::vector<std::string> out = gw.stdout_lines();
    ASSERT_EQ(out.size(), 1u);
    // The literal is unsigned because it does not fit an int; the cast turns it into the negative
    // number -536870646, the signed form of the code.
    EXPECT_EQ(parse_event(out[0])["ret"], static_cast<int>(0xE000010A)) << out[0];
    EXPECT_NE(gw.stderr_tail().find("cannot start devlink on port " + std::to_string(port) + ": ERR_INIT_FAILED"),
              std::string::npos)
        << gw.stderr_tail();
  }
  {
    // The log directory below a plain file cannot be made, as /usr/bin/logs
    // cannot for an ordinary user.
    const std::string plain = ::testing::TempDir() + "gateway_log_" + std::to_string(getpid());
    // A plain file in the path gives "Not a directory" even to root, whom a permission test would
    // not stop.
    std::ofstream(plain) << "not a directory\n";
    ChildProcess gw;
    std::string error;
    ASSERT_TRUE(gw.start("/usr/bin/env",
                         {"VEK_LOG_DIR=" + plain + "/logs", DEVLINK_GATEWAY_PATH, "--port",
                          std::to_string(free_tcp_port())},
                         error))
        << error;
    int status = -1;
    ASSERT_TRUE(gw.wait_exit(kLimit, status));
    std::remove(plain.c_str());
    EXPECT_EQ(status, 1) << gw.stderr_tail();
    const std::vector<std::string> out = gw.stdout_lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parse_event(out[0])["ret"], static_cast<int>(0xE000010B)) << out[0];
    const std::string err = gw.stderr_tail();
    EXPECT_NE(err.find("devlink: cannot open the log in " + plain + "/logs/: Not a directory (errno 20)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(": ERR_LOG_FAILED: the library cannot open its log"), std::string::npos) << err;
    // Both failures exit with 1, so the text must not blame the port, which was free here.
    EXPECT_EQ(err.find("port in use"), std::string::npos) << err;
  }
}

// --http with --metrics on the same address: one server, the metrics on
// it; a taken HTTP port stops the gateway with status 1.
TEST(GatewayProgram, HttpServesTheMetricsWhenAskedAndATakenPortStopsIt) {
  {
    const int http = free_tcp_port();
    const std::string at = "127.0.0.1:" + std::to_string(http);
    ChildProcess gw;
    std::string error;
    ASSERT_TRUE(gw.start(DEVLINK_GATEWAY_PATH, {"--port", std::to_string(free_tcp_port()), "--http", at, "--metrics", at},
                         error))
        << error;
    ASSERT_GE(gw.wait_stdout([](const std::string& l) { return is_result(l, "init"); }, kLimit), 0)
        << gw.stderr_tail();
    // The init result is on stdout and this notice on stderr, so seeing the first does not prove
    // that the second has come.
    ASSERT_TRUE(wait_until([&] { return gw.stderr_tail().find("metrics at http://" + at) != std::string::npos; },
                           kLimit));
    const std::string metrics = http_get(http, "/metrics");
    // rfind with position 0 tests the start of the reply only, so the status line must come first.
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200", 0), 0u) << metrics;
    EXPECT_NE(metrics.find("devlink_library_initialised 1"), std::string::npos) << metrics;
    const std::string missing = http_get(http, "/nothing");
    EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u) << missing;
    ASSERT_TRUE(gw.signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(gw.wait_exit(kLimit, status));
    EXPECT_EQ(status, 0) << gw.stderr_tail();
  }
  {
    const int port = free_tcp_port();
    // Only the HTTP port is held; the device port is a free one, so the failure has to come from
    // --http.
    const int fd = hold_port(port);
    ASSERT_GE(fd, 0);
    ChildProcess gw;
    std::string error;
    ASSERT_TRUE(gw.start(DEVLINK_GATEWAY_PATH,
                         {"--port", std::to_string(free_tcp_port()), "--http", "127.0.0.1:" + std::to_string(port)},
                         error))
        << error;
    int status = -1;
    ASSERT_TRUE(gw.wait_exit(kLimit, status));
    close(fd);
    EXPECT_EQ(status, 1) << gw.stderr_tail();
    EXPECT_NE(gw.stderr_tail().find("--http: cannot serve HTTP on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << gw.stderr_tail();
  }
}

}  // namespace
}  // namespace testsupport
}  // namespace vek
