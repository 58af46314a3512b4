// How a simulated device keeps its link: heartbeats both ways, the
// acknowledgements it counts, reconnecting with back-off after drops,
// refusals, silence and unanswered registrations, surviving malformed
// server input, and a fleet spread over source addresses.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include "SimTestSupport.h"
#include "codec/str_format.h"

namespace vek {
namespace simtest {
namespace {

using State = sim::Device::State;

// The four digits count the body alone, leaving out the "$$dc" head before it and the '#' after
// it: packet(",1") gives "$$dc0002,1#". Bodies start with a comma, so the head is section 0 and
// the command lands in section 2. The body passes through %s, so it has to be text without zero
// bytes.
std::string packet(const std::string& body) {
  return vek::str_format("$$dc%04d%s#", static_cast<int>(body.size()), body.c_str());
}

// The tests that look packets up through received() run their server with record set; those that
// only read counters can leave it at its default.
CountingServerOptions recording() {
  CountingServerOptions o;
  o.record = true;
  return o;
}

// A port nothing listens on (bound, then released).
unsigned short free_port() {
  // Port 0 lets the system pick an unused port. Its number is read while the acceptor is still
  // open; returning closes the acceptor, so connections to that port are then refused until a test
  // binds it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

TEST(DeviceLink, HeartbeatAnswersAreCountedAndServerHeartbeatsAnswered) {
  // The server comes before the fleet because its endpoint goes into the configuration, and it is
  // destroyed after the fleet for the same reason of order.
  CountingServer server(recording());
  sim::Fleet fleet(quiet_fleet(server.endpoint()));
  fleet.start();
  const sim::DeviceCounters& k = fleet.devices()[0]->counters();
  // The V114 sent at registration is answered with C501: no V100 for that.
  ASSERT_TRUE(wait_until([&] { return count(k.heartbeat_answers) == 1; }));
  // Checked only after the C501 has been counted, so the device has had its chance to mistake the
  // answer for a question and send a V100.
  EXPECT_EQ(count(k.answers_sent), 0u);
  // A C501 nothing asked for is the server checking: answered with V100
  // naming it in section 25.
  server.send_to("T001", packet(",7,C501,T001,,240101 120000"));
  ASSERT_TRUE(wait_until([&] { return server.received(100).size() == 1; }));
  EXPECT_EQ(count(k.server_heartbeats), 1u);
  const Received answer = server.received(100)[0];
  // Sections count from 0, so 27 of them make 26 the last index and section 25 the last but one.
  EXPECT_EQ(answer.sections.size(), 27u);
  EXPECT_EQ(answer.sections[2], "V100");
  EXPECT_EQ(answer.sections[3], "T001");
  EXPECT_EQ(answer.sections[25], "C501");
}

TEST(DeviceLink, QuietServerGetsAHeartRequestThenSilenceDropsTheLink) {
  CountingServerOptions o = recording();
  // With V114 left unanswered the line falls quiet after the registration, which is what brings on
  // the V109. A V109 is still answered under this option.
  o.answerHeartbeats = false;
  CountingServer server(o);
  sim::FleetConfig f = quiet_fleet(server.endpoint());
  f.device.timings.heartRequestAfter = Millis(80);
  sim::Fleet fleet(f);
  fleet.start();
  const sim::DeviceCounters& k = fleet.devices()[0]->counters();
  // V109 after 80 ms without a byte; the server answers it with C501.
  ASSERT_TRUE(wait_until([&] { return count(k.heart_requests) >= 1 && count(k.heartbeat_answers) >= 1; }));
  // at(0) throws if nothing was recorded, where [0] would read past the end. The six sections are
  // the head, a number, the command, the id, an empty one and the time: a V109 carries no fields
  // of its own.
  const Received req = server.received(109).at(0);
  EXPECT_EQ(req.sections.size(), 6u);
  EXPECT_EQ(req.sections[3], "T001");
  fleet.stop(Millis(0));

  // A server that answers nothing after the registration is given up on.
  CountingServer mute(o);
  f.device.server = mute.endpoint();
  // This server would answer a V109 with C501, and one every 80 ms would break the silence before
  // 150 ms had passed. Zero keeps the request out of this run.
  f.device.timings.heartRequestAfter = Millis(0);
  f.device.timings.silenceTimeout = Millis(150);
  sim::Fleet silent(f);
  silent.start();
  const sim::DeviceCounters& m = silent.devices()[0]->counters();
  // The second registration shows that the device came back after giving up. The bounds are lower
  // ones because the cycle of silence and reconnecting repeats for as long as the fleet runs.
  ASSERT_TRUE(wait_until([&] { return count(m.silence_timeouts) >= 1 && count(m.registrations) >= 2; }));
  EXPECT_GE(count(m.reconnects), 1u);
}

TEST(DeviceLink, DroppedConnectionIsReconnectedAndRegisteredAgain) {
  CountingServer server(recording());
  sim::FleetConfig f = quiet_fleet(server.endpoint());
  // An alarm every 5 ms keeps traffic on the link, so a drop can catch alarms still waiting for
  // their acknowledgement.
  f.device.timings.alarmInterval = Millis(5);
  sim::Fleet fleet(f);
  fleet.start();
  const std::shared_ptr<sim::Device>& d = fleet.devices()[0];
  ASSERT_TRUE(wait_until([&] { return all_registered(fleet) && count(d->counters().alarms_acked) >= 3; }));
  // The exact registration count makes each round wait for its own recovery: after drop 1 it must
  // be 2. Waiting for all_registered alone could succeed before the device had noticed the drop,
  // and the next close would then come too early.
  for (int drop = 1; drop <= 3; ++drop) {
    server.close_connections("T001");
    ASSERT_TRUE(wait_until([&] { return count(d->counters().registrations) == 1u + drop && all_registered(fleet); }))
        << "drop " << drop;
  }
  const sim::DeviceCounters& k = d->counters();
  EXPECT_EQ(count(k.disconnects), 3u);
  // Three drops give three reconnects, while connects also counts the first connection and so
  // reaches four, as does the server's own count.
  EXPECT_EQ(count(k.reconnects), 3u);
  EXPECT_EQ(count(k.connects), 4u);
  EXPECT_EQ(server.stats().accepted, 4u);
  // Every alarm is either acknowledged or lost with its connection.
  fleet.stop(Millis(500));
  EXPECT_EQ(count(k.alarms_sent), count(k.alarms_acked) + count(k.alarms_lost));
}

TEST(DeviceLink, RefusedConnectionsBackOffUntilTheServerAppears) {
  const unsigned short port = free_port();
  // Nothing listens on this port yet. The server is started on it further down, once enough
  // attempts have been refused.
  sim::FleetConfig f = quiet_fleet({boost::asio::ip::address_v4::loopback(), port});
  f.device.timings.backoffMin = Millis(20);
  f.device.timings.backoffMax = Millis(400);
  // The trace callback runs while the test thread reads the two vectors, so both sides take the
  // lock. All three objects are captured by reference and declared before the fleet, so they
  // outlive it.
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> failures;
  std::vector<long long> delays;
  f.device.trace = [&](const std::string&, const std::string& what) {
    std::lock_guard<std::mutex> lk(lock);
    // Both prefixes are eight characters long, and stoll reads the delay in milliseconds from what
    // follows "backoff:". Other trace lines are ignored.
    if (what.compare(0, 8, "connect:") == 0) failures.push_back(std::chrono::steady_clock::now());
    if (what.compare(0, 8, "backoff:") == 0) delays.push_back(std::stoll(what.substr(8)));
  };
  sim::Fleet fleet(f);
  fleet.start();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lk(lock);
    return failures.size() >= 5 && delays.size() >= 5;
  }));
  {
    // Delays double (less up to 20 %): 20, 40, 80, 160, 320 ms; the
    // attempts keep at least those gaps however loaded the machine is.
    std::lock_guard<std::mutex> lk(lock);
    // The factor 1.3 leaves room for the reduction: after a full 40 ms the next delay is at least
    // 80 less 20 %, or 64 ms, well over 52. Five delays end at 320 ms, below the 400 ms limit;
    // further ones would stop growing and fail this comparison.
    for (std::size_t i = 1; i < 5; ++i) {
      EXPECT_GT(delays[i], delays[i - 1] * 13 / 10) << "attempt " << i;
      // Failure i can come no sooner than the delay set after failure i - 1. Only the lower bound
      // is checked, since a busy machine may add any amount.
      EXPECT_GE(failures[i] - failures[i - 1], std::chrono::milliseconds(delays[i - 1]))
          << "attempt " << i;
    }
  }
  CountingServerOptions o;
  // The same port the device has been trying, so its next attempt finds a listener without any
  // change to the fleet.
  o.port = port;
  CountingServer server(o);
  ASSERT_TRUE(wait_until([&] { return all_registered(fleet); }));
  const sim::DeviceCounters& k = fleet.devices()[0]->counters();
  EXPECT_GE(count(k.connect_failures), 5u);
  EXPECT_EQ(count(k.connects), 1u);
  EXPECT_EQ(count(k.reconnects), 0u) << "the first connection is not a reconnect";
}

TEST(DeviceLink, UnansweredRegistrationTimesOutAndRetries) {
  CountingServerOptions o;
  o.answerRegistration = false;
  CountingServer server(o);
  sim::FleetConfig f = quiet_fleet(server.endpoint());
  f.device.timings.registerTimeout = Millis(60);
  sim::Fleet fleet(f);
  fleet.start();
  const sim::DeviceCounters& k = fleet.devices()[0]->counters();
  // Two timeouts prove that the device tries again after the first.
  ASSERT_TRUE(wait_until([&] { return count(k.register_timeouts) >= 2; }));
  // This has to be read before answers are switched on, because heartbeats begin once the device
  // is registered.
  EXPECT_EQ(server.stats().heartbeats, 0u) << "nothing but V101 before the answer";
  // Changed on the running server, so that a later attempt of the same device succeeds.
  server.set_answer_registration(true);
  ASSERT_TRUE(wait_until([&] { return all_registered(fleet); }));
}

// Bytes a server might send; none may crash the device. A unit it cannot
// use is counted by what was wrong with it; a stream it cannot cut ends the
// connection, after which the device registers anew.
TEST(DeviceLink, MalformedServerInputIsCountedOrDropsTheLinkButNeverCrashes) {
  // Each effect stands for one counter, or for a sum of two, and effect_count below makes the
  // link. Drop is the only one that also costs the connection.
  enum class Effect { Drop, Unhandled, Malformed, Unmatched, Heartbeat };
  struct Case {
    const char* name;
    std::string bytes;
    Effect effect;
  };
  std::string binaryLength = "$$dc";
  // The explicit size 4 keeps the zero bytes, which would otherwise end the string. The text
  // appended next is exactly 16 bytes long, matching the little-endian 16 stated here.
  binaryLength += std::string("\x10\x00\x00\x00", 4);  // binary length form: 16 + 8 bytes
  binaryLength += ",1,C100,T001,,x#";
  // Cases with zero bytes state their size for the same reason. In the last case the stated length
  // is 4294967288; with the 8 head bytes added it would wrap to 0 in 32 bits, so the sum must not
  // be trusted to show that it is too long.
  const Case cases[] = {
      {"garbage", "hello, this is not a packet at all", Effect::Drop},
      {"C100 of four sections", packet(",1,C100,T001"), Effect::Unhandled},
      {"C100 without the answered command", packet(",1,C100,T001,,240101 120000"), Effect::Malformed},
      {"C100 for an unknown alarm", packet(",1,C100,T001,,240101 120000,V211,240101 120000,0,999999"),
       Effect::Unmatched},
      {"C100 naming no alarm", packet(",1,C100,T001,,240101 120000,V999,t,0,1"), Effect::Malformed},
      {"C100 with a non-numeric reference", packet(",1,C100,T001,,t,V201,t,0,1a"), Effect::Unmatched},
      {"C100 without a reference", packet(",1,C100,T001,,t,V201,t,0"), Effect::Unmatched},
      {"unknown command", packet(",1,C777,T001,,240101 120000,1,2,3"), Effect::Unhandled},
      {"letterless command", packet(",1,X501,T001,,t"), Effect::Unhandled},
      {"too few sections", packet(",1"), Effect::Unhandled},
      {"empty body", packet(""), Effect::Unhandled},
      {"media frame", std::string("@@\x00\x60\x04\x00\x00\x00" "abcd", 12), Effect::Unhandled},
      {"media frame typed like C501", std::string("@@\xf5\x01\x00\x00\x00\x00", 8), Effect::Malformed},
      {"packet behind @@", "@@" + packet(",1,C501,T001,,t"), Effect::Heartbeat},
      {"binary length form", binaryLength, Effect::Malformed},
      {"binary length of the head alone", std::string("$$dc\x00\x00\x00\x00", 8) + packet(",1,C501,T001,,t"),
       Effect::Unhandled},
      {"oversized media frame", std::string("@@\x12\x60\xff\xff\xff\x7f", 8), Effect::Drop},
      {"text unit longer than allowed", "$$dc9999" + std::string(9999, 'a') + "#" + std::string(40000, 'b'),
       Effect::Drop},
      {"binary length past the text limit", std::string("$$dc\xf8\xff\xff\xff", 8) + "x", Effect::Drop},
  };
  CountingServer server(recording());
  sim::FleetConfig f = quiet_fleet(server.endpoint());
  sim::Fleet fleet(f);
  fleet.start();
  const std::shared_ptr<sim::Device>& d = fleet.devices()[0];
  const sim::DeviceCounters& k = d->counters();
  // A C501 counts as an answer or as a question depending on whether the device was waiting for
  // one, so the Heartbeat effect accepts either counter.
  auto effect_count = [&](Effect e) -> std::uint64_t {
    switch (e) {
      case Effect::Drop: return count(k.bad_streams);
      case Effect::Unhandled: return count(k.rx_unhandled);
      case Effect::Malformed: return count(k.rx_malformed);
      case Effect::Unmatched: return count(k.acks_unmatched);
      case Effect::Heartbeat: return count(k.server_heartbeats) + count(k.heartbeat_answers);
    }
    return 0;
  };
  // One device goes through all the cases in turn, so every check compares with values taken just
  // before the bytes are sent, not with absolute totals.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wait_until([&] { return all_registered(fleet); }));
    const std::uint64_t regs = count(k.registrations);
    const std::uint64_t before = effect_count(c.effect);
    const std::uint64_t bad = count(k.bad_streams);
    server.send_to("T001", c.bytes);
    ASSERT_TRUE(wait_until([&] { return effect_count(c.effect) == before + 1; }));
    if (c.effect == Effect::Drop) {
      // The counter of bad streams rises before the device is back, so the case also waits for a
      // new registration before the next one begins.
      ASSERT_TRUE(wait_until([&] { return count(k.registrations) > regs && all_registered(fleet); }));
    } else {
      // The unit was counted and skipped: the same registration still stands and the stream was
      // not given up.
      EXPECT_EQ(count(k.registrations), regs);
      EXPECT_EQ(count(k.bad_streams), bad);
    }
  }

  // Random bytes, often around real heads, in random pieces.
  std::mt19937 rng(11);
  // The last two heads promise more than they hold: 14 of 30 body bytes, and 5 of 6. Whatever
  // comes next, even from a later round, is drawn into their body.
  const std::string heads[] = {"$$dc", "@@", "88dc", "$$dc0030,1,C100,T001,,", "$$dc0006,1,C5"};
  for (int round = 0; round < 150; ++round) {
    std::string bytes;
    const int parts = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int p = 0; p < parts; ++p) {
      if (rng() % 2) bytes += heads[rng() % 5];
      const int n = std::uniform_int_distribution<int>(0, 40)(rng);
      for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng() % 256));
    }
    server.send_to("T001", bytes);
    // Most rounds do not wait, so pieces can follow each other closely or meet a device that is
    // reconnecting. No counter is checked, as the effect of random bytes is not known beforehand;
    // the device only has to return.
    if (round % 10 == 0) {
      ASSERT_TRUE(wait_until([&] { return all_registered(fleet); })) << "round " << round;
    }
  }
  ASSERT_TRUE(wait_until([&] { return all_registered(fleet); }));
}

TEST(DeviceLink, FleetSpreadsOverSourceAddressesAndDrainsAcknowledgementsOnStop) {
  CountingServerOptions o;
  o.threads = 2;
  o.record = true;
  CountingServer server(o);
  sim::FleetConfig f = quiet_fleet(server.endpoint(), 12);
  f.threads = 3;
  f.connectRate = 400;
  f.device.timings.alarmInterval = Millis(20);
  // Twelve devices over two loopback addresses should come to six on each, which the peers seen by
  // the server confirm below.
  f.sources = {boost::asio::ip::make_address("127.0.0.2"), boost::asio::ip::make_address("127.0.0.3")};
  sim::Fleet fleet(f);
  fleet.start();
  ASSERT_TRUE(wait_until([&] { return all_registered(fleet) && fleet.snapshot().alarmsAcked >= 50; }));
  fleet.stop(Millis(1000));
  // Taken after stop has returned, so that the sent and acknowledged totals are no longer moving
  // when they are compared.
  const sim::FleetStats s = fleet.snapshot();
  EXPECT_EQ(s.devices, 12u);
  EXPECT_EQ(s.everRegistered, 12u);
  EXPECT_GE(s.allRegisteredSeconds, 0.0);
  // 400 per second: the twelfth starts about 28 ms after the first.
  EXPECT_GE(s.allRegisteredSeconds, 0.02);
  EXPECT_EQ(s.alarmsSent, s.alarmsAcked) << "stop waits for the pending acknowledgements";
  EXPECT_EQ(s.alarmsLost, 0u);
  // The server's own count agrees with the fleet's, so no alarm was missed on the way or counted
  // twice.
  EXPECT_EQ(server.stats().alarms, s.alarmsSent);
  std::map<std::string, int> perSource;
  for (const std::string& peer : server.peers()) ++perSource[peer];
  EXPECT_EQ(perSource["127.0.0.2"], 6);
  EXPECT_EQ(perSource["127.0.0.3"], 6);
  // The ids are distinct and registered once each.
  std::set<std::string> ids;
  for (const Received& r : server.received(101)) ids.insert(r.sections[3]);
  EXPECT_EQ(ids.size(), 12u);

  const auto loop = boost::asio::ip::make_address("127.0.0.1");
  EXPECT_TRUE(sim::Fleet::auto_sources(loop, 999).empty());
  EXPECT_EQ(sim::Fleet::auto_sources(loop, 10000).size(), 5u);
  EXPECT_EQ(sim::Fleet::auto_sources(loop, 10000)[0].to_string(), "127.0.0.2");
  EXPECT_TRUE(sim::Fleet::auto_sources(boost::asio::ip::make_address("10.0.0.1"), 10000).empty());
  // The arguments are the prefix, the first number, how many ids to make and the width the number
  // is padded to with zeros.
  EXPECT_EQ(sim::Fleet::make_ids("SIM", 7, 2, 4), (std::vector<std::string>{"SIM0007", "SIM0008"}));
}

}  // namespace
}  // namespace simtest
}  // namespace vek
