// Faults on the wire: each kind seen from the server's raw end of the
// connection (what arrives, and whether it ends with FIN, RST or not at
// all), what the device counts, and which devices of a fleet get a fault.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "MediaClip.h"
#include "SimTestSupport.h"
#include "WireServer.h"
#include "codec/DeviceMsgAnaly.h"
#include "codec/str_format.h"
#include "devlink/vek_errors.h"

namespace vek {
namespace simtest {
namespace {

using sim::FaultKind;
using End = WireConnection::End;

// Upper bound for waits that are expected to succeed. Checks that nothing happens use short waits
// of their own, because such a check has to sit out its whole time to pass.
constexpr Millis kLimit{5000};
const char kSession[] = "00000000-0000-0000-0000-000000000001";

// Builds a fleet whose device configuration carries exactly one fault, given to `share` of the
// devices. The two intervals are fixed here and the tests lean on them: the lower time bound in
// the Slow test is worked out from the 60 ms of slowInterval, so changing one means changing the
// other.
sim::FleetConfig fault_fleet(const boost::asio::ip::tcp::endpoint& server, FaultKind kind, Millis after,
                             int devices = 1, double share = 1) {
  sim::FleetConfig f = quiet_fleet(server, devices);
  sim::FaultConfig c;
  c.kind = kind;
  c.share = share;
  c.after = after;
  c.watchInterval = Millis(10);
  c.slowInterval = Millis(60);
  f.device.faults = {c};
  return f;
}

// Long enough for a live link to be up before the fault, on a loaded machine.
constexpr Millis kAfterStreaming{1500};

// A fleet that streams when asked: three small frames at 200 per second.
sim::FleetConfig streaming(sim::FleetConfig f) {
  // `f` comes in by value, so the helper can be wrapped around quiet_fleet() or fault_fleet()
  // alike; it changes only the command table and the media settings and leaves the faults as they
  // were.
  f.device.commands = sim::CommandTable::with_media();
  f.device.media.clip = std::make_shared<const sim::MediaClip>(sim::MediaClip::from_frames(
      {std::string(1000, 'a'), std::string(2001, 'b'), std::string(501, 'c')}, 25));
  f.device.media.frameRate = 200;
  return f;
}

// Devices that the fault plan passes over have no fault counters and return null here, so call
// this only for a device that was given a fault. The reference points into the fleet, which must
// outlive it.
const sim::FaultCounters& faults_of(const sim::Fleet& fleet, std::size_t i = 0) {
  return *fleet.devices().at(i)->fault_counters();
}

// What follows the whole text packets at the front of `bytes`.
std::string after_packets(std::string bytes) {
  for (;;) {
    // Fewer than eight bytes cannot hold the mark and the four digits, so they count as remainder.
    // This check also keeps the substr() below in range.
    if (bytes.size() < 8 || bytes.compare(0, 4, "$$dc") != 0) return bytes;
    const std::string digits = bytes.substr(4, 4);
    // std::stoi throws on text that is not a number, so the digits are checked first; a stream
    // that merely begins like a packet is then returned as remainder.
    if (digits.find_first_not_of("0123456789") != std::string::npos) return bytes;
    // A packet is nine bytes longer than its digits say: "$$dc0040" starts one of 49 bytes.
    const std::size_t total = 9 + static_cast<std::size_t>(std::stoi(digits));
    // A packet that is cut off stays in the result with its head, which lets the reset test
    // compare what arrived with the length the head declares.
    if (bytes.size() < total) return bytes;
    bytes.erase(0, total);
  }
}

// Reads four bytes, lowest first, so 08 00 00 00 gives 8. The caller must make sure that at + 4
// lies within the string. The cast to unsigned char matters: a plain char of 0x80 or more may be
// negative, and its sign bits would spoil the upper bytes.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// What follows the whole media frames at the front of `bytes`; `frames`
// counts them.
std::string after_frames(std::string bytes, int& frames) {
  frames = 0;
  // The size test comes first, since le32() reads bytes 4 to 7 unchecked. The length in the head
  // leaves out the head's own eight bytes, so a frame declaring 1000 takes 1008 off the front. An
  // incomplete last frame is left in the result.
  while (bytes.size() >= 8 && bytes[0] == '@' && bytes[1] == '@' && bytes.size() >= 8 + le32(bytes, 4)) {
    bytes.erase(0, 8 + le32(bytes, 4));
    ++frames;
  }
  return bytes;
}

// The codec's verdict on a stream: the result of the first cut that does
// not give a unit.
int cut_all(const std::string& bytes) {
  VEK_Device::DeviceMsgAnaly a(4096);
  std::string copy = bytes;
  a.push_msg(&copy[0], static_cast<int>(copy.size()));
  for (;;) {
    char* unit = nullptr;
    int length = 0;
    int command = 0;
    dev_msg_sections sections;
    const int r = a.pop_msgex(unit, length, command, sections);
    // Zero means a unit was cut and the loop goes on. The tests expect two other results:
    // ERR_NEED_MORE for a stream that stops inside a valid unit and ERR_BAD_STREAM for one that
    // cannot be cut.
    if (r != 0) return r;
  }
}

// Asks the device for live video on channel 0 and answers its link
// registration; the device then streams on the returned connection.
WireConnection open_live_link(WireConnection& signalling, WireServer& media) {
  // The request carries the port of `media`, so the device's link arrives at that server and not
  // at the signalling one.
  signalling.write(text_packet(vek::str_format(",1,C508,T001,,240101 120000,%s,1,0,0,0,127.0.0.1,%u,", kSession,
                                               static_cast<unsigned>(media.endpoint().port()))));
  WireConnection m = media.accept(kLimit);
  // On failure the caller gets a default connection and must test valid() before using it.
  if (!m.valid() || m.next_packet("V102", kLimit).empty()) return {};
  // The length of 8 is given because the literal holds zero bytes; without it the string would end
  // after "@@". The head declares a payload of 8, and the eight zero bytes are that payload.
  m.write(std::string("@@\x00\x60\x08\x00\x00\x00", 8) + std::string(8, '\0'));
  return m;
}

TEST(DeviceFault, VanishKeepsTheConnectionOpenAndSilentUntilTheServerCloses) {
  WireServer server;
  sim::FleetConfig f = fault_fleet(server.endpoint(), FaultKind::Vanish, Millis(100));
  // At one heartbeat per 20 ms, the 300 ms of silence checked below would otherwise hold about
  // fifteen of them, so the silence cannot be mere idleness.
  f.device.timings.heartbeat = Millis(20);
  sim::Fleet fleet(f);
  fleet.start();
  WireConnection c = server.accept(kLimit);
  ASSERT_TRUE(c.valid());
  ASSERT_FALSE(c.answer_registration(kLimit).empty());
  ASSERT_FALSE(c.next_packet("V114", kLimit).empty()) << "heartbeats flow until the fault";
  const sim::FaultCounters& k = faults_of(fleet);
  // The strike is awaited before the drain, and the drain comes before the silence check:
  // heartbeats written just before the strike may still be on their way and would look like a
  // device that still talks.
  ASSERT_TRUE(wait_until([&] { return count(k.strikes) == 1; }));
  c.drain(Millis(50));
  // Nothing at all from now on: no byte, no FIN, no RST, whatever the server sends.
  EXPECT_TRUE(c.quiet_for(Millis(300)));
  // The counter is read before the write and compared after it, which shows that the device did
  // not take the packet in, and not just that it gave no reply.
  const std::uint64_t rx = count(fleet.devices()[0]->counters().rx_bytes);
  ASSERT_TRUE(c.write(text_packet(",1,C501,T001,,240101 120000")));
  EXPECT_TRUE(c.quiet_for(Millis(200)));
  EXPECT_EQ(count(fleet.devices()[0]->counters().rx_bytes), rx) << "left unread";
  EXPECT_EQ(count(k.server_closes.count), 0u);

  // The server's close is seen without reading; the device never returns.
  c.close();
  ASSERT_TRUE(wait_until([&] { return count(k.server_closes.count) == 1; }));
  // The two silence checks, 300 and 200 ms, both ran between the strike and the close, so the
  // measured time cannot be below 500 ms.
  EXPECT_GE(count(k.server_closes.min_ns), 500'000'000u) << "counted from the strike";
  EXPECT_LT(count(k.server_closes.max_ns), 10'000'000'000u);
  EXPECT_FALSE(server.accept(Millis(300)).valid());
  const sim::FleetStats s = fleet.snapshot();
  ASSERT_NE(s.fault(FaultKind::Vanish), nullptr);
  EXPECT_EQ(s.fault(FaultKind::Vanish)->devices, 1u);
  EXPECT_EQ(s.fault(FaultKind::Vanish)->struck, 1u);
  EXPECT_EQ(s.fault(FaultKind::Vanish)->serverClosed.count, 1u);
  // The snapshot gives the same measurement in seconds.
  EXPECT_GE(s.fault(FaultKind::Vanish)->serverClosed.minSeconds, 0.5);
}

TEST(DeviceFault, VanishFreezesLiveVideoLinksToo) {
  WireServer server;
  WireServer media;
  sim::Fleet fleet(streaming(fault_fleet(server.endpoint(), FaultKind::Vanish, kAfterStreaming)));
  fleet.start();
  WireConnection c = server.accept(kLimit);
  ASSERT_FALSE(c.answer_registration(kLimit).empty());
  WireConnection m = open_live_link(c, media);
  ASSERT_TRUE(m.valid());
  // Reading a good number of frames first proves that the link was streaming, so the later silence
  // is a change and not a link that never started.
  ASSERT_TRUE(m.read_at_least(10000, kLimit)) << "frames flow until the fault";
  const sim::FaultCounters& k = faults_of(fleet);
  ASSERT_TRUE(wait_until([&] { return count(k.strikes) == 1; }));
  EXPECT_EQ(count(k.media_struck), 1u);
  m.drain(Millis(50));
  c.drain(Millis(1));
  EXPECT_TRUE(m.quiet_for(Millis(300)));
  // One millisecond is enough here: the signalling connection was drained before the 300 ms wait
  // on the media link, so whatever came in during that wait would already be there to read.
  EXPECT_TRUE(c.quiet_for(Millis(1)));
  m.close();
  ASSERT_TRUE(wait_until([&] { return count(k.media_server_closes) == 1; }));
  // Closed media links and closed signalling connections have separate counters, and closing one
  // must not touch the other.
  EXPECT_EQ(count(k.server_closes.count), 0u) << "the signalling connection is still open";
}

// The media faults, each on a live-video request: no link opens; the link
// registers and stays silent; the link registers and the device ends it
// before any frame. The device stays connected throughout.
TEST(DeviceFault, MediaFaultsFailLiveVideoEachTheirWay) {
  const sim::MediaFault kinds[] = {sim::MediaFault::NoLink, sim::MediaFault::NoFrames, sim::MediaFault::CloseEarly};
  for (const sim::MediaFault kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    WireServer server;
    WireServer media;
    sim::FleetConfig f = streaming(quiet_fleet(server.endpoint()));
    // This kind of fault is a media setting and not an entry in the device's fault list, so the
    // test judges it from the wire and the fleet snapshot and uses no fault counters.
    f.device.media.fault = kind;
    sim::Fleet fleet(f);
    fleet.start();
    WireConnection c = server.accept(kLimit);
    ASSERT_FALSE(c.answer_registration(kLimit).empty());
    c.write(text_packet(vek::str_format(",1,C508,T001,,240101 120000,%s,1,0,0,0,127.0.0.1,%u,", kSession,
                                        static_cast<unsigned>(media.endpoint().port()))));
    // With NoLink the accept passes by timing out, so it gets 500 ms; the other two kinds must
    // connect and get the full limit.
    WireConnection m = media.accept(kind == sim::MediaFault::NoLink ? Millis(500) : kLimit);
    if (kind == sim::MediaFault::NoLink) {
      EXPECT_FALSE(m.valid()) << "no link";
      continue;
    }
    ASSERT_TRUE(m.valid());
    ASSERT_FALSE(m.next_packet("V102", kLimit).empty());
    // The registration is answered properly so that the silence or the close that follows comes
    // from the fault and not from a link still waiting for its answer.
    m.write(std::string("@@\x00\x60\x08\x00\x00\x00", 8) + std::string(8, '\0'));
    if (kind == sim::MediaFault::NoFrames) {
      EXPECT_TRUE(m.quiet_for(Millis(300))) << "registered, and silent";
    } else {
      m.read_to_end(kLimit);
      EXPECT_EQ(m.end(), End::Eof) << "closed by the device";
      EXPECT_TRUE(m.take().empty()) << "before any frame";
    }
    EXPECT_EQ(fleet.snapshot().connected, 1u);
  }
}

// Not a fault, but the same live link: with stampSendTime every frame
// carries the wall-clock time of its write. At "max" the nominal stamps
// (first + n x 40 ms) would run seconds ahead of the clock within a few
// hundred frames; send times stay between the request and the read. With
// stampSei each unit also starts with an SEI holding the same time.
TEST(DeviceFault, SendTimeStampsStayWithinTheWallClockAtMaxRate) {
  const auto wall = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (const bool sei : {false, true}) {
    SCOPED_TRACE(sei ? "with the SEI" : "in the head only");
    WireServer server;
    WireServer media;
    sim::FleetConfig f = streaming(quiet_fleet(server.endpoint()));
    f.device.media.frameRate = 0;
    f.device.media.stampSendTime = true;
    f.device.media.stampSei = sei;
    sim::Fleet fleet(f);
    fleet.start();
    WireConnection c = server.accept(kLimit);
    ASSERT_FALSE(c.answer_registration(kLimit).empty());
    const long long before = wall();
    WireConnection m = open_live_link(c, media);
    ASSERT_TRUE(m.valid());
    ASSERT_TRUE(m.read_at_least(300000, kLimit));
    const long long after = wall();
    const std::string bytes = m.take();
    int frames = 0;
    long long last = 0;
    for (std::size_t at = 0; at + 16 <= bytes.size() && at + 8 + le32(bytes, at + 4) <= bytes.size();
         at += 8 + le32(bytes, at + 4), ++frames) {
      const long long stamp = static_cast<long long>(le32(bytes, at + 8)) |
                              static_cast<long long>(le32(bytes, at + 12)) << 32;
      ASSERT_GE(stamp, before) << "frame " << frames;
      ASSERT_LE(stamp, after) << "frame " << frames;
      ASSERT_GE(stamp, last) << "frame " << frames;
      last = stamp;
      if (!sei) continue;
      char digits[17];
      std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(stamp));
      const std::string unit = std::string("\0\0\0\1\x06\x05\x20", 7) + std::string(sim::kSendTimeSei, 16) +
                               digits + "\x80";
      ASSERT_EQ(bytes.compare(at + 16, unit.size(), unit), 0) << "frame " << frames;
    }
    EXPECT_GT(frames, 200);
  }
}

TEST(DeviceFault, ResetMidFrameSendsHalfAHeartbeatThenRstAndComesBack) {
  WireServer server;
  sim::FleetConfig f = fault_fleet(server.endpoint(), FaultKind::ResetMidFrame, Millis(100));
  f.device.timings.heartbeat = Millis(20);
  sim::Fleet fleet(f);
  fleet.start();
  WireConnection c = server.accept(kLimit);
  ASSERT_FALSE(c.answer_registration(kLimit).empty());
  c.read_to_end(kLimit);
  EXPECT_EQ(c.end(), End::Reset);
  // Whole packets, then the first half of a heartbeat.
  const std::string tail = after_packets(c.take());
  // The digits at offset 4 are parsed below, so the eight bytes of the head must be there.
  ASSERT_GE(tail.size(), 8u);
  EXPECT_EQ(tail.compare(0, 4, "$$dc"), 0);
  // The division rounds down: for a heartbeat declaring 40, the packet has 49 bytes and 24 of them
  // arrive.
  EXPECT_EQ(tail.size(), (9 + std::stoul(tail.substr(4, 4))) / 2);
  EXPECT_NE(tail.find(",V114,"), std::string::npos) << tail;

  // It reconnects, registers and stays well.
  WireConnection again = server.accept(kLimit);
  ASSERT_TRUE(again.valid());
  ASSERT_FALSE(again.answer_registration(kLimit).empty());
  const sim::FaultCounters& k = faults_of(fleet);
  ASSERT_TRUE(wait_until([&] { return count(k.registered_again.count) == 1; }));
  // Five heartbeats at 20 ms take about as long as the 100 ms that led to the first strike, so a
  // fault that struck again on the new connection would have time to show.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(again.next_packet("V114", kLimit).empty());
  EXPECT_EQ(again.end(), End::Open);
  EXPECT_EQ(count(k.strikes), 1u);
  EXPECT_EQ(count(k.server_closes.count), 0u);
}

TEST(DeviceFault, ResetMidFrameOnAStreamResetsTheLinkAfterHalfAFrame) {
  WireServer server;
  WireServer media;
  sim::FleetConfig f = streaming(fault_fleet(server.endpoint(), FaultKind::ResetMidFrame, kAfterStreaming));
  f.device.timings.heartbeat = Millis(50);
  sim::Fleet fleet(f);
  fleet.start();
  WireConnection c = server.accept(kLimit);
  ASSERT_FALSE(c.answer_registration(kLimit).empty());
  WireConnection m = open_live_link(c, media);
  ASSERT_TRUE(m.valid());
  m.read_to_end(kLimit);
  EXPECT_EQ(m.end(), End::Reset);
  int frames = 0;
  const std::string tail = after_frames(m.take(), frames);
  EXPECT_GT(frames, 10);
  ASSERT_GE(tail.size(), 8u);
  EXPECT_EQ(tail.compare(0, 2, "@@"), 0);
  // A frame declaring 1008 has 1016 bytes with its head, so 508 of them arrive.
  EXPECT_EQ(tail.size(), (8 + le32(tail, 4)) / 2) << "half of the frame, head included";
  // Signalling goes on: heartbeats, no new connection.
  c.drain(Millis(1));
  EXPECT_FALSE(c.next_packet("V114", kLimit).empty());
  EXPECT_EQ(c.end(), End::Open);
  // A device that had lost its signalling connection as well would come back here.
  EXPECT_FALSE(server.accept(Millis(100)).valid());
  EXPECT_EQ(count(faults_of(fleet).media_struck), 1u);
}

TEST(DeviceFault, StallReadFillsTheServersQueueWhileHeartbeatsKeepComing) {
  WireServer server;
  sim::FleetConfig f = fault_fleet(server.endpoint(), FaultKind::StallRead, Millis(50));
  f.device.timings.heartbeat = Millis(20);
  // The server answers nothing: only the fault keeps the device's own
  // silence watch from dropping the link after the strike.
  f.device.timings.silenceTimeout = Millis(300);
  sim::Fleet fleet(f);
  fleet.start();
  WireConnection c = server.accept(kLimit);
  ASSERT_FALSE(c.answer_registration(kLimit).empty());
  const sim::FaultCounters& k = faults_of(fleet);
  ASSERT_TRUE(wait_until([&] { return count(k.strikes) == 1; }));
  // Read after the strike, so that from here on the count must stand still however much the server
  // sends.
  const std::uint64_t rx = count(fleet.devices()[0]->counters().rx_bytes);

  // Packets a reading device would cut and skip in no time.
  std::string chunk;
  while (chunk.size() < 65536) chunk += text_packet(",1,C777,T001,,240101 120000," + std::string(4000, 'x'));
  // Both kernels' queues fill (while in flight, bytes still leave the
  // server's), then take nothing more.
  const std::size_t limit = std::size_t{256} << 20;
  // The 256 MiB limit only keeps the loop finite if the device does read; the test expects the
  // queues to refuse bytes long before that.
  std::size_t queued = 0;
  // One refused fill proves little, because bytes moving between the two kernels can free room a
  // moment later. The loop ends after three refusals in a row, 20 ms apart, and any accepted byte
  // starts the count again.
  for (int idle = 0; idle < 3 && queued < limit; std::this_thread::sleep_for(Millis(20))) {
    const std::size_t n = c.fill(chunk, limit);
    queued += n;
    idle = n == 0 ? idle + 1 : 0;
  }
  EXPECT_GT(queued, 0u);
  // Reaching the limit would mean that something at the device's end keeps taking bytes.
  EXPECT_LT(queued, limit);
  // Twenty heartbeats at 20 ms span about 400 ms, more than the silence timeout of 300 ms, so the
  // link has outlived the device's own watch.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(c.next_packet("V114", kLimit).empty()) << "heartbeat " << i;
  EXPECT_EQ(c.fill(chunk, limit), 0u) << "still not read";
  EXPECT_EQ(count(fleet.devices()[0]->counters().rx_bytes), rx);
  EXPECT_EQ(c.end(), End::Open);

  c.close();
  ASSERT_TRUE(wait_until([&] { return count(k.server_closes.count) == 1; }));
  EXPECT_FALSE(server.accept(Millis(200)).valid()) << "it stays down";
}

TEST(DeviceFault, SlowWritesOneByteAtATimeAndOutwaitsItsOwnTimeout) {
  WireServer server;
  sim::FleetConfig f = fault_fleet(server.endpoint(), FaultKind::Slow, Millis(0));
  f.device.timings.registerTimeout = Millis(100);
  sim::Fleet fleet(f);
  fleet.start();
  WireConnection c = server.accept(kLimit);
  ASSERT_TRUE(c.valid());
  const auto begin = std::chrono::steady_clock::now();
  // The largest number of bytes gained in one read, kept to tell a trickle from a registration
  // that arrives in one piece.
  std::size_t most = 0;
  while (c.buffered().size() < 6) {
    const std::size_t before = c.buffered().size();
    ASSERT_TRUE(c.read_more(kLimit));
    most = std::max(most, c.buffered().size() - before);
  }
  const auto span = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(c.buffered().compare(0, 4, "$$dc"), 0) << "the registration, begun";
  EXPECT_LT(most, 6u) << "never the whole registration at once";
  // Six bytes have five gaps of 60 ms between them, 300 ms in all. Only 80 percent of that, 240
  // ms, is required, since the clock here starts after the accept and the first byte may already
  // have been sent.
  EXPECT_GE(span, Millis(5 * 60 * 8 / 10)) << "one byte per 60 ms";
  EXPECT_EQ(c.end(), End::Open) << "past its registration timeout";

  c.close();
  WireConnection again = server.accept(kLimit);
  ASSERT_TRUE(again.valid());
  ASSERT_TRUE(again.read_at_least(1, kLimit));
  EXPECT_EQ(again.buffered(), "$") << "slow again";
  const sim::FaultCounters& k = faults_of(fleet);
  // A strike is counted for each of the two connections, as this fault begins anew on connecting.
  EXPECT_EQ(count(k.strikes), 2u);
  EXPECT_EQ(count(k.server_closes.count), 1u);
  EXPECT_GE(count(k.server_closes.min_ns), 250'000'000u) << "counted from connecting, about 300 ms";
}

TEST(DeviceFault, IdleSendsNothingAndReconnectsIdle) {
  WireServer server;
  sim::FleetConfig f = fault_fleet(server.endpoint(), FaultKind::Idle, Millis(-1));
  f.device.timings.registerTimeout = Millis(100);
  sim::Fleet fleet(f);
  fleet.start();
  WireConnection c = server.accept(kLimit);
  ASSERT_TRUE(c.valid());
  ASSERT_TRUE(c.write(text_packet(",1,C501,T001,,240101 120000"))) << "not even answered";
  // Four times the registration timeout of 100 ms, so a device still obeying that timeout would
  // have hung up.
  EXPECT_TRUE(c.quiet_for(Millis(400))) << "past its registration timeout";
  c.close();
  WireConnection again = server.accept(kLimit);
  ASSERT_TRUE(again.valid());
  EXPECT_TRUE(again.quiet_for(Millis(200)));
  const sim::FaultCounters& k = faults_of(fleet);
  EXPECT_EQ(count(k.strikes), 2u);
  EXPECT_EQ(count(k.server_closes.count), 1u);
  EXPECT_GE(count(k.server_closes.min_ns), 350'000'000u) << "the 400 ms it sat connected, less its start";
  // The total covers both connections, so not even a registration was sent.
  EXPECT_EQ(count(fleet.devices()[0]->counters().tx_bytes), 0u);
}

TEST(DeviceFault, GarbageCannotBeCutAndComesAgainAfterTheServerCloses) {
  struct Case {
    const char* name;
    Millis after;
    bool registersFirst;
  };
  // With no delay the garbage is the first thing on the connection; with 150 ms the device has
  // time to register and send heartbeats, and the garbage follows whole packets.
  const Case cases[] = {{"in place of the registration", Millis(0), false},
                        {"after its packets", Millis(150), true}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    WireServer server;
    sim::FleetConfig f = fault_fleet(server.endpoint(), FaultKind::Garbage, t.after);
    f.device.timings.heartbeat = Millis(20);
    sim::Fleet fleet(f);
    fleet.start();
    WireConnection c = server.accept(kLimit);
    ASSERT_TRUE(c.valid());
    if (t.registersFirst) {
      ASSERT_FALSE(c.answer_registration(kLimit).empty());
    }
    std::string stream = c.take();
    while (after_packets(stream).size() < 512 && c.read_more(kLimit)) stream += c.take();
    // The loop stops once 512 bytes of garbage are in. Reading on for 50 ms shows whether more
    // follows, which the exact size check would then catch.
    c.drain(Millis(50));
    stream += c.take();
    const std::string garbage = after_packets(stream);
    EXPECT_EQ(garbage.size(), 512u);
    // Packets start with '$' and media frames with '@', so without either there is no place in the
    // garbage where a unit could begin.
    EXPECT_EQ(garbage.find_first_of("$@"), std::string::npos);
    EXPECT_EQ(stream.size() > garbage.size(), t.registersFirst);
    EXPECT_EQ(cut_all(stream), ERR_BAD_STREAM);
    EXPECT_EQ(c.end(), End::Open) << "waits for the server";

    c.close();
    WireConnection again = server.accept(kLimit);
    ASSERT_TRUE(again.valid());
    ASSERT_TRUE(again.read_at_least(1, kLimit));
    // The delayed case opens its new connection with a registration, which starts with '$'; the
    // other sends garbage again, which cannot.
    EXPECT_EQ(again.buffered()[0] == '$', t.registersFirst);
    const sim::FaultCounters& k = faults_of(fleet);
    EXPECT_EQ(count(k.server_closes.count), 1u);
    // Without a delay the new connection is struck at once, making two. In the delayed case the
    // check follows the first byte of the new connection, before another 150 ms have passed, and
    // finds one.
    EXPECT_EQ(count(k.strikes), t.registersFirst ? 1u : 2u);
  }
}

TEST(DeviceFault, HugeDeclaresTwentyFourMegabytesSendsAFewThenNothing) {
  WireServer server;
  sim::FleetConfig f = fault_fleet(server.endpoint(), FaultKind::Huge, Millis(100));
  f.device.timings.heartbeat = Millis(20);
  sim::Fleet fleet(f);
  fleet.start();
  WireConnection c = server.accept(kLimit);
  ASSERT_FALSE(c.answer_registration(kLimit).empty());
  const sim::FaultCounters& k = faults_of(fleet);
  ASSERT_TRUE(wait_until([&] { return count(k.strikes) == 1; }));
  c.drain(Millis(50));
  // Heartbeats are due every 20 ms, so this silence shows that they stop too. Any sent after the
  // head would count as its payload and corrupt the stream.
  EXPECT_TRUE(c.quiet_for(Millis(300)));
  const std::string stream = c.take();
  const std::string tail = after_packets(stream);
  // after_frames() is not needed here: the text packets are removed and what is left is one
  // unfinished frame, eight bytes of head and sixteen of payload.
  ASSERT_EQ(tail.size(), 24u) << "head and 16 bytes";
  EXPECT_EQ(tail.substr(0, 4), std::string("@@\x12\x60", 4));
  EXPECT_GE(le32(tail, 4), 23'000'000u);
  EXPECT_LE(le32(tail, 4), 24'575'991u);
  // In contrast to garbage, the codec accepts this head and keeps waiting, since the declared
  // length is within what it allows.
  EXPECT_EQ(cut_all(stream), ERR_NEED_MORE) << "a valid head waiting for its payload";

  c.close();
  ASSERT_TRUE(wait_until([&] { return count(k.server_closes.count) == 1; }));
  EXPECT_FALSE(server.accept(Millis(200)).valid());
}

TEST(DeviceFault, StormDropsAndReconnectsEveryStormDeviceAtOnce) {
  CountingServer server;
  const Millis period(600);
  sim::FleetConfig f = quiet_fleet(server.endpoint(), 8);
  f.threads = 2;
  // A back-off would show as a second's delay.
  f.device.timings.backoffMin = Millis(1000);
  f.device.timings.backoffMax = Millis(2000);
  sim::FaultConfig storm;
  storm.kind = FaultKind::Storm;
  storm.share = 0.5;
  storm.after = period;
  f.device.faults = {storm};
  sim::Fleet fleet(f);
  fleet.start();
  // Half of eight devices is four, so twelve strikes are three storms. Waiting for twelve new
  // registrations as well makes sure that the third burst has fully come back before the stop.
  ASSERT_TRUE(wait_until([&] {
    const sim::FleetStats s = fleet.snapshot();
    return s.fault(FaultKind::Storm)->struck >= 12 && s.fault(FaultKind::Storm)->registeredAgain.count >= 12;
  }));
  fleet.stop(Millis(0));

  // The first eight connections, then bursts of the four storm devices, each
  // just after a multiple of the period on the monotonic clock.
  const auto times = server.accept_times();
  ASSERT_GE(times.size(), 8u + 12u);
  std::vector<std::vector<std::chrono::steady_clock::time_point>> bursts;
  // The first eight entries are the fleet's initial connections, so the bursts start at index 8.
  for (std::size_t i = 8; i < times.size(); ++i) {
    // A connection more than 300 ms after the first of the current burst starts a new one. That is
    // half the period of 600 ms, so the stragglers of one storm stay together and the next storm
    // is kept apart.
    if (bursts.empty() || times[i] - bursts.back().front() > Millis(300)) bursts.emplace_back();
    bursts.back().push_back(times[i]);
  }
  // Written as b + 1 < size() because size() - 1 would wrap to a huge number if there were no
  // bursts.
  for (std::size_t b = 0; b + 1 < bursts.size(); ++b) {  // the last may be cut by the stop
    SCOPED_TRACE(b);
    EXPECT_EQ(bursts[b].size(), 4u);
    EXPECT_LT(bursts[b].back() - bursts[b].front(), Millis(200));
    // The server and the fleet share one process and so one steady clock. A burst starting at
    // 12,345,650 ms leaves 50 after division by 600, meaning 50 ms after the common beat.
    EXPECT_LT(bursts[b].front().time_since_epoch() % period, Millis(200));
  }
  // The plan gives the index of a device's fault, or a negative number if it has none. It is
  // computed from the same inputs as the fleet's, so it tells which devices had to reconnect.
  const std::vector<int> plan = sim::Fleet::fault_plan(8, f.device.faults);
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t reconnects = count(fleet.devices()[i]->counters().reconnects);
    if (plan[i] < 0) {
      EXPECT_EQ(reconnects, 0u) << i;
    } else {
      EXPECT_GE(reconnects, 3u) << i;
    }
  }
}

TEST(DeviceFault, SharesPickEvenlySpreadDisjointDevices) {
  struct Case {
    std::size_t devices;
    std::vector<double> shares;
    std::vector<std::size_t> counts;
  };
  // The expected count is the share times the devices: 0.1 of 1000 is 100, while 0.1 of 5 is half
  // a device and gives none. 5000.0 / 6000 has no exact binary value, yet must still give 5000.
  const Case cases[] = {
      {10, {0.1}, {1}},
      {1000, {0.1}, {100}},
      {6000, {5000.0 / 6000}, {5000}},
      {3, {1}, {3}},
      {5, {0.1}, {0}},
      {8, {0.25, 0.25}, {2, 2}},
      {10, {0.5, 0.3, 0.2}, {5, 3, 2}},
      {10, {0.7, 0.7}, {7, 3}},  // beyond the fleet: the later fault is cut short
      {7, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.devices << " devices, " << c.shares.size() << " faults");
    std::vector<sim::FaultConfig> faults(c.shares.size());
    // Only the shares are set, as they are what the plan is checked against here.
    for (std::size_t k = 0; k < faults.size(); ++k) faults[k].share = c.shares[k];
    const std::vector<int> plan = sim::Fleet::fault_plan(c.devices, faults);
    ASSERT_EQ(plan.size(), c.devices);
    std::vector<std::size_t> got(faults.size(), 0);
    std::vector<std::size_t> faulty;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i] < 0) continue;
      // Checked before the value is used as an index, and fatal, because a wrong one would write
      // outside `got`.
      ASSERT_LT(static_cast<std::size_t>(plan[i]), faults.size());
      ++got[static_cast<std::size_t>(plan[i])];
      faulty.push_back(i);
    }
    EXPECT_EQ(got, c.counts);
    // Evenly apart: every gap between faulty devices is one of two neighbours.
    std::set<std::size_t> gaps;
    // Gaps of 3 and 4 would pass; gaps of 3 and 5 would fail.
    for (std::size_t i = 1; i < faulty.size(); ++i) gaps.insert(faulty[i] - faulty[i - 1]);
    // With fewer than two faulty devices there are no gaps, and dereferencing the ends of an empty
    // set is undefined.
    if (!gaps.empty()) {
      EXPECT_LE(*gaps.rbegin() - *gaps.begin(), 1u);
    }
  }
}

TEST(DeviceFault, GoodDevicesAreCountedApartFromFaultyOnes) {
  CountingServer server;
  sim::FleetConfig f = quiet_fleet(server.endpoint(), 20);
  f.device.timings.heartbeat = Millis(50);
  f.device.timings.alarmInterval = Millis(10);
  sim::FaultConfig vanish;
  vanish.kind = FaultKind::Vanish;
  vanish.share = 0.25;
  vanish.after = Millis(50);
  sim::FaultConfig idle;
  idle.kind = FaultKind::Idle;
  idle.share = 0.25;
  f.device.faults = {vanish, idle};
  sim::Fleet fleet(f);
  fleet.start();
  // Both faults must have struck all their devices, five each out of twenty, and the good ones
  // must have a fair number of alarms answered before the stop, or the comparisons below would say
  // little.
  ASSERT_TRUE(wait_until([&] {
    const sim::FleetStats s = fleet.snapshot();
    return s.fault(FaultKind::Vanish)->struck == 5 && s.fault(FaultKind::Idle)->struck == 5 &&
           fleet.good_snapshot().alarmsAcked >= 100;
  }));
  // Vanished devices have nothing to drain: the stop does not wait for them.
  const auto before = std::chrono::steady_clock::now();
  fleet.stop(Millis(3000));
  // The stop is allowed 3000 ms to drain. Waiting for answers that vanished devices cannot receive
  // would use it up, so finishing in under 2000 ms shows that they are left out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, Millis(2000));

  const sim::FleetStats all = fleet.snapshot();
  const sim::FleetStats good = fleet.good_snapshot();
  EXPECT_EQ(all.devices, 20u);
  EXPECT_EQ(all.everRegistered, 15u) << "idle devices never register";
  // A negative time stands for "not all registered", which holds for the whole fleet because of
  // the idle devices but not for the good ones.
  EXPECT_LT(all.allRegisteredSeconds, 0);
  EXPECT_EQ(good.devices, 10u);
  EXPECT_EQ(good.everRegistered, 10u);
  EXPECT_GE(good.allRegisteredSeconds, 0);
  // Equal only because the stop drains: alarms still on their way when it began get their answers
  // before the count is taken.
  EXPECT_EQ(good.alarmsSent, good.alarmsAcked);
  EXPECT_TRUE(good.faults.empty());
  EXPECT_EQ(all.fault(FaultKind::Vanish)->devices, 5u);
  EXPECT_EQ(all.fault(FaultKind::Idle)->devices, 5u);
  // A kind that no device was given has no entry, so the pointer must be tested unless the fleet
  // is known to have that fault.
  EXPECT_EQ(all.fault(FaultKind::Storm), nullptr);
  const std::vector<int> plan = sim::Fleet::fault_plan(20, f.device.faults);
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_EQ(fleet.devices()[i]->fault_counters() != nullptr, plan[i] >= 0) << i;

  const nlohmann::json j = nlohmann::json::parse(all.to_json());
  EXPECT_EQ(j["faults"]["vanish"]["devices"], 5);
  EXPECT_EQ(j["faults"]["vanish"]["struck"], 5);
  EXPECT_EQ(j["faults"]["idle"]["server_closed"], 0);
  // The server closed no idle connection before the stop, so there is no time to report, and the
  // JSON says null where a zero could be taken for a measurement.
  EXPECT_TRUE(j["faults"]["idle"]["close_after_s"].is_null());
  const nlohmann::json g = nlohmann::json::parse(good.brief_json());
  EXPECT_EQ(g["devices"], 10);
  EXPECT_EQ(g["alarms_unacked"], 0);
  // With no faults to report, the key is left out altogether and not written as an empty object.
  EXPECT_EQ(nlohmann::json::parse(good.to_json()).count("faults"), 0u);
}

}  // namespace
}  // namespace simtest
}  // namespace vek
