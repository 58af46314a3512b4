// The gateway's commands on the real library: every refused command makes
// no call (the library's state shows it), calls before init get the
// library's not-initialised code, and the lifecycle commands start, stop
// and restart it.

#include <gtest/gtest.h>

#include <functional>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <map>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Gateway.h"
#include "devlink/vek_errors.h"
#include "BlockingDevice.h"
#include "Fleet.h"
#include "MediaClip.h"
#include "free_port.h"
#include "json_check.h"

namespace vek {
namespace gateway {
namespace {

// The results from `i` on refuse each of `lines` without calling the
// library; `i` moves past them.
template <typename Lines>
void expect_refused_without_call(const std::vector<nlohmann::json>& r, std::size_t& i, const Lines& lines) {
  for (const std::string& l : lines) {
    const nlohmann::json& j = r.at(i++);
    EXPECT_EQ(j["ok"], false) << l << ": " << j;
    EXPECT_FALSE(j.contains("ret")) << l << ": no call";
  }
}

// A Gateway writing into a temporary file; results() ends it (Uninit
// included) and returns the result lines in order.
class GatewayRun {
 public:
  explicit GatewayRun(int port, const std::string& recordDir = std::string(),
                      const std::function<void(GatewayOptions&)>& more = nullptr)
      : m_file(std::tmpfile()) {
    GatewayOptions o;
    o.port = port;
    o.recordDir = recordDir;
    o.mediaIp = "127.0.0.9";
    if (more) more(o);
    m_writer.reset(new EventWriter(m_file));
    m_gateway.reset(new Gateway(o, *m_writer));
  }
  ~GatewayRun() {
    finish();
    std::fclose(m_file);
  }
  Gateway& gateway() { return *m_gateway; }
  bool run(const std::string& line) { return m_gateway->run_line(line); }

  std::vector<nlohmann::json> results(const char* member = "cmd") {
    finish();
    std::vector<nlohmann::json> out;
    for (nlohmann::json& j : vek::testsupport::json_lines_of(m_file))
      if (j.contains(member)) out.push_back(std::move(j));
    return out;
  }

 private:
  void finish() {
    m_gateway.reset();
    if (m_writer) m_writer->close();
  }
  std::FILE* m_file;
  std::unique_ptr<EventWriter> m_writer;
  std::unique_ptr<Gateway> m_gateway;
};

TEST(Gateway, CallsBeforeInitGetTheLibrarysCode) {
  GatewayRun g(vek::testsupport::free_tcp_port());
  // The commands that wait for a device write their lines from threads of
  // their own, in any order: every line here must say the same.
  const char* lines[] = {"gps on", "gps off SIM1", "alarm on", "userdata SIM1 -3", "media", "media 10.0.0.1 7000",
                         "ptz SIM1 1 2 3 4", "serial SIM1 01", "ctrl SIM1 4", "colour get SIM1 1",
                         "colour set SIM1 1 1 1 1 1 1", "config SIM1 /dev/null"};
  for (const char* l : lines) EXPECT_TRUE(g.run(l));
  const std::vector<nlohmann::json> r = g.results();
  ASSERT_EQ(r.size(), std::size(lines));
  std::multiset<std::string> commands;
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i]["ok"], false) << r[i];
    EXPECT_EQ(r[i]["ret"], ERR_NOT_INITED) << r[i];
    EXPECT_NE(r[i]["error"].get<std::string>().find("ERR_NOT_INITED"), std::string::npos) << r[i];
    commands.insert(r[i]["cmd"].get<std::string>());
  }
  EXPECT_EQ(commands, (std::multiset<std::string>{"gps", "gps", "alarm", "userdata", "media", "media", "ptz",
                                                  "serial", "ctrl", "colour", "colour", "config"}));
}

TEST(Gateway, RefusedCommandsChangeNothing) {
  const int port = vek::testsupport::free_tcp_port();
  GatewayRun g(port);
  ASSERT_TRUE(g.run("init"));
  ASSERT_TRUE(g.gateway().initialised());
  ASSERT_TRUE(g.run("media 10.1.2.3 7001"));
  const std::string refused[] = {
      "init",                      // already initialised
      "media 10.9.9.9",            // half a pair
      "media 10.9.9.9 70000",      // bad port after a good address
      "media 999.9.9.9 7002",      // bad address
      "media 10.9.9.9 7002 x",     // too many
      "gps",                       // too few
      "gps yes",
      "alarm on SIM\x7f",
      "userdata SIM1",
      "userdata SIM1 99999999999999999999",
      "userdata " + std::string(65, 'A') + " 1",
      "info",
      "io A B",
      "quit now",
      "media10.9.9.9 7002",
  };
  for (const std::string& l : refused) EXPECT_TRUE(g.run(l)) << l;
  ASSERT_TRUE(g.run("media"));
  const std::vector<nlohmann::json> r = g.results();
  ASSERT_EQ(r.size(), 3 + std::size(refused));
  EXPECT_EQ(r[0]["cmd"], "init");
  EXPECT_EQ(r[0]["ok"], true) << r[0];
  EXPECT_EQ(r[0]["port"], port);
  EXPECT_EQ(r[1]["address"], "10.1.2.3");
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    const nlohmann::json& j = r[2 + i];
    EXPECT_EQ(j["ok"], false) << refused[i];
    EXPECT_FALSE(j.contains("ret")) << refused[i] << ": no call";
    EXPECT_FALSE(j["error"].get<std::string>().empty()) << refused[i];
  }
  EXPECT_EQ(r.back()["address"], "10.1.2.3") << "the refused media commands changed nothing";
  EXPECT_EQ(r.back()["port"], 7001);
}

TEST(Gateway, InitUninitAndInitAgain) {
  const int port = vek::testsupport::free_tcp_port();
  GatewayRun g(port);
  const char* lines[] = {"init", "media 10.1.2.3 7001", "uninit", "media", "uninit", "init", "media", "alarm off",
                         "gps on SIM000001", "userdata SIM000001 42"};
  for (const char* l : lines) ASSERT_TRUE(g.run(l)) << l;
  EXPECT_TRUE(g.gateway().initialised());
  EXPECT_FALSE(g.run("quit"));
  const std::vector<nlohmann::json> r = g.results();
  ASSERT_EQ(r.size(), std::size(lines) + 1);
  EXPECT_EQ(r[2]["ok"], true) << "uninit";
  EXPECT_EQ(r[3]["ret"], ERR_NOT_INITED) << "media after uninit";
  EXPECT_EQ(r[4]["ok"], true) << "a second uninit is harmless";
  EXPECT_EQ(r[5]["ok"], true) << r[5];
  EXPECT_EQ(r[6]["address"], "127.0.0.9") << "a fresh start takes the command line's media address";
  EXPECT_EQ(r[6]["port"], port);
  for (std::size_t i = 7; i < r.size(); ++i) EXPECT_EQ(r[i]["ok"], true) << r[i];
  EXPECT_EQ(r[8]["deviceid"], "SIM000001");
  EXPECT_EQ(r[9]["user"], 42);
}

TEST(Gateway, InitOnABusyPortFailsAndCanBeRetried) {
  const int port = vek::testsupport::free_tcp_port();
  GatewayRun first(port);
  ASSERT_TRUE(first.run("init"));
  ASSERT_TRUE(first.gateway().initialised());
  first.run("uninit");
  // The library is a process-wide singleton: the port is held by a plain
  // listening socket instead of a second library.
  const int fd = vek::testsupport::hold_port(port);
  ASSERT_GE(fd, 0);
  first.run("init");
  EXPECT_FALSE(first.gateway().initialised());
  close(fd);
  first.run("init");
  EXPECT_TRUE(first.gateway().initialised()) << "the failed start left nothing behind";
  const std::vector<nlohmann::json> r = first.results();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2]["ret"], ERR_INIT_FAILED);
  EXPECT_NE(r[2]["error"].get<std::string>().find("port in use"), std::string::npos);
  EXPECT_EQ(r[3]["ok"], true);
}

TEST(Gateway, StatusCommandsCallTheLibraryWhenItHasThem) {
  GatewayRun g(vek::testsupport::free_tcp_port());
  ASSERT_TRUE(g.run("init"));
  g.run("io NOSUCH");
  g.run("info NOSUCH");
  const std::vector<nlohmann::json> r = g.results();
  ASSERT_EQ(r.size(), 3u);
#if GATEWAY_HAVE_GET_IO_STATUS
  EXPECT_EQ(r[1]["ret"], ERR_NOT_FOUND) << r[1];
#else
  EXPECT_FALSE(r[1].contains("ret"));
  EXPECT_NE(r[1]["error"].get<std::string>().find("no VEK_NetDevice_GetIoStatus"), std::string::npos);
#endif
#if GATEWAY_HAVE_REQUEST_DEVICE_INFO
  EXPECT_TRUE(r[2].contains("ret")) << r[2];
#else
  EXPECT_FALSE(r[2].contains("ret"));
  EXPECT_NE(r[2]["error"].get<std::string>().find("no VEK_NetDevice_RequestDeviceInfo"), std::string::npos);
#endif
}

// A device as far as registering goes: a plain socket sending a V101.
class RawDevice {
 public:
  ~RawDevice() { close_link(); }
  bool connect_to(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // V101 with 50 sections, four channels in section 43.
  bool register_as(const std::string& id) {
    std::string body = ",1,V101," + id + ",,240501 120000";
    for (int i = 6; i < 50; ++i) body += "," + std::string(i == 43 ? "4" : "0");
    char head[16];
    std::snprintf(head, sizeof head, "$$dc%04d", static_cast<int>(body.size()));
    const std::string packet = head + body + "#";
    return send(m_fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
  }
  // Reads until `text` has come; false after the time limit.
  bool wait_for(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_rx.find(text) == std::string::npos) {
      pollfd p{m_fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || poll(&p, 1, 100) < 0) return false;
      char buf[4096];
      const ssize_t n = (p.revents & POLLIN) ? read(m_fd, buf, sizeof buf) : 0;
      if (n < 0 || ((p.revents & POLLIN) && n == 0)) return false;
      m_rx.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
    }
    m_rx.clear();
    return true;
  }
  void close_link() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
  std::string m_rx;
};

// Lines of the output file holding `text`, read through a stream of its
// own (the writer's thread writes through the other).
std::vector<nlohmann::json> lines_with(const std::string& path, const char* text) {
  std::vector<nlohmann::json> out;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return out;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, f) != nullptr)
    if (std::strstr(buf, text) != nullptr) out.push_back(vek::testsupport::parse_event(buf));
  std::fclose(f);
  return out;
}

// Runs the gateway's queued events until `count` lines holding `text`
// (recording lines unless told) have come or the limit passes.
bool pump_until(Gateway& g, const std::string& path, std::size_t count, const char* text = "\"record\":") {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{g.wake_fd(), POLLIN, 0};
    poll(&p, 1, 50);
    g.run_pending();
    if (lines_with(path, text).size() >= count) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

TEST(Gateway, AutoVideoOpensOnEveryRegistrationAndOfflineStopsTheRecording) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int port = vek::testsupport::free_tcp_port();
  const std::string out = dir + "/gateway.out";  // made before the recorder opens the directory
  std::FILE* file = std::fopen(out.c_str(), "w");
  ASSERT_NE(file, nullptr);
  {
    EventWriter writer(file);
    GatewayOptions o;
    o.port = port;
    o.recordDir = dir;
    o.autoVideo.channels = {1, 2};
    Gateway g(o, writer);
    ASSERT_TRUE(g.run_line("init"));
    ASSERT_TRUE(g.initialised());
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      RawDevice d;
      ASSERT_TRUE(d.connect_to(port));
      ASSERT_TRUE(d.register_as("AUTO1"));
      // Two opens per registration; the device is asked for both channels.
      ASSERT_TRUE(pump_until(g, out, 2 * round, "\"cmd\":\"open\"")) << "nothing opened";
      ASSERT_TRUE(d.wait_for("C508")) << "the device was not asked for live video";
      d.close_link();
      // It never sent a frame: both starts fail with the offline.
      ASSERT_TRUE(pump_until(g, out, 2 * round, "\"stream\":\"failed\"")) << "the offline ended no start";
    }
    g.run_line("recordings");
    writer.close();
  }
  std::fclose(file);
  const std::vector<nlohmann::json> records = lines_with(out, "\"record\":");
  const std::vector<nlohmann::json> failed = lines_with(out, "\"stream\":\"failed\"");
  const std::vector<nlohmann::json> opens = lines_with(out, "\"cmd\":\"open\"");
  const std::vector<nlohmann::json> lists = lines_with(out, "\"cmd\":\"recordings\"");
  ASSERT_EQ(lists.size(), 1u);
  const nlohmann::json& list = lists[0];
  // A device that never streams leaves no file: a file begins at the first frame.
  EXPECT_EQ(records.size(), 0u) << records[0];
  EXPECT_EQ(std::system(("test \"$(ls '" + dir + "')\" = gateway.out").c_str()), 0) << "only the output in " << dir;
  ASSERT_EQ(opens.size(), 4u);
  for (const nlohmann::json& j : opens) {
    EXPECT_EQ(j["ok"], true) << j;
    EXPECT_EQ(j["auto"], true) << j;
    EXPECT_FALSE(j.contains("file")) << j;
  }
  EXPECT_EQ(opens[0]["channel"], 1);
  EXPECT_EQ(opens[1]["channel"], 2);
  ASSERT_EQ(failed.size(), 4u);
  for (const nlohmann::json& j : failed) EXPECT_EQ(j["cause"], "device not online") << j;
  EXPECT_EQ(list["recordings"].size(), 0u) << "the offline closed the handles too: " << list;
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(Gateway, RecordingCommandsCheckTheirArgumentsAndHandles) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    GatewayRun plain(vek::testsupport::free_tcp_port());
    ASSERT_TRUE(plain.run("init"));
    plain.run("open DEV1 1");
    plain.run("capture DEV1 1");
    const std::vector<nlohmann::json> r = plain.results();
    ASSERT_EQ(r.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_FALSE(r[i].contains("ret")) << r[i] << ": nothing called without a record directory";
      EXPECT_NE(r[i]["error"].get<std::string>().find("--record-dir"), std::string::npos) << r[i];
    }
  }
  GatewayRun g(vek::testsupport::free_tcp_port(), dir);
  ASSERT_TRUE(g.run("init"));
  const std::string refused[] = {
      "open", "open DEV1", "open DEV1 0", "open DEV1 65", "open DEV1 -1", "open DEV1 1x", "open DEV1 1 3",
      "open DEV1 1 01", "open DEV1 1 0 7", "open DEV 1", "close", "close h1", "close 0x7ffd0000", "ptz h1 1 1 1",
      "capture DEV1", "capture DEV1 0", "closecapture h1", "recordings now",
  };
  for (const std::string& l : refused) EXPECT_TRUE(g.run(l)) << l;
  // An id that never registered gets an offline session and a handle (the
  // device is asked when it comes).
  const std::string accepted[] = {"open NEVER1 2 1", "open NEVER1 2 1", "capture NEVER1 1", "recordings"};
  for (const std::string& l : accepted) EXPECT_TRUE(g.run(l)) << l;
  const std::string afterOpen[] = {"closecapture h1", "close h2", "ptz h1 x 1 1", "ptz h1 1 1"};
  for (const std::string& l : afterOpen) EXPECT_TRUE(g.run(l)) << l;
  for (const char* l : {"ptz h1 3 5 0", "close h1", "close h1", "closecapture h2", "recordings"}) EXPECT_TRUE(g.run(l));

  const std::vector<nlohmann::json> r = g.results();
  std::size_t i = 1;
  expect_refused_without_call(r, i, refused);
  const nlohmann::json& open1 = r.at(i++);
  const nlohmann::json& open2 = r.at(i++);
  const nlohmann::json& capture = r.at(i++);
  const nlohmann::json& list = r.at(i++);
  EXPECT_EQ(open1["ok"], true) << open1;
  EXPECT_EQ(open1["handle"], "h1");
  EXPECT_EQ(open1["stream"], 1);
  EXPECT_EQ(open2["handle"], "h1") << "the same channel and stream type: the same handle";
  EXPECT_FALSE(open1.contains("file")) << "no file before the first frame: " << open1;
  EXPECT_EQ(capture["handle"], "h2") << capture;
  ASSERT_TRUE(list["recordings"].is_array()) << list;
  EXPECT_EQ(list["recordings"].size(), 2u) << list;
  for (const std::string& l : afterOpen) {
    const nlohmann::json& j = r.at(i++);
    EXPECT_EQ(j["ok"], false) << l << ": " << j;
    EXPECT_FALSE(j.contains("ret")) << l;
  }
  EXPECT_EQ(r.at(i++)["ret"], 0) << "ptz before the media link: sent nowhere, result 0";
  const nlohmann::json& closed = r.at(i++);
  EXPECT_EQ(closed["ok"], true) << closed;
  EXPECT_FALSE(closed.contains("file")) << closed;
  EXPECT_EQ(closed["frames"], 0);
  EXPECT_EQ(r.at(i++)["ok"], false) << "closed once";
  EXPECT_EQ(r.at(i++)["ok"], true) << "closecapture";
  EXPECT_EQ(r.at(i++)["recordings"].size(), 0u);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A signalling-only gateway opens under a media server's session id and
// address; the address given is for that open alone.
TEST(Gateway, SignallingOnlyOpenTakesASessionAndAMediaServer) {
  GatewayRun g(vek::testsupport::free_tcp_port(), std::string(), [](GatewayOptions& o) { o.serverType = 1; });
  ASSERT_TRUE(g.run("init"));
  const std::string refused[] = {
      "open DEV1 1", "open DEV1 1 0", "open DEV1 1 0 a,b", "open DEV1 1 0 a#b", "open DEV1 1 0 " + std::string(65, 's'),
      "open DEV1 1 0 S1 127.0.0.1", "open DEV1 1 0 S1 1.2.3:5", "open DEV1 1 0 S1 127.0.0.1:0",
  };
  for (const std::string& l : refused) EXPECT_TRUE(g.run(l)) << l;
  EXPECT_TRUE(g.run("open NEVER1 2 1 5e1c-s1 127.0.0.5:7000"));
  EXPECT_TRUE(g.run("open NEVER1 2 1 5e1c-s2"));
  EXPECT_TRUE(g.run("media"));
  EXPECT_TRUE(g.run("close h1"));
  const std::vector<nlohmann::json> r = g.results();
  std::size_t i = 0;
  EXPECT_EQ(r.at(i++)["server_type"], 1) << r[0];
  expect_refused_without_call(r, i, refused);
  const nlohmann::json& first = r.at(i++);
  EXPECT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["handle"], "h1");
  EXPECT_EQ(first["session"], "5e1c-s1");
  EXPECT_EQ(first["media_ip"], "127.0.0.5");
  EXPECT_EQ(first["media_port"], 7000);
  const nlohmann::json& again = r.at(i++);
  EXPECT_EQ(again["handle"], "h1") << "the same stream, asked again: " << again;
  EXPECT_EQ(again["media_ip"], "127.0.0.9") << "without an address: the gateway's own";
  EXPECT_EQ(r.at(i++)["address"], "127.0.0.9") << "the open's address was for it alone";
  EXPECT_EQ(r.at(i++)["ok"], true) << "close";
}

TEST(Gateway, SearchAndReplayCommandsCheckTheirArgumentsAndHandles) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    // A search needs no record directory; a replay does.
    GatewayRun plain(vek::testsupport::free_tcp_port());
    ASSERT_TRUE(plain.run("init"));
    plain.run("search DEV1 1 240501-000000 240501-235959");
    plain.run("replay DEV1 f.264");
    const std::vector<nlohmann::json> r = plain.results();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1]["ok"], true) << r[1];
    EXPECT_FALSE(r[2].contains("ret")) << r[2];
    EXPECT_NE(r[2]["error"].get<std::string>().find("--record-dir"), std::string::npos) << r[2];
  }
  GatewayRun g(vek::testsupport::free_tcp_port(), dir);
  ASSERT_TRUE(g.run("init"));
  const std::string refused[] = {
      "search DEV1 1 240501-000000", "search DEV1 65 240501-000000 240501-235959",
      "search DEV1 1 240501 000000", "search DEV1 1 240501-000000 2405-235959",
      "search DEV1 1 240501-000000 240501-235959 x", "replay DEV1", "replay DEV1 a,b.264",
      "replay DEV1 f.264 0", "replaystop h1", "close h1"};
  for (const std::string& l : refused) EXPECT_TRUE(g.run(l)) << l;
  // An id that never registered gets an offline session and handles.
  for (const char* l : {"search NEVER1 0 240501-000000 240501-235959 7", "search NEVER1 2 240501-000000 240501-235959",
                        "replay NEVER1 f.264 3", "replay NEVER1 f.264", "replaystop h1", "close h1", "close h2",
                        "replaystop h3", "recordings"})
    EXPECT_TRUE(g.run(l));

  const std::vector<nlohmann::json> r = g.results();
  std::size_t i = 1;
  expect_refused_without_call(r, i, refused);
  const nlohmann::json& all = r.at(i++);
  const nlohmann::json& again = r.at(i++);
  EXPECT_EQ(all["ok"], true) << all;
  EXPECT_EQ(all["handle"], "h1");
  EXPECT_EQ(all["begin"], "240501 000000");
  EXPECT_EQ(all["type"], 7);
  EXPECT_EQ(again["handle"], "h1") << "one search per device";
  EXPECT_EQ(again["type"], 0);
  const nlohmann::json& play1 = r.at(i++);
  const nlohmann::json& play2 = r.at(i++);
  EXPECT_EQ(play1["handle"], "h2") << play1;
  EXPECT_EQ(play1["channel"], 3);
  EXPECT_EQ(play2["handle"], "h3") << "every replay is its own";
  EXPECT_FALSE(play1.contains("file")) << "no file before the first frame: " << play1;
  EXPECT_EQ(r.at(i++)["ok"], false) << "replaystop of a search";
  const nlohmann::json& closedSearch = r.at(i++);
  EXPECT_EQ(closedSearch["ok"], true) << closedSearch;
  EXPECT_EQ(closedSearch["results"], 0);
  EXPECT_FALSE(closedSearch.contains("stream"));
  const nlohmann::json& closedReplay = r.at(i++);
  EXPECT_EQ(closedReplay["ok"], true) << closedReplay;
  EXPECT_EQ(closedReplay["frames"], 0) << closedReplay;
  EXPECT_EQ(r.at(i++)["ok"], true) << "replaystop";
  EXPECT_EQ(r.at(i++)["recordings"].size(), 0u);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(Gateway, TalkCommandsCheckTheirArgumentsAndHandles) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string audio = dir + "/say.alaw";
  const std::string empty = dir + "/empty.alaw";
  {
    std::FILE* f = std::fopen(audio.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(1000, 'x').c_str(), f);
    std::fclose(f);
    std::fclose(std::fopen(empty.c_str(), "w"));
  }
  {
    GatewayRun plain(vek::testsupport::free_tcp_port());
    ASSERT_TRUE(plain.run("init"));
    plain.run("talk DEV1 " + audio);
    const std::vector<nlohmann::json> r = plain.results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[1].contains("ret")) << r[1] << ": nothing called without a record directory";
    EXPECT_NE(r[1]["error"].get<std::string>().find("--record-dir"), std::string::npos) << r[1];
  }
  GatewayRun g(vek::testsupport::free_tcp_port(), dir + "/rec");
  ASSERT_TRUE(g.run("init"));
  const std::string refused[] = {
      "talk", "talk DEV1", "talk DEV1 " + dir + "/missing", "talk DEV1 " + empty, "talk DEV1 " + dir,
      "talk DEV\x7f " + audio, "talk DEV1 " + audio + " x", "talkstop", "talkstop h1",
  };
  for (const std::string& l : refused) EXPECT_TRUE(g.run(l)) << l;
  // An id that never registered gets an offline session and a handle.
  const std::string accepted[] = {"talk NEVER1 " + audio, "talk NEVER1 " + audio, "open NEVER1 1"};
  for (const std::string& l : accepted) EXPECT_TRUE(g.run(l)) << l;
  const std::string wrongKind[] = {"ptz h1 1 1 1", "closecapture h1", "talkstop h2"};
  for (const std::string& l : wrongKind) EXPECT_TRUE(g.run(l)) << l;
  for (const char* l : {"close h1", "talkstop h1", "talk NEVER1 x", "recordings"}) EXPECT_TRUE(g.run(l));
  EXPECT_TRUE(g.run("talk NEVER1 " + audio));
  EXPECT_TRUE(g.run("talkstop h3"));

  const std::vector<nlohmann::json> r = g.results();
  std::size_t i = 1;
  expect_refused_without_call(r, i, refused);
  const nlohmann::json& talk1 = r.at(i++);
  const nlohmann::json& talk2 = r.at(i++);
  EXPECT_EQ(talk1["ok"], true) << talk1;
  EXPECT_EQ(talk1["handle"], "h1");
  EXPECT_EQ(talk1["bytes"], 1000);
  EXPECT_EQ(talk2["handle"], "h1") << "one talk per device: the same handle and file";
  EXPECT_EQ(talk2["file"], talk1["file"]);
  const std::string file = talk1["file"].get<std::string>();
  EXPECT_EQ(file.rfind("NEVER1-", 0), 0u) << file;
  EXPECT_NE(file.find("-talk.audio"), std::string::npos) << file;
  EXPECT_EQ(access((dir + "/rec/" + file).c_str(), F_OK), 0) << file;
  EXPECT_EQ(r.at(i++)["handle"], "h2") << "open";
  for (const std::string& l : wrongKind) {
    const nlohmann::json& j = r.at(i++);
    EXPECT_EQ(j["ok"], false) << l << ": " << j;
    EXPECT_FALSE(j.contains("ret")) << l;
  }
  const nlohmann::json& closed = r.at(i++);
  EXPECT_EQ(closed["ok"], true) << closed;
  EXPECT_EQ(closed["ret"], 0);
  EXPECT_EQ(closed["talk"], true);
  EXPECT_EQ(closed["file"], file);
  EXPECT_EQ(closed["frames"], 0);
  EXPECT_EQ(r.at(i++)["ok"], false) << "stopped once";
  EXPECT_EQ(r.at(i++)["ok"], false) << "no such file";
  EXPECT_EQ(r.at(i++)["recordings"].size(), 1u) << "the open's";
  const nlohmann::json& again = r.at(i++);
  EXPECT_EQ(again["handle"], "h3");
  EXPECT_NE(again["file"], file) << "a new talk gets a new file";
  EXPECT_EQ(r.at(i++)["ok"], true);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A refused line and the error text it must give.
struct Refusal {
  std::string line;
  const char* errorPart;
};

// Checks the refusals at r[i], r[i+1], ... (no call made: no "ret") and
// moves i past them.
void expect_refused(const std::vector<nlohmann::json>& r, std::size_t& i, const std::vector<Refusal>& refused) {
  for (const Refusal& f : refused) {
    ASSERT_LT(i, r.size()) << f.line;
    const nlohmann::json& j = r[i++];
    EXPECT_EQ(j["ok"], false) << f.line << ": " << j;
    EXPECT_FALSE(j.contains("ret")) << f.line << ": no call";
    EXPECT_NE(j.value("error", std::string()).find(f.errorPart), std::string::npos) << f.line << ": " << j;
  }
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

TEST(Gateway, PtzCommandsTakeAnOpensHandleOrADevicesChannel) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  GatewayRun g(vek::testsupport::free_tcp_port(), dir);
  ASSERT_TRUE(g.run("init"));
  const std::vector<Refusal> refused = {
      {"ptz DEV1 1 2", "expected: ptz HANDLE CMD SPEED PARAM | ID CHANNEL CMD SPEED PARAM"},
      {"ptz DEV1 1 2 3 4 5", "expected: ptz"},
      {"ptz DEV\x7f 1 2 3 4", "not printable ASCII"},
      {"ptz " + std::string(65, 'A') + " 1 2 3 4", "1 to 64 characters"},
      {"ptz DEV1 x 2 3 4", "\"x\" is not a number"},
      {"ptz DEV1 1 2x 3 4", "\"2x\" is not a number"},
      {"ptz DEV1 1 2 1000000000 4", "\"1000000000\" is not a number"},
      {"ptz DEV1 1 2 3 --4", "\"--4\" is not a number"},
      {"ptz DEV1 1 2 3", "\"DEV1\" is no open handle"},  // four: a handle, and DEV1 is none
      {"ptz h1 1 2 3", "\"h1\" is no open handle"},      // no open yet
  };
  for (const Refusal& f : refused) EXPECT_TRUE(g.run(f.line)) << f.line;
  ASSERT_TRUE(g.run("open NEVER1 1"));
  const std::vector<Refusal> afterOpen = {
      {"ptz h1 -1 2 3", "\"-1\" is not a number from 0"},  // over the media link CMD and SPEED are not negative
      {"ptz h1 1 -2 3", "\"-2\" is not a number from 0"},
      {"ptz h1 1 2 x", "\"x\" is not a number"},
      {"ptz h2 1 2 3", "\"h2\" is no open handle"},
  };
  for (const Refusal& f : afterOpen) EXPECT_TRUE(g.run(f.line)) << f.line;
  for (const char* l : {"ptz h1 3 5 -7", "ptz NOSUCH -1 999999999 -999999999 4", "ptz h1 1 2 3 4", "ptz NEVER1 2 3 4 5"})
    EXPECT_TRUE(g.run(l)) << l;

  const std::vector<nlohmann::json> r = g.results();
  ASSERT_EQ(r.size(), 2 + refused.size() + afterOpen.size() + 4);
  std::size_t i = 1;
  ASSERT_NO_FATAL_FAILURE(expect_refused(r, i, refused));
  EXPECT_EQ(r.at(i++)["handle"], "h1") << "open";
  ASSERT_NO_FATAL_FAILURE(expect_refused(r, i, afterOpen));
  const nlohmann::json& onStream = r.at(i++);
  EXPECT_EQ(onStream["ok"], true) << onStream;
  EXPECT_EQ(onStream["ret"], 0);
  EXPECT_EQ(onStream["handle"], "h1");
  EXPECT_EQ(onStream["ptz"], 3);
  EXPECT_EQ(onStream["speed"], 5);
  EXPECT_EQ(onStream["param"], -7);
  // Five arguments go to a device's channel, whatever the first word looks like.
  const nlohmann::json& unknown = r.at(i++);
  EXPECT_EQ(unknown["ret"], ERR_NOT_FOUND) << unknown;
  EXPECT_EQ(unknown["deviceid"], "NOSUCH");
  EXPECT_EQ(unknown["channel"], -1);
  EXPECT_EQ(unknown["ptz"], 999999999);
  EXPECT_EQ(unknown["speed"], -999999999);
  EXPECT_EQ(unknown["param"], 4);
  const nlohmann::json& notAHandle = r.at(i++);
  EXPECT_EQ(notAHandle["ret"], ERR_NOT_FOUND) << "\"h1\" as a device id: " << notAHandle;
  EXPECT_EQ(notAHandle["deviceid"], "h1");
  EXPECT_FALSE(notAHandle.contains("handle"));
  const nlohmann::json& known = r.at(i++);
  EXPECT_EQ(known["ok"], true) << "a session, if offline, takes the command: " << known;
  EXPECT_EQ(known["ret"], 0);
  EXPECT_EQ(known["channel"], 2);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(Gateway, WaitingCommandsCheckTheirArgumentsBeforeTheyStart) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string full = dir + "/full.cfg";
  const std::string over = dir + "/over.cfg";
  const std::string huge = dir + "/huge.cfg";
  const std::string empty = dir + "/empty.cfg";
  ASSERT_TRUE(write_file(full, std::string(1024, 'c')));
  ASSERT_TRUE(write_file(over, std::string(1025, 'c')));
  ASSERT_TRUE(write_file(huge, std::string(5000, 'c')));
  ASSERT_TRUE(write_file(empty, ""));

  GatewayRun g(vek::testsupport::free_tcp_port());
  ASSERT_TRUE(g.run("init"));
  const std::vector<Refusal> refused = {
      {"ctrl", "expected: ctrl ID CODE"},
      {"ctrl DEV1", "expected: ctrl ID CODE"},
      {"ctrl DEV1 1 2", "expected: ctrl ID CODE"},
      {"ctrl DEV1 x", "\"x\" is not a number"},
      {"ctrl DEV1 1000000000", "\"1000000000\" is not a number"},
      {"ctrl DEV\x7f 1", "not printable ASCII"},
      {"colour get DEV1", "expected: colour get ID CHANNEL | set"},
      {"colour put DEV1 1", "\"put\" is neither get nor set"},
      {"colour GET DEV1 1", "\"GET\" is neither get nor set"},
      {"colour get DEV1 1 2", "expected: colour get ID CHANNEL"},
      {"colour get DEV1 1 1 2 3 4 5", "expected: colour get ID CHANNEL"},
      {"colour set DEV1 1", "expected: colour set ID CHANNEL V1 V2 V3 V4 V5"},
      {"colour set DEV1 1 1 2 3 4", "expected: colour set ID CHANNEL V1 V2 V3 V4 V5"},
      {"colour set DEV1 1 1 2 3 4 5 6", "expected: colour get ID CHANNEL | set"},
      {"colour get DEV1 x", "\"x\" is not a number"},
      {"colour set DEV1 1 1 2 3 4 y", "\"y\" is not a number"},
      {"colour set DEV\x7f 1 1 2 3 4 5", "not printable ASCII"},
      {"config", "expected: config ID FILE [TYPE]"},
      {"config DEV1", "expected: config ID FILE [TYPE]"},
      {"config DEV1 " + full + " 1 2", "expected: config ID FILE [TYPE]"},
      {"config DEV\x7f " + full, "not printable ASCII"},
      {"config DEV1 " + dir + "/missing.cfg", "cannot read"},
      {"config DEV1 " + dir, "cannot read"},
      {"config DEV1 " + over, "holds more than 1024 bytes"},
      {"config DEV1 " + huge, "holds more than 1024 bytes"},
      {"config DEV1 " + full + " 1x", "\"1x\" is not a number"},
  };
  for (const Refusal& f : refused) EXPECT_TRUE(g.run(f.line)) << f.line;
  // The library decides about ranges; an unknown device answers at once.
  const char* accepted[] = {"ctrl NOSUCH -5", "colour get NOSUCH 0", "colour set NOSUCH 33 255 0 -127 127 999"};
  for (const char* l : accepted) EXPECT_TRUE(g.run(l)) << l;
  EXPECT_TRUE(g.run("config NOSUCH " + full + " -2"));
  EXPECT_TRUE(g.run("config NOSUCH " + empty));

  const std::vector<nlohmann::json> r = g.results();
  ASSERT_EQ(r.size(), 1 + refused.size() + std::size(accepted) + 2) << "one line each, none twice";
  std::size_t i = 1;
  ASSERT_NO_FATAL_FAILURE(expect_refused(r, i, refused));
  // The calls' lines come as their threads end: in any order.
  std::map<std::string, nlohmann::json> calls;
  for (; i < r.size(); ++i) {
    const nlohmann::json& j = r[i];
    EXPECT_EQ(j["ok"], false) << j;
    EXPECT_EQ(j["ret"], ERR_NOT_FOUND) << j;
    EXPECT_EQ(j["deviceid"], "NOSUCH") << j;
    EXPECT_FALSE(j.contains("values") || j.contains("answer")) << "nothing answered: " << j;
    std::string key = j["cmd"].get<std::string>();
    if (j.contains("op")) key += " " + j["op"].get<std::string>();
    if (j.contains("sent")) key += " " + std::to_string(j["sent"].get<int>());
    calls[key] = j;
  }
  ASSERT_EQ(calls.size(), 5u) << r.back();
  EXPECT_EQ(calls["ctrl"]["code"], -5);
  EXPECT_EQ(calls["colour get"]["channel"], 0);
  EXPECT_EQ(calls["colour set"]["channel"], 33);
  EXPECT_EQ(calls["config 1024"]["type"], -2) << "a file of exactly 1024 bytes goes whole";
  EXPECT_EQ(calls["config 0"]["type"], 0) << "an empty file is an empty request";
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(Gateway, SerialCommandSendsTheBytesOfItsHex) {
  GatewayRun g(vek::testsupport::free_tcp_port());
  ASSERT_TRUE(g.run("init"));
  const std::vector<Refusal> refused = {
      {"serial", "expected: serial ID HEX"},
      {"serial DEV1", "expected: serial ID HEX"},
      {"serial DEV1 01 02", "expected: serial ID HEX"},
      {"serial DEV1 0", "\"0\" is not pairs of hex digits"},
      {"serial DEV1 012", "is not pairs of hex digits"},
      {"serial DEV1 0g", "is not pairs of hex digits"},
      {"serial DEV1 0x01", "is not pairs of hex digits"},
      {"serial DEV\x7f 01", "not printable ASCII"},
  };
  for (const Refusal& f : refused) EXPECT_TRUE(g.run(f.line)) << f.line;
  std::string many;
  for (int n = 0; n < 2000; ++n) many += "a5";
  for (const std::string& l : {std::string("serial NOSUCH 00fF"), "serial NOSUCH " + many}) EXPECT_TRUE(g.run(l));

  const std::vector<nlohmann::json> r = g.results();
  ASSERT_EQ(r.size(), 1 + refused.size() + 2);
  std::size_t i = 1;
  ASSERT_NO_FATAL_FAILURE(expect_refused(r, i, refused));
  for (const int bytes : {2, 2000}) {
    const nlohmann::json& j = r.at(i++);
    EXPECT_EQ(j["ret"], ERR_NOT_FOUND) << j;
    EXPECT_EQ(j["deviceid"], "NOSUCH");
    EXPECT_EQ(j["bytes"], bytes);
  }
}

// Polls the output file until `n` lines hold `text`.
bool wait_lines(const std::string& path, const char* text, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lines_with(path, text).size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    poll(nullptr, 0, 10);
  }
  return true;
}

// The device's general answer to `command`: sections 26 on as given.
std::string device_answer(const vek::sim::BlockingDevice& dev, const std::string& command,
                          const std::vector<std::string>& from26) {
  std::vector<std::string> f(20);  // sections 6 to 25
  f[19] = command;
  f.insert(f.end(), from26.begin(), from26.end());
  return dev.packet(100, f);
}

TEST(Gateway, WaitingCommandsWriteTheDevicesAnswerAndHoldUpNoOtherCommand) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string out = dir + "/gateway.out";
  // A block with what a packet and a JSON string must carry through.
  const std::string block = std::string("a=1,b=\"2\"#\\\n") + '\x01' + "end";
  const std::string file = dir + "/block.cfg";
  ASSERT_TRUE(write_file(file, block));
  const int port = vek::testsupport::free_tcp_port();
  std::FILE* f = std::fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  {
    EventWriter writer(f);
    GatewayOptions o;
    o.port = port;
    Gateway g(o, writer);
    ASSERT_TRUE(g.run_line("init"));
    ASSERT_TRUE(g.initialised());
    vek::sim::BlockingDevice dev("CTL1");
    ASSERT_TRUE(dev.connect(static_cast<unsigned short>(port)));
    ASSERT_TRUE(dev.register_device());
    std::string unit;
    ASSERT_TRUE(dev.wait_command("C100", unit));
    ASSERT_TRUE(wait_lines(out, "\"event\":26", 1));

    // A configuration transfer waits for its answer (about 9 s at most of
    // the library's clock, which the library's own tests move; here the
    // device answers well before). Meanwhile other commands run and answer.
    ASSERT_TRUE(g.run_line("config CTL1 " + file + " 7"));
    ASSERT_TRUE(dev.wait_command("C517", unit));
    EXPECT_NE(unit.find(",7," + std::to_string(block.size()) + "," + block + "#"), std::string::npos)
        << "the file's bytes go raw: " << unit;
    ASSERT_TRUE(g.run_line("serial CTL1 01aB"));
    ASSERT_TRUE(dev.wait_command("C600", unit));
    const std::vector<std::string> serial = vek::sim::fields_of(unit);
    ASSERT_GE(serial.size(), 10u) << unit;
    EXPECT_EQ(serial[8], "4");
    EXPECT_EQ(serial[9], "01AB");
    ASSERT_TRUE(g.run_line("ptz CTL1 3 9 7 5"));
    ASSERT_TRUE(dev.wait_command("C1111", unit));
    const std::vector<std::string> ptz = vek::sim::fields_of(unit);
    ASSERT_GE(ptz.size(), 10u) << unit;
    EXPECT_EQ(std::vector<std::string>(ptz.begin() + 6, ptz.begin() + 10),
              (std::vector<std::string>{"3", "13", "7", "5"}))
        << "the channel as given, the device's action: " << unit;
    ASSERT_TRUE(wait_lines(out, "\"cmd\":\"serial\"", 1));
    ASSERT_TRUE(wait_lines(out, "\"cmd\":\"ptz\"", 1));
    EXPECT_TRUE(lines_with(out, "\"cmd\":\"config\"").empty()) << "the config line waits for the answer";
    const std::string reply = block + ",more";
    ASSERT_TRUE(dev.send(device_answer(dev, "C517", {"", "", "1", std::to_string(reply.size()), reply})));
    ASSERT_TRUE(wait_lines(out, "\"cmd\":\"config\"", 1));

    // A colour read and write, and a failed control: their lines carry
    // the answer.
    ASSERT_TRUE(g.run_line("colour get CTL1 2"));
    ASSERT_TRUE(dev.wait_command("C723", unit));
    EXPECT_EQ(vek::sim::fields_of(unit).at(6), "1") << "channel 2 counted from 0: " << unit;
    ASSERT_TRUE(dev.send(device_answer(dev, "C723", {"", "", "1", "10", "20", "-30", "40", "250"})));
    ASSERT_TRUE(wait_lines(out, "\"cmd\":\"colour\"", 1));
    ASSERT_TRUE(g.run_line("colour set CTL1 1 1 2 3 4 5"));
    ASSERT_TRUE(dev.wait_command("C722", unit));
    const std::vector<std::string> set = vek::sim::fields_of(unit);
    ASSERT_GE(set.size(), 12u) << unit;
    EXPECT_EQ(std::vector<std::string>(set.begin() + 6, set.begin() + 12),
              (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    ASSERT_TRUE(dev.send(device_answer(dev, "C722", {"", "", "0"})));
    ASSERT_TRUE(wait_lines(out, "\"cmd\":\"colour\"", 2));
    ASSERT_TRUE(g.run_line("ctrl CTL1 4"));
    ASSERT_TRUE(dev.wait_command("C150", unit));
    EXPECT_EQ(vek::sim::fields_of(unit).at(6), "4") << unit;
    ASSERT_TRUE(dev.send(device_answer(dev, "C150", {"", "", "0"})));
    ASSERT_TRUE(wait_lines(out, "\"cmd\":\"ctrl\"", 1));
    writer.close();
  }
  std::fclose(f);
  const std::vector<nlohmann::json> colours = lines_with(out, "\"cmd\":\"colour\"");
  ASSERT_EQ(colours.size(), 2u);
  EXPECT_EQ(colours[0]["ok"], true) << colours[0];
  EXPECT_EQ(colours[0]["ret"], 0);
  EXPECT_EQ(colours[0]["op"], "get");
  EXPECT_EQ(colours[0]["channel"], 2);
  EXPECT_EQ(colours[0]["values"], nlohmann::json::parse("[10,20,-30,40,250]")) << colours[0];
  EXPECT_EQ(colours[1]["ok"], false) << colours[1];
  EXPECT_EQ(colours[1]["ret"], ERR_DEVICE_REFUSED);
  EXPECT_EQ(colours[1]["op"], "set");
  EXPECT_FALSE(colours[1].contains("values")) << colours[1];
  const nlohmann::json ctrl = lines_with(out, "\"cmd\":\"ctrl\"").at(0);
  EXPECT_EQ(ctrl["ret"], ERR_CTRL_FAILED) << ctrl;
  EXPECT_EQ(ctrl["code"], 4);
  EXPECT_NE(ctrl["error"].get<std::string>().find("ERR_CTRL_FAILED"), std::string::npos) << ctrl;
  const nlohmann::json config = lines_with(out, "\"cmd\":\"config\"").at(0);
  EXPECT_EQ(config["ok"], true) << config;
  EXPECT_EQ(config["type"], 7);
  EXPECT_EQ(config["sent"], static_cast<int>(block.size()));
  EXPECT_EQ(config["answer_len"], static_cast<int>(block.size() + 5));
  EXPECT_EQ(config["answer"], block + ",more");
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(Gateway, LanCommandsCheckTheirArgumentsAndHandles) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The device: a TCP listener for the direct link, a UDP socket for PTZ.
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(tcp, 4), 0);
  ASSERT_EQ(getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string devPort = std::to_string(ntohs(a.sin_port));
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // the same number, UDP
  const int local = vek::testsupport::free_udp_port();
  const int nobody = vek::testsupport::free_udp_port();
  {
    GatewayRun g(vek::testsupport::free_tcp_port(), dir, [&](GatewayOptions& o) {
      o.searchAddress = "127.0.0.1";
      o.searchPort = nobody;
      o.searchLocalPort = local;
    });
    ASSERT_TRUE(g.run("init"));
    const std::string refused[] = {"search 0", "search 61", "search x", "search DEV1 1",
                                   "direct 127.0.0.1 0 1", "direct dev.local " + devPort + " 1",
                                   "direct 127.0.0.1 " + devPort + " 0", "direct 127.0.0.1 " + devPort + " 1 3",
                                   "directstop h1", "directptz 127.0.0.1:0 1 1 5 0", "directptz dev.local 1 1 5 0",
                                   "directptz 127.0.0.1 0 1 5 0"};
    for (const std::string& l : refused) EXPECT_TRUE(g.run(l)) << l;
    for (const std::string& l : std::vector<std::string>{"direct 127.0.0.1 " + devPort + " 2", "direct 127.0.0.1 " + devPort + " 2",
                                 "directptz 127.0.0.1:" + devPort + " 2 1 5 0", "directstop h1", "directstop h1",
                                 "search 1", "search 1"})
      EXPECT_TRUE(g.run(l)) << l;
    pollfd p{udp, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no PTZ datagram";
    char buf[256];
    const ssize_t n = recv(udp, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find(",0,C1111,,,"), std::string::npos);

    const std::vector<nlohmann::json> r = g.results();
    std::size_t i = 1;
    expect_refused_without_call(r, i, refused);
    const nlohmann::json& opened = r.at(i++);
    const nlohmann::json& again = r.at(i++);
    EXPECT_EQ(opened["ok"], true) << opened;
    EXPECT_EQ(opened["handle"], "h1");
    EXPECT_EQ(again["handle"], "h1") << again;
    EXPECT_EQ(again["again"], true) << again;
    const nlohmann::json& ptz = r.at(i++);
    EXPECT_EQ(ptz["ok"], true) << ptz;
    EXPECT_EQ(ptz["port"], std::stoi(devPort));
    EXPECT_EQ(r.at(i++)["ok"], true) << "directstop";
    EXPECT_EQ(r.at(i++)["ok"], false) << "directstop of a stopped stream";
    // The second search is refused while the first runs; the first ends
    // with its summary: nobody answered.
    const nlohmann::json& busy = r.at(i++);
    EXPECT_EQ(busy["ok"], false) << busy;
    const nlohmann::json& searched = r.at(i++);
    EXPECT_EQ(searched["ok"], true) << searched;
    EXPECT_EQ(searched["lan"], true);
    EXPECT_EQ(searched["answers"], 0);
    EXPECT_EQ(searched["found"].size(), 0u);
  }
  close(tcp);
  close(udp);
}

// Stream start-up causes as the gateway sees them, from simulated devices
// whose media fails (devlink-sim's --media-fault) over loopback, the
// tracker's clock stepped past the deadlines: a device that takes the
// request and opens no link, one that registers the link and closes it at
// once, one that never registered, one that goes offline before a frame,
// and a device that streams. Only the device that streamed leaves a file.
TEST(Gateway, StreamStartFailuresGetTheirCauses) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string rec = dir + "/rec";
  const int port = vek::testsupport::free_tcp_port();
  const std::string out = dir + "/gateway.out";
  std::FILE* file = std::fopen(out.c_str(), "w");
  ASSERT_NE(file, nullptr);
  auto clip = std::make_shared<const vek::sim::MediaClip>(
      vek::sim::MediaClip::from_frames({std::string("\0\0\0\1\x65 frame", 11)}, 25));
  auto fleet_of = [&](const std::string& id, vek::sim::MediaFault fault) {
    vek::sim::FleetConfig f;
    f.device.server = {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
    f.device.timings.heartRequestAfter = vek::sim::Millis(0);
    f.device.timings.silenceTimeout = vek::sim::Millis(0);
    f.device.timings.alarmInterval = vek::sim::Millis(0);
    f.device.commands = vek::sim::CommandTable::with_media();
    f.device.media.clip = clip;
    f.device.media.fault = fault;
    f.device.media.clipPasses = 1;
    f.ids = {id};
    f.threads = 1;
    f.connectRate = 0;
    return std::make_unique<vek::sim::Fleet>(f);
  };
  std::vector<nlohmann::json> failed;
  std::vector<nlohmann::json> started;
  {
    EventWriter writer(file);
    GatewayOptions o;
    o.port = port;  // no media address: each device is told the one it reached
    o.recordDir = rec;
    Gateway g(o, writer);
    ASSERT_TRUE(g.run_line("init"));
    ASSERT_TRUE(g.initialised());
    std::unique_ptr<vek::sim::Fleet> fleets[] = {
        fleet_of("NOLINK", vek::sim::MediaFault::NoLink), fleet_of("CLOSES", vek::sim::MediaFault::CloseEarly),
        fleet_of("GOOD", vek::sim::MediaFault::None), fleet_of("LEAVES", vek::sim::MediaFault::NoLink)};
    for (auto& f : fleets) f->start();
    ASSERT_TRUE(pump_until(g, out, 4, "\"event\":26")) << "the devices did not register";
    for (const char* l : {"open NOLINK 1", "open CLOSES 1", "open GOOD 1", "open LEAVES 1", "open GHOST 1"})
      ASSERT_TRUE(g.run_line(l));
    // The early close and the ghost fail at once, the good device starts.
    ASSERT_TRUE(pump_until(g, out, 2, "\"stream\":\"failed\""));
    ASSERT_TRUE(pump_until(g, out, 1, "\"stream\":\"start\""));
    fleets[3]->stop(vek::sim::Millis(0));  // offline before any frame
    ASSERT_TRUE(pump_until(g, out, 3, "\"stream\":\"failed\""));
    // The deadline of the link that never comes, stepped, not waited (its
    // edges are the tracker test's: real time passes here too).
    g.streams().advance(StreamTracker::kLinkWithin + std::chrono::seconds(2));
    g.streams().tick();
    ASSERT_TRUE(pump_until(g, out, 4, "\"stream\":\"failed\""));
    g.run_line("streams");
    g.run_line("uninit");
    for (auto& f : fleets) f->stop(vek::sim::Millis(0));
    writer.close();
    failed = lines_with(out, "\"stream\":\"failed\"");
    started = lines_with(out, "\"stream\":\"start\"");
    const std::vector<nlohmann::json> listed = lines_with(out, "\"cmd\":\"streams\"");
    ASSERT_EQ(listed.size(), 1u);
    // The others' links ended, which closed their handles.
    ASSERT_EQ(listed[0]["streams"].size(), 2u) << listed[0];
    for (const nlohmann::json& j : listed[0]["streams"]) EXPECT_EQ(j["state"], "failed") << j;
  }
  std::fclose(file);
  std::map<std::string, std::string> causes;
  for (const nlohmann::json& j : failed) causes[j["deviceid"]] = j["cause"];
  EXPECT_EQ(causes, (std::map<std::string, std::string>{{"CLOSES", StreamTracker::kCauseClosedEarly},
                                                        {"GHOST", StreamTracker::kCauseNotOnline},
                                                        {"LEAVES", StreamTracker::kCauseNotOnline},
                                                        {"NOLINK", StreamTracker::kCauseNoLink}}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["deviceid"], "GOOD");
  EXPECT_GE(started[0]["ms_to_first_frame"].get<long long>(), 0);
  const std::vector<nlohmann::json> records = lines_with(out, "\"record\":\"start\"");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["deviceid"], "GOOD");
  EXPECT_EQ(std::system(("test \"$(ls '" + rec + "' | wc -l)\" = 1").c_str()), 0) << "one file, of the device that streamed";
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The devices command lists what registered, with its state; commands from
// the broker read files only under the files directory, and without one
// none at all, while standard input keeps reading any.
TEST(Gateway, DevicesListTheirStateAndRemoteCommandsReadOnlyUnderTheFilesDirectory) {
  char tmpl[] = "/tmp/gateway_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(std::system(("mkdir '" + dir + "/files' && echo level=3 > '" + dir + "/files/device.cfg' && echo x > '" +
                         dir + "/secret'")
                            .c_str()),
            0);
  const int port = vek::testsupport::free_tcp_port();
  const std::string out = dir + "/gateway.out";
  std::FILE* file = std::fopen(out.c_str(), "w");
  ASSERT_NE(file, nullptr);
  JsonLine tag;
  tag.text("via", "devlink/a/cmd");
  {
    EventWriter writer(file);
    GatewayOptions o;
    o.port = port;
    o.filesDir = dir + "/files";
    Gateway g(o, writer);
    ASSERT_TRUE(g.run_line("init"));
    RawDevice d;
    ASSERT_TRUE(d.connect_to(port));
    ASSERT_TRUE(d.register_as("LISTED1"));
    ASSERT_TRUE(pump_until(g, out, 1, "\"event\":26"));
    g.run_line("devices state=online");
    g.run_request("devices prefix=LISTED limit=1", tag);
    g.run_line("devices state=maybe");
    g.run_line("device LISTED1");
    g.run_request("config LISTED1 ../secret", tag);
    g.run_request("config LISTED1 " + dir + "/secret", tag);
    g.run_line("config LISTED1 ../secret");
    g.run_request("upgrade LISTED1 /etc/hostname", tag);
    g.run_request("quit", tag);
    // Read, then the library asked, which answers at once for a device gone.
    d.close_link();
    ASSERT_TRUE(pump_until(g, out, 1, "\"event\":25"));
    g.run_request("config LISTED1 device.cfg", tag);
    g.run_line("uninit");
    writer.close();
  }
  std::fclose(file);
  std::vector<nlohmann::json> r = lines_with(out, "\"cmd\":");
  ASSERT_EQ(r.size(), 12u);
  for (std::size_t i : {1, 2}) {
    ASSERT_EQ(r[i]["devices"].size(), 1u) << r[i];
    EXPECT_EQ(r[i]["devices"][0]["id"], "LISTED1");
    EXPECT_EQ(r[i]["devices"][0]["online"], true);
    EXPECT_EQ(r[i]["online"], 1);
  }
  EXPECT_EQ(r[2]["via"], "devlink/a/cmd") << "the same result, tagged for the broker";
  EXPECT_EQ(r[3]["ok"], false);
  EXPECT_EQ(r[4]["device"]["channels"], 4) << r[4];
  EXPECT_TRUE(r[4]["device"]["track"].is_array());
  for (std::size_t i = 5; i <= 9; ++i) {
    EXPECT_EQ(r[i]["ok"], false) << r[i];
    EXPECT_FALSE(r[i].contains("ret")) << r[i] << ": nothing called";
  }
  for (std::size_t i = 5; i <= 8; ++i)
    EXPECT_NE(r[i]["error"].get<std::string>().find("outside the files directory"), std::string::npos) << r[i];
  EXPECT_NE(r[9]["error"].get<std::string>().find("not taken over MQTT"), std::string::npos) << r[9];
  // The config that read its file went to the library.
  const nlohmann::json& config = r[10]["cmd"] == "config" ? r[10] : r[11];
  EXPECT_EQ(config["cmd"], "config") << r[10] << r[11];
  EXPECT_TRUE(config.contains("ret")) << config;
  EXPECT_EQ(config["sent"], 8);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace gateway
}  // namespace vek
