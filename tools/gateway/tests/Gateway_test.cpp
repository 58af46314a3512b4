// The gateway's commands on the real library: every refused command makes
// no call (the library's state shows it), calls before init get the
// library's not-initialised code, and the lifecycle commands start, stop
// and restart it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Gateway.h"
#include "devlink/vek_errors.h"
#include "free_port.h"
#include "json_check.h"

namespace vek {
namespace gateway {
namespace {

// A Gateway writing into a temporary file; results() ends it (Uninit
// included) and returns the result lines in order.
class GatewayRun {
 public:
  explicit GatewayRun(int port, const std::string& recordDir = std::string()) : m_file(std::tmpfile()) {
    GatewayOptions o;
    o.port = port;
    o.recordDir = recordDir;
    o.mediaIp = "127.0.0.9";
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
    std::rewind(m_file);
    char buf[8192];
    while (std::fgets(buf, sizeof buf, m_file) != nullptr) {
      const nlohmann::json j = vek::testsupport::parse_event(buf);
      if (j.contains(member)) out.push_back(j);
    }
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
  const char* lines[] = {"gps on", "gps off SIM1", "alarm on", "userdata SIM1 -3", "media", "media 10.0.0.1 7000"};
  for (const char* l : lines) EXPECT_TRUE(g.run(l));
  const std::vector<nlohmann::json> r = g.results();
  ASSERT_EQ(r.size(), std::size(lines));
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i]["ok"], false) << lines[i];
    EXPECT_EQ(r[i]["ret"], ERR_NOT_INITED) << lines[i];
    EXPECT_NE(r[i]["error"].get<std::string>().find("ERR_NOT_INITED"), std::string::npos) << r[i];
  }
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

// Runs the gateway's queued events until `count` recording lines have come
// or the limit passes.
bool pump_until(Gateway& g, const std::string& path, std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd p{g.wake_fd(), POLLIN, 0};
    poll(&p, 1, 50);
    g.run_pending();
    if (lines_with(path, "\"record\":").size() >= count) return true;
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
      // Two starts per registration; the device is asked for both channels.
      ASSERT_TRUE(pump_until(g, out, 4 * round - 2)) << "no recording started";
      ASSERT_TRUE(d.wait_for("C508")) << "the device was not asked for live video";
      d.close_link();
      ASSERT_TRUE(pump_until(g, out, 4 * round)) << "the offline did not stop the recordings";
    }
    g.run_line("recordings");
    writer.close();
  }
  std::fclose(file);
  const std::vector<nlohmann::json> starts = lines_with(out, "\"record\":\"start\"");
  const std::vector<nlohmann::json> stops = lines_with(out, "\"record\":\"stop\"");
  const std::vector<nlohmann::json> opens = lines_with(out, "\"cmd\":\"open\"");
  const std::vector<nlohmann::json> lists = lines_with(out, "\"cmd\":\"recordings\"");
  ASSERT_EQ(lists.size(), 1u);
  const nlohmann::json& list = lists[0];
  ASSERT_EQ(starts.size(), 4u);
  ASSERT_EQ(stops.size(), 4u);
  ASSERT_EQ(opens.size(), 4u);
  std::set<std::string> files;
  for (const nlohmann::json& j : opens) {
    EXPECT_EQ(j["ok"], true) << j;
    EXPECT_EQ(j["auto"], true) << j;
    files.insert(j["file"].get<std::string>());
  }
  EXPECT_EQ(files.size(), 4u) << "each registration's streams get new files";
  EXPECT_EQ(opens[0]["channel"], 1);
  EXPECT_EQ(opens[1]["channel"], 2);
  for (const nlohmann::json& j : stops) EXPECT_EQ(j["reason"], "device offline") << j;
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
  for (const std::string& l : refused) {
    const nlohmann::json& j = r.at(i++);
    EXPECT_EQ(j["ok"], false) << l << ": " << j;
    EXPECT_FALSE(j.contains("ret")) << l << ": no call";
  }
  const nlohmann::json& open1 = r.at(i++);
  const nlohmann::json& open2 = r.at(i++);
  const nlohmann::json& capture = r.at(i++);
  const nlohmann::json& list = r.at(i++);
  EXPECT_EQ(open1["ok"], true) << open1;
  EXPECT_EQ(open1["handle"], "h1");
  EXPECT_EQ(open1["stream"], 1);
  EXPECT_EQ(open2["handle"], "h1") << "the same channel and stream type: the same handle and file";
  EXPECT_EQ(open2["file"], open1["file"]);
  const std::string file = open1["file"].get<std::string>();
  EXPECT_EQ(file.find('/'), std::string::npos);
  EXPECT_EQ(access((dir + "/" + file).c_str(), F_OK), 0) << file;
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
  EXPECT_EQ(closed["file"], file);
  EXPECT_EQ(closed["frames"], 0);
  EXPECT_EQ(r.at(i++)["ok"], false) << "closed once";
  EXPECT_EQ(r.at(i++)["ok"], true) << "closecapture";
  EXPECT_EQ(r.at(i++)["recordings"].size(), 0u);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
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
  for (const std::string& l : refused) {
    const nlohmann::json& j = r.at(i++);
    EXPECT_EQ(j["ok"], false) << l << ": " << j;
    EXPECT_FALSE(j.contains("ret")) << l << ": no call";
  }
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
  EXPECT_NE(play1["file"], play2["file"]);
  EXPECT_EQ(r.at(i++)["ok"], false) << "replaystop of a search";
  const nlohmann::json& closedSearch = r.at(i++);
  EXPECT_EQ(closedSearch["ok"], true) << closedSearch;
  EXPECT_EQ(closedSearch["results"], 0);
  EXPECT_FALSE(closedSearch.contains("stream"));
  const nlohmann::json& closedReplay = r.at(i++);
  EXPECT_EQ(closedReplay["ok"], true) << closedReplay;
  EXPECT_EQ(closedReplay["file"], play1["file"]);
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
  for (const std::string& l : refused) {
    const nlohmann::json& j = r.at(i++);
    EXPECT_EQ(j["ok"], false) << l << ": " << j;
    EXPECT_FALSE(j.contains("ret")) << l << ": no call";
  }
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

}  // namespace
}  // namespace gateway
}  // namespace vek
