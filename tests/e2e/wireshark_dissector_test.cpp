// The Wireshark dissector (tools/wireshark/devlink.lua) on a real session.
// Devices driven by the test talk to devlink-gateway over loopback: a
// registration, reports several to a write and one cut across writes, live
// video whose 120 KB frame goes out in pieces (its head split too), and
// three connections that each end in a unit the server refuses (junk before
// a head, a media unit over the size limit, a length of zero or less), which
// the gateway answers by closing them. Every write and every answer is
// recorded and written to a pcap with the LAN search datagrams (C720 and a
// device's answer). tshark with the dissector, once by its heuristics and
// once by the port, must show in each frame exactly the units that the
// library's own reassembler cuts from the same bytes, ending in that frame,
// with their fields; the refused units flagged by expert info and no Lua
// error. Skips when tshark is missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BlockingDevice.h"
#include "DevicePacketBuilder.h"
#include "child_process.h"
#include "codec/DeviceMsgAnaly.h"
#include "codec/dev_msg.h"
#include "devlink/vek_errors.h"
#include "gateway_run.h"
#include "media_units.h"
#include "pcap_writer.h"
#include "temp_dir.h"

namespace vek {
namespace testsupport {
namespace {

using sim::BlockingDevice;
using sim::DevicePacketBuilder;
using std::chrono::milliseconds;

constexpr std::uint32_t kLoopback = 0x7f000001;
constexpr std::uint16_t kSearchAnswerPort = 7777;  // the library's side of the LAN search
constexpr std::uint16_t kSearchPort = 6060;        // the devices' side, the host's choice
constexpr milliseconds kQuiet{300};                // no more answers coming

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// What the device and the server wrote, connection by connection, in order.
class Tape {
 public:
  struct Write {
    int conn;
    bool fromDevice;
    std::string bytes;  // empty in a connection's first: its opening
    std::uint64_t us;
  };
  int connection(std::uint16_t devicePort) {
    m_ports.push_back(devicePort);
    m_writes.push_back({static_cast<int>(m_ports.size()) - 1, true, "", now_us()});  // opened
    return static_cast<int>(m_ports.size()) - 1;
  }
  void add(int conn, bool fromDevice, const std::string& bytes) {
    m_writes.push_back({conn, fromDevice, bytes, now_us()});
  }
  const std::vector<std::uint16_t>& ports() const { return m_ports; }
  const std::vector<Write>& writes() const { return m_writes; }

 private:
  std::vector<std::uint16_t> m_ports;
  std::vector<Write> m_writes;
};

// A device connection whose every write and every unit received goes on
// the tape.
class TapedLink {
 public:
  TapedLink(Tape& tape, const std::string& id, int port) : m_tape(tape), m_dev(id) {
    m_up = m_dev.connect(static_cast<unsigned short>(port));
    if (m_up) m_conn = tape.connection(m_dev.local_port());
  }
  bool up() const { return m_up; }
  BlockingDevice& device() { return m_dev; }
  bool send(const std::string& bytes) {
    m_tape.add(m_conn, true, bytes);
    return m_dev.send(bytes);
  }
  bool read(std::string& unit, milliseconds limit) {
    if (!m_dev.read_unit(unit, limit)) return false;
    m_tape.add(m_conn, false, unit);
    return true;
  }
  // Units until one whose command is `command`; that one.
  bool wait_command(const std::string& command, std::string& unit) {
    while (read(unit, BlockingDevice::kDefaultLimit)) {
      const std::vector<std::string> s = sim::fields_of(unit);
      if (unit.compare(0, 2, "@@") != 0 && s.size() > 2 && s[2] == command) return true;
    }
    return false;
  }
  // Whatever else arrives until the server is quiet for kQuiet.
  void drain() {
    std::string unit;
    while (read(unit, kQuiet)) {
    }
  }

 private:
  Tape& m_tape;
  BlockingDevice m_dev;
  bool m_up = false;
  int m_conn = -1;
};

// One unit as tshark should show it: a field's values, by field name.
using Shown = std::map<std::string, std::string>;

const char* const kFields[] = {"devlink.kind",      "devlink.len",       "devlink.seq",
                               "devlink.cmd",       "devlink.devid",     "devlink.sections",
                               "devlink.media.type", "devlink.media.len", "devlink.media.ts",
                               "devlink.media.code", "devlink.search.channelnum", "devlink.search.version",
                               "devlink.search.configurl"};

// Frame codes and time stamps of the media types this session carries.
struct FrameCode {
  unsigned type;
  const char* code;
};
const FrameCode kStamped[] = {{0x6011, "00db"}, {0x6012, "00dc"}, {0x6013, "00wb"}, {0x6411, "00wb"}};

// A cut unit as the dissector shows it; `datagram`: one of the LAN search,
// whose answers show sections 29, 34 and 46 by name.
Shown shown_unit(const std::string& unit, const dev_msg_sections& sections, bool datagram) {
  Shown s;
  if (unit.compare(0, 2, "@@") == 0 && unit.compare(2, 4, "$$dc") != 0) {
    unsigned type = 0;
    std::uint32_t len = 0;
    media::read_head(reinterpret_cast<const unsigned char*>(unit.data()), unit.size(), type, len);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04x", type);
    s["devlink.kind"] = "media";
    s["devlink.media.type"] = hex;
    s["devlink.media.len"] = std::to_string(len);
    for (const FrameCode& f : kStamped) {
      if (f.type == type && unit.size() >= media::kStampedHeadSize) {
        s["devlink.media.code"] = f.code;
        s["devlink.media.ts"] =
            std::to_string(media::get_le64(reinterpret_cast<const unsigned char*>(unit.data()) + 8));
      }
    }
    return s;
  }
  const bool prefixed = unit.compare(0, 2, "@@") == 0;
  s["devlink.kind"] = prefixed ? "text after @@" : "text";
  s["devlink.len"] = std::to_string(std::stoi(unit.substr(prefixed ? 6 : 4, 4)));
  s["devlink.sections"] = std::to_string(sections.size());
  auto field = [&](std::size_t i) {
    std::string t = dev_msg_Section2String(unit.data(), sections[i]);
    if (i + 1 == sections.size() && !t.empty() && t.back() == '#') t.pop_back();
    return t;
  };
  if (sections.size() >= 5) {
    s["devlink.seq"] = field(1);
    s["devlink.cmd"] = field(2);
    s["devlink.devid"] = field(3);
  }
  if (datagram && sections.size() >= 47) {
    s["devlink.search.version"] = field(29);
    s["devlink.search.channelnum"] = field(34);
    s["devlink.search.configurl"] = field(46);
  }
  return s;
}

// The units the library's reassembler cuts from `stream`, each with the
// stream offset just past its last byte; a refused stream ends in a
// "malformed" unit whose first byte is where the server gives up.
std::vector<std::pair<std::size_t, Shown>> cut_stream(const std::string& stream, bool datagram) {
  std::vector<std::pair<std::size_t, Shown>> out;
  VEK_Device::DeviceMsgAnaly cutter(4096);
  std::string copy = stream;
  if (!copy.empty()) cutter.push_msg(&copy[0], static_cast<int>(copy.size()));
  std::size_t at = 0;
  for (;;) {
    char* unit = nullptr;
    int length = 0;
    int command = 0;
    dev_msg_sections sections;
    const int r = cutter.pop_msgex(unit, length, command, sections);
    if (r == ERR_BAD_STREAM) {
      out.push_back({at + 1, Shown{{"devlink.kind", "malformed"}}});
      break;
    }
    if (r != 0) break;
    const std::string u(unit, static_cast<std::size_t>(length));
    // A text head may follow up to five skipped bytes.
    const std::size_t begin = stream.find(u, at);
    EXPECT_LE(begin, at + 5);
    at = begin + u.size();
    out.push_back({at, shown_unit(u, sections, datagram)});
  }
  return out;
}

// tshark's fields of one frame, each field's occurrences joined by '|'.
using FrameFields = std::map<std::string, std::string>;

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Runs tshark with the dissector over `pcap` with `options`; the fields of
// every frame by frame number, or empty with `error`.
std::map<std::size_t, FrameFields> run_tshark(const std::string& pcap, const std::vector<std::string>& options,
                                              std::string& error) {
  std::vector<std::string> args = {"-r", pcap, "-X", std::string("lua_script:") + DEVLINK_DISSECTOR_PATH,
                                   "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|",
                                   "-e", "frame.number", "-e", "_ws.expert.message"};
  for (const char* f : kFields) {
    args.push_back("-e");
    args.push_back(f);
  }
  args.insert(args.end(), options.begin(), options.end());
  ChildProcess tshark;
  std::map<std::size_t, FrameFields> frames;
  if (!tshark.start(TSHARK_PATH, args, error)) return frames;
  int status = -1;
  if (!tshark.wait_exit(kProgramLimit, status) || status != 0) {
    error = "tshark failed (" + std::to_string(status) + "): " + tshark.stderr_tail();
    return frames;
  }
  for (const std::string& line : tshark.stdout_lines()) {
    const std::vector<std::string> cols = split(line, '\t');
    if (cols.size() != 2 + sizeof kFields / sizeof kFields[0]) {
      error = "unexpected line: " + line;
      return {};
    }
    FrameFields& f = frames[std::stoul(cols[0])];
    f["_ws.expert.message"] = cols[1];
    for (std::size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i) f[kFields[i]] = cols[2 + i];
  }
  return frames;
}

// A recorded session written as a pcap: the frames each unit ends in.
struct Capture {
  std::map<std::size_t, std::vector<Shown>> units;  // by frame number
  std::size_t frames = 0;
};

// Writes the tape's connections (to the server's `port`) and the
// datagrams; the units each frame should show, cut as the library cuts them.
Capture write_capture(const Tape& tape, int port, const std::vector<std::pair<bool, std::string>>& datagrams,
                      const std::string& path) {
  Capture cap;
  PcapWriter pcap(path);
  const std::size_t conns = tape.ports().size();
  std::vector<int> handle(conns, -1);
  // Per connection and direction: the bytes so far, and the frame that
  // holds each stretch of them.
  struct Stretch {
    std::size_t end;  // stream offset past its last byte
    std::size_t frame;
  };
  std::vector<std::string> stream[2];
  std::vector<std::vector<Stretch>> stretches[2];
  for (int d = 0; d < 2; ++d) {
    stream[d].resize(conns);
    stretches[d].resize(conns);
  }
  for (const Tape::Write& w : tape.writes()) {
    if (handle[w.conn] < 0) {
      handle[w.conn] = pcap.tcp_open(kLoopback, tape.ports()[w.conn], kLoopback, static_cast<std::uint16_t>(port),
                                     w.us);
      continue;
    }
    const int d = w.fromDevice ? 0 : 1;
    std::size_t frame = pcap.frames() + 1;
    for (std::size_t at = 0; at < w.bytes.size(); at += PcapWriter::kMaxSegment, ++frame) {
      const std::size_t n = std::min(PcapWriter::kMaxSegment, w.bytes.size() - at);
      stream[d][w.conn] += w.bytes.substr(at, n);
      stretches[d][w.conn].push_back({stream[d][w.conn].size(), frame});
    }
    pcap.tcp_data(handle[w.conn], w.fromDevice, w.bytes, w.us);
  }
  for (std::size_t c = 0; c < conns; ++c) pcap.tcp_close(handle[c], now_us());
  for (int d = 0; d < 2; ++d) {
    for (std::size_t c = 0; c < conns; ++c) {
      for (const auto& u : cut_stream(stream[d][c], false)) {
        std::size_t frame = 0;
        for (const Stretch& s : stretches[d][c]) {
          if (u.first <= s.end) {
            frame = s.frame;
            break;
          }
        }
        cap.units[frame].push_back(u.second);
      }
    }
  }
  // The search request from the library's port, the answer to it.
  for (const auto& g : datagrams) {
    const std::size_t frame =
        g.first ? pcap.udp(kLoopback, kSearchAnswerPort, kLoopback, kSearchPort, g.second, now_us())
                : pcap.udp(kLoopback, kSearchPort, kLoopback, kSearchAnswerPort, g.second, now_us());
    for (const auto& u : cut_stream(g.second, true)) cap.units[frame].push_back(u.second);
  }
  cap.frames = pcap.frames();
  EXPECT_TRUE(pcap.finish()) << path;
  return cap;
}

// The search packet as the library builds it, at local time `t`.
std::string search_request(const std::tm& t) {
  char body[64];
  std::snprintf(body, sizeof body, ",0,C720,,,%02d%02d%02d %02d%02d%02d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return DevicePacketBuilder::frame(body);
}

// A device's answer: its id in section 3, version 29, channels 34,
// configuration URL 46.
std::string search_answer(const std::string& id) {
  std::vector<std::string> sections(41);  // 6 .. 46
  for (std::size_t i = 0; i < sections.size(); ++i) sections[i] = "a" + std::to_string(i + 6);
  sections[29 - 6] = "V2.1.0";
  sections[34 - 6] = "4";
  sections[46 - 6] = "http://127.0.0.1/cfg";
  return DevicePacketBuilder::packet(1, id, 720, sections);
}

// A live-video frame: the head, a 64-bit time stamp, `size` bytes.
std::string video_frame(std::uint64_t stamp, std::size_t size, char fill) {
  const std::string data(size, fill);
  return media::stamped_packet(0x6012, stamp, data.data(), data.size());
}

}  // namespace

TEST(WiresharkDissector, EveryUnitOfALoopbackSessionWithItsFieldsAndTheRefusedOnesFlagged) {
  if (TSHARK_PATH[0] == '\0') GTEST_SKIP() << "tshark missing (scripts/deps installs it)";
  TempDir dir("wireshark_");
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  RunningGateway gw = start_gateway({"--record-dir", dir.path, "--auto-video", "1"}, error);
  ASSERT_GT(gw.port, 0) << "the gateway did not start: " << error;
  GatewayLines& out = *gw.out;
  Tape tape;
  const std::string id = "WSK00001";

  // Registration; the gateway answers and asks for live video of channel 1.
  TapedLink sig(tape, id, gw.port);
  ASSERT_TRUE(sig.up());
  ASSERT_TRUE(sig.send(sig.device().registration(101, 50, {{43, "4"}})));
  std::string unit;
  ASSERT_TRUE(sig.wait_command("C100", unit));
  std::string open;
  ASSERT_TRUE(sig.wait_command("C508", open));
  const std::vector<std::string> request = sim::fields_of(open);
  ASSERT_GE(request.size(), 13u) << open;

  // Reports: three whole units in one write (the second behind "@@") and
  // the start of a fourth, finished in the next write, which also carries a
  // whole one.
  const sim::PositionReport here;
  sim::AlarmReport alarm;
  alarm.number = 201;
  const std::string alarmUnit = DevicePacketBuilder::alarm(5, id, here, 7, alarm);
  ASSERT_TRUE(sig.send(DevicePacketBuilder::heartbeat(2, id, here) + "@@" + DevicePacketBuilder::heart_request(3, id) +
                       DevicePacketBuilder::heart_request(4, id) + alarmUnit.substr(0, 10)));
  ASSERT_TRUE(sig.send(alarmUnit.substr(10) + DevicePacketBuilder::heart_request(6, id)));
  sig.drain();

  // The media link, and four frames: the second's 120 KB in six writes,
  // its head cut after 3 bytes, its end sharing a write with the third's
  // head.
  TapedLink media(tape, id, gw.port);
  ASSERT_TRUE(media.up());
  std::vector<std::string> link(28);  // sections 6 .. 33
  link[29 - 6] = request[6];
  link[31 - 6] = request[8];
  link[32 - 6] = request[9];
  ASSERT_TRUE(media.send(media.device().packet(102, link)));
  ASSERT_TRUE(media.read(unit, BlockingDevice::kDefaultLimit));
  ASSERT_EQ(unit.size(), 16u) << "the link's answer";
  const std::uint64_t first = now_us();
  const std::string frames = video_frame(first, 200, 'a') + video_frame(first + 40000, 120000, 'b') +
                             video_frame(first + 80000, 10, 'c') + video_frame(first + 120000, 3000, 'd');
  const std::size_t big = 216;  // where the second frame begins
  const std::size_t cuts[] = {0, big + 3, big + 1000, big + 30000, big + 60000, big + 100000, big + 120016 + 5,
                              frames.size()};
  for (std::size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i)
    ASSERT_TRUE(media.send(frames.substr(cuts[i], cuts[i + 1] - cuts[i])));
  // The gateway took all four frames from exactly these bytes.
  ASSERT_TRUE(out.wait([](const std::vector<nlohmann::json>& ls) { return !with(ls, "record", "start").empty(); }));
  const std::string handle = with(out.snapshot(), "record", "start").front().value("handle", "");
  bool recorded = false;
  const auto recordedBy = std::chrono::steady_clock::now() + kProgramLimit;
  for (std::size_t asked = 1; !recorded && std::chrono::steady_clock::now() < recordedBy; ++asked) {
    ASSERT_TRUE(gw.process->write_stdin("recordings\n"));
    ASSERT_TRUE(out.wait(
        [asked](const std::vector<nlohmann::json>& ls) { return with(ls, "cmd", "recordings").size() >= asked; }));
    const nlohmann::json list = with(out.snapshot(), "cmd", "recordings").back()["recordings"];
    for (const nlohmann::json& r : list)
      if (r.value("handle", "") == handle && r.value("frames", 0) == 4) recorded = true;
    if (!recorded) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(recorded) << "the gateway did not record the four frames: "
                        << with(out.snapshot(), "cmd", "recordings").back().dump();
  media.drain();

  // Refused units, each after a good one on a connection of its own: the
  // server closes each connection.
  struct Refused {
    const char* what;
    std::string bytes;
    const char* expert;
  };
  std::string tooLong = media_unit(0x6012, "zz");
  put_le(tooLong, 4, 30000000, 4);
  const Refused refused[] = {
      {"junk before a head", "GARBAGE!!\r\n", "No unit head here: the server closes the connection"},
      {"media unit over the limit", tooLong, "media unit of 30000008 bytes (limit 24575999)"},
      {"length of zero or less", "@@$$dc-011,0,V109,X,,#", "length field gives -2978 bytes"},
  };
  std::vector<std::unique_ptr<TapedLink>> bad;
  for (std::size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    SCOPED_TRACE(refused[i].what);
    const std::string badId = "WSK0000" + std::to_string(i + 2);
    bad.emplace_back(new TapedLink(tape, badId, gw.port));
    ASSERT_TRUE(bad.back()->up());
    ASSERT_TRUE(bad.back()->send(DevicePacketBuilder::heart_request(1, badId) + refused[i].bytes));
    EXPECT_TRUE(bad.back()->device().wait_closed()) << "the server kept the connection";
    bad.back()->drain();
  }
  ASSERT_NO_FATAL_FAILURE(expect_clean_exit(*gw.process));

  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const std::string pcap = dir.path + "/session.pcap";
  const Capture cap =
      write_capture(tape, gw.port, {{true, search_request(local)}, {false, search_answer("LAN0001")}}, pcap);

  // What the capture holds, before asking tshark about it.
  std::size_t most = 0;
  for (const auto& f : cap.units) most = std::max(most, f.second.size());
  EXPECT_GE(most, 3u) << "a frame with several units";

  const std::vector<std::string> byHeuristics = {"-o", "tcp.try_heuristic_first:TRUE"};
  const std::vector<std::string> byPort = {"-o", "devlink.tcp_port:" + std::to_string(gw.port),
                                           "-o", "devlink.heuristics:FALSE"};
  for (const auto& options : {byHeuristics, byPort}) {
    SCOPED_TRACE(options[1]);
    const std::map<std::size_t, FrameFields> shown = run_tshark(pcap, options, error);
    ASSERT_EQ(shown.size(), cap.frames) << error;
    std::size_t units = 0;
    std::size_t flagged = 0;
    for (const auto& frame : shown) {
      SCOPED_TRACE("frame " + std::to_string(frame.first));
      const FrameFields& got = frame.second;
      const auto want = cap.units.find(frame.first);
      const std::vector<Shown> none;
      const std::vector<Shown>& expected = want == cap.units.end() ? none : want->second;
      bool malformed = false;
      for (const char* field : kFields) {
        std::string joined;
        bool any = false;
        for (const Shown& u : expected) {
          const auto v = u.find(field);
          if (v == u.end()) continue;
          joined += (any ? "|" : "") + v->second;
          any = true;
          if (v->second == "malformed") malformed = true;
        }
        EXPECT_EQ(got.at(field), joined) << field;
      }
      const std::string& expert = got.at("_ws.expert.message");
      EXPECT_EQ(expert.find("Lua Error"), std::string::npos) << expert;
      if (malformed) {
        ++flagged;
        bool named = false;
        for (const Refused& r : refused) named = named || expert.find(r.expert) != std::string::npos;
        EXPECT_TRUE(named) << "no expert info for the refused unit: " << expert;
      } else if (!expected.empty()) {
        EXPECT_EQ(expert, "") << "expert info on good units";
      }
      units += expected.size();
    }
    EXPECT_EQ(flagged, sizeof refused / sizeof refused[0]);
    EXPECT_GT(units, 15u);
    // The answer's fields, by name (the last frame).
    ASSERT_TRUE(shown.count(cap.frames));
    EXPECT_EQ(shown.at(cap.frames).at("devlink.search.channelnum"), "4");
    EXPECT_EQ(shown.at(cap.frames).at("devlink.search.version"), "V2.1.0");
    EXPECT_EQ(shown.at(cap.frames).at("devlink.search.configurl"), "http://127.0.0.1/cfg");
  }
}

}  // namespace testsupport
}  // namespace vek
