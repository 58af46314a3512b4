// Hostile and broken peers beside a fleet of good devices, in one process
// with the library, over loopback, with the clock seam: peers that connect
// and never register (idle, or one byte every few seconds), heads that
// declare 24 MB and send a few bytes, readers that stall while the server
// sends, garbage, and a fleet that drops and reconnects all at once. The
// misbehaving peers are devlink-sim's devices with a fault (FaultConfig.h).
// CI runs small fleets; VEK_SOAK=full gives the fleets they are meant for.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Fleet.h"
#include "api/control.h"
#include "descriptors.h"
#include "devlink/vek_errors.h"
#include "dispatch/NetManager.h"
#include "free_port.h"
#include "host_events.h"
#include "json_check.h"
#include "net/conn_ref.h"
#include "net/connObj.h"
#include "net/timing.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"
#include "soak_support.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using boost::posix_time::milliseconds;
using vek::sim::FaultConfig;
using vek::sim::FaultKind;
using vek::sim::Fleet;
using vek::sim::FleetConfig;
using vek::testsupport::dispatcher;
using vek::testsupport::HostEvents;
using vek::testsupport::registry;
using vek::testsupport::soak;
using vek::testsupport::status_kb;
using vek::testsupport::server_descriptors;
using vek::testsupport::wait_until;
namespace seam = vek::timing::testing;

std::uint64_t closed_by_server(const Fleet& f, FaultKind kind) {
  const vek::sim::FleetStats s = f.snapshot();
  const vek::sim::FaultStats* fs = s.fault(kind);
  return fs != nullptr ? fs->serverClosed.count : 0;
}
std::uint64_t struck(const Fleet& f, FaultKind kind) {
  const vek::sim::FleetStats s = f.snapshot();
  const vek::sim::FaultStats* fs = s.fault(kind);
  return fs != nullptr ? fs->struck : 0;
}

// The library on a free port with the liveness pass every 100 ms, and a
// fleet of good devices that raise alarms (each answered with a C100).
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    seam::reset();
    seam::set_liveness_periods(1);
    HostEvents::instance().clear();
    int result = 0;
    port = vek::testsupport::init_on_free_port(vek::testsupport::work_param(0), &result);
    ASSERT_EQ(result, 0);
    FleetConfig f = config("GOOD", soak(200, 1000));
    f.device.timings.alarmInterval = vek::sim::Millis(2000);
    good.reset(new Fleet(f));
    good->start();
    ASSERT_TRUE(wait_until([&] { return good->snapshot().registered == f.ids.size(); }, 60s))
        << good->snapshot().registered << " of " << f.ids.size() << " good devices registered";
  }
  void TearDown() override {
    if (hostile) hostile->stop(vek::sim::Millis(0));
    if (good) good->stop(vek::sim::Millis(0));
    VEK_NetDevice_Uninit();
    for (const auto& e : HostEvents::instance().events())
      EXPECT_TRUE(vek::testsupport::is_valid_json(e.text)) << e.text;
    HostEvents::instance().clear();
    seam::reset();
  }

  FleetConfig config(const std::string& prefix, int devices) {
    FleetConfig f;
    f.device.server = {boost::asio::ip::address_v4::loopback(), port};
    // Heartbeats every 200 ms: steps of the clock (advance_in_steps) never
    // leave a device that sends silent for long in the server's eyes.
    f.device.timings.heartbeat = vek::sim::Millis(200);
    f.device.timings.alarmInterval = vek::sim::Millis(0);
    f.ids = Fleet::make_ids(prefix, 1, devices, 5);
    f.threads = 2;
    f.connectRate = 0;
    f.sources = Fleet::auto_sources(f.device.server.address(), devices);
    return f;
  }
  void start_hostile(const std::string& prefix, int devices, std::vector<FaultConfig> faults) {
    FleetConfig f = config(prefix, devices);
    f.device.faults = std::move(faults);
    hostile.reset(new Fleet(f));
    hostile->start();
  }
  // Moves the clock on by `total` in steps of 15 s, giving the devices that
  // send a few heartbeats of real time after each.
  static void advance_in_steps(boost::posix_time::time_duration total) {
    const boost::posix_time::time_duration step = boost::posix_time::seconds(15);
    for (; total > step; total -= step) {
      seam::advance(step);
      std::this_thread::sleep_for(600ms);
    }
    seam::advance(total);
    std::this_thread::sleep_for(600ms);
  }
  // Moves the clock on in the same steps until `target` of it has passed
  // since `from`, counting the real time that passes too, so a slow run
  // (sanitizers, a loaded machine) does not overshoot a window.
  static void advance_to(std::chrono::steady_clock::time_point from, std::chrono::milliseconds target) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    milliseconds advanced{0};
    for (;;) {
      const auto passed = duration_cast<milliseconds>(std::chrono::steady_clock::now() - from) + advanced;
      const milliseconds step = std::min<milliseconds>(15s, target - passed - 1s);  // 1 s for the sleep
      if (step <= 0ms) return;
      seam::advance(boost::posix_time::milliseconds(step.count()));
      advanced += step;
      std::this_thread::sleep_for(600ms);
    }
  }
  static FaultConfig fault(FaultKind kind, double share, int afterMs = -1) {
    FaultConfig c;
    c.kind = kind;
    c.share = share;
    c.after = vek::sim::Millis(afterMs);
    return c;
  }

  // The good devices were never dropped and every alarm they raised was
  // answered (after a drain for those still on their way).
  void expect_good_devices_unharmed() {
    good->stop(vek::sim::Millis(5000));
    const vek::sim::FleetStats g = good->good_snapshot();
    EXPECT_EQ(g.disconnects, 0u);
    EXPECT_EQ(g.registrations, g.devices);
    EXPECT_GT(g.alarmsSent, 0u);
    EXPECT_EQ(g.alarmsAcked, g.alarmsSent) << g.alarmsLost << " lost";
  }

  unsigned short port = 0;
  std::unique_ptr<Fleet> good;
  std::unique_ptr<Fleet> hostile;
};

TEST_F(Hostile, IdleAndSlowPeersAreClosedThirtyToThirtyFourSecondsAfterConnecting) {
  const int peers = soak(1000, 5000);
  const std::size_t goodCount = good->devices().size();
  using Clock = std::chrono::steady_clock;
  // The clock counts the real time that passes too: the steps below are
  // measured from before the first connect and from after the last.
  const Clock::time_point firstConnect = Clock::now();
  start_hostile("IDLE", peers, {fault(FaultKind::Idle, 0.5), fault(FaultKind::Slow, 0.5)});
  ASSERT_TRUE(wait_until([&] { return registry()->GetConnCount() == goodCount + peers; }, 60s))
      << registry()->GetConnCount() - goodCount << " of " << peers << " peers connected";
  const Clock::time_point lastConnect = Clock::now();
  auto since = [](Clock::time_point t) {
    return milliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  };

  // The first to connect is 28 s old (clock) at the end of this step: the
  // clock keeps running, so a loaded machine has 2 s before the 30 s.
  const auto firstStep = milliseconds(28000) - since(firstConnect);
  ASSERT_GT(firstStep.total_milliseconds(), 0) << "too slow to connect them";
  seam::advance(firstStep);
  std::this_thread::sleep_for(400ms);  // several liveness passes
  EXPECT_EQ(closed_by_server(*hostile, FaultKind::Idle) + closed_by_server(*hostile, FaultKind::Slow), 0u);
  // The last to connect is 34 s old (clock).
  seam::advance(milliseconds(34000) - firstStep - since(lastConnect));
  EXPECT_TRUE(wait_until([&] {
    return closed_by_server(*hostile, FaultKind::Idle) + closed_by_server(*hostile, FaultKind::Slow) >=
           static_cast<std::uint64_t>(peers);
  }, 30s)) << closed_by_server(*hostile, FaultKind::Idle) << " idle and "
           << closed_by_server(*hostile, FaultKind::Slow) << " slow of " << peers << " closed";
  hostile->stop(vek::sim::Millis(0));
  EXPECT_TRUE(wait_until([&] { return registry()->GetConnCount() == goodCount; }, 30s));
  EXPECT_TRUE(wait_until([&] { return server_descriptors(port) == static_cast<int>(goodCount); }, 30s));
  EXPECT_EQ(HostEvents::instance().count(VEK_EVENT_OFFLINE), 0);  // none of them named a device
  expect_good_devices_unharmed();
}

// A head that declares a 24 MB unit and sends 16 bytes of it costs the
// server those bytes, not a buffer for the declared size.
TEST_F(Hostile, HugeHeadsCostTheBytesSentNotTheSizeDeclared) {
  const int peers = soak(200, 1000);
  start_hostile("HUGE", peers, {fault(FaultKind::Huge, 1.0, 1000)});
  ASSERT_TRUE(wait_until([&] { return hostile->snapshot().registered == static_cast<std::uint64_t>(peers); }, 60s));
  const long rssBefore = status_kb("VmRSS:");
  const long vmBefore = status_kb("VmSize:");
  ASSERT_TRUE(wait_until([&] { return struck(*hostile, FaultKind::Huge) == static_cast<std::uint64_t>(peers); }, 30s));
  std::this_thread::sleep_for(300ms);  // the server has read the heads
  const long rssGrowth = status_kb("VmRSS:") - rssBefore;
  const long vmGrowth = status_kb("VmSize:") - vmBefore;
  std::printf("%d huge heads: resident +%ld kB, virtual +%ld kB\n", peers, rssGrowth, vmGrowth);
#ifndef VEK_SANITIZED
  // 24 bytes each, plus a few pages each for the buffers that take them
  // (the sanitizers' shadow memory and red zones add more).
  EXPECT_LE(rssGrowth, peers * 16L);
#endif
  EXPECT_LE(vmGrowth, peers * 1024L);  // declared: 23,438 kB each

  // Silent from then on: offline once 60 s have passed (clock), each once.
  advance_in_steps(boost::posix_time::seconds(61));
  EXPECT_TRUE(wait_until([&] { return closed_by_server(*hostile, FaultKind::Huge) == static_cast<std::uint64_t>(peers); }, 30s));
  EXPECT_TRUE(wait_until([&] { return HostEvents::instance().count(VEK_EVENT_OFFLINE) == peers; }, 30s));
  EXPECT_EQ(HostEvents::instance().count(VEK_EVENT_OFFLINE), peers);
  expect_good_devices_unharmed();
}

// Readers that stall while the server sends: the server queues at most the
// pending limit for each and refuses the rest; a reader whose queue has
// made no progress for 60 s is closed and goes offline like any close, once,
// at 60 to 62 s of the clock, and its queue's memory goes with it. The good
// devices miss nothing meanwhile.
TEST_F(Hostile, StalledReadersAreClosedAfterSixtySecondsAndTheirQueuesGo) {
  const int peers = soak(50, 200);
  // Every stalled device's last message and last written byte come after this.
  const auto started = std::chrono::steady_clock::now();
  start_hostile("STALL", peers, {fault(FaultKind::StallRead, 1.0, 500)});
  ASSERT_TRUE(wait_until([&] { return hostile->snapshot().registered == static_cast<std::uint64_t>(peers); }, 60s));
  ASSERT_TRUE(wait_until([&] { return struck(*hostile, FaultKind::StallRead) == static_cast<std::uint64_t>(peers); }, 30s));
  std::this_thread::sleep_for(300ms);  // reading has stopped

  // The host side pushes as much as each connection takes.
  const std::string block(COMMON::connObj::kChunkPayload, 's');
  const long rssBefore = status_kb("VmRSS:");
  std::vector<COMMON::conn_ref> conns;
  for (const std::string& id : Fleet::make_ids("STALL", 1, peers, 5)) {
    boost::shared_ptr<COMMON::connObj> conn = registry()->get_device(id)->signal_conn();
    ASSERT_NE(conn, nullptr) << id;
    conns.emplace_back(conn.get());
  }
  for (int round = 0; round < 4; ++round) {  // the kernel's buffers fill meanwhile
    for (const auto& ref : conns)
      if (auto conn = ref.lock())
        while (dispatcher()->SendDataEx(conn.get(), block.data(), static_cast<int>(block.size())) == 0) {
        }
    std::this_thread::sleep_for(100ms);
  }
  for (const auto& ref : conns) {
    auto conn = ref.lock();
    ASSERT_TRUE(conn);
    // Refused once past the limit: at most one more send goes in.
    EXPECT_LE(conn->GetPendingBytes(), COMMON::connObj::kMaxPending + COMMON::connObj::kChunkPayload);
  }
  EXPECT_GE(dispatcher()->GetSendQueued(), static_cast<long long>(peers) * COMMON::connObj::kMaxPending);
  const long rssGrowth = status_kb("VmRSS:") - rssBefore;
  std::printf("%d stalled readers: resident +%ld kB\n", peers, rssGrowth);
#ifndef VEK_SANITIZED
  // Sanitizer runtimes keep freed memory (quarantine): no figure there.
  EXPECT_LE(rssGrowth, peers * (COMMON::connObj::kMaxPending + COMMON::connObj::kChunkPayload) / 1024L + 64L * 1024);
#endif
  // Still sending, so still online, until their queues have stood still
  // for 60 s.
  const auto pushed = std::chrono::steady_clock::now();
  advance_to(started, 58s);
  EXPECT_EQ(HostEvents::instance().count(VEK_EVENT_OFFLINE), 0);
  // Past 60 s for the last of them too.
  seam::advance(boost::posix_time::seconds(3) +
                boost::posix_time::milliseconds(
                    std::chrono::duration_cast<std::chrono::milliseconds>(pushed - started).count()));
  EXPECT_TRUE(wait_until([&] { return HostEvents::instance().count(VEK_EVENT_OFFLINE) == peers; }, 10s))
      << HostEvents::instance().count(VEK_EVENT_OFFLINE) << " of " << peers << " offline";
  EXPECT_TRUE(wait_until([&] { return closed_by_server(*hostile, FaultKind::StallRead) == static_cast<std::uint64_t>(peers); }, 10s));
  EXPECT_TRUE(wait_until([&] { return dispatcher()->GetSendQueued() == 0; }, 10s))
      << dispatcher()->GetSendQueued() << " bytes still queued";
  std::printf("%d stalled readers closed: resident +%ld kB against before\n", peers,
              status_kb("VmRSS:") - rssBefore);
  EXPECT_TRUE(wait_until([&] {
    return server_descriptors(port) == static_cast<int>(good->devices().size());
  }, 30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HostEvents::instance().count(VEK_EVENT_OFFLINE), peers);
  expect_good_devices_unharmed();
}

// Every connection together queues at most the process's limit: sends past
// it are refused, whichever connection they are for.
TEST_F(Hostile, StalledReadersTogetherHoldAtMostTheProcesssLimit) {
  const int peers = soak(20, 100);
  constexpr long long kLimit = 32LL << 20;
  dispatcher()->SetSendQueueLimit(kLimit);
  start_hostile("LIMIT", peers, {fault(FaultKind::StallRead, 1.0, 500)});
  ASSERT_TRUE(wait_until([&] { return hostile->snapshot().registered == static_cast<std::uint64_t>(peers); }, 60s));
  ASSERT_TRUE(wait_until([&] { return struck(*hostile, FaultKind::StallRead) == static_cast<std::uint64_t>(peers); }, 30s));
  std::this_thread::sleep_for(300ms);
  const std::string block(COMMON::connObj::kChunkPayload, 'l');
  int refused = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& id : Fleet::make_ids("LIMIT", 1, peers, 5)) {
      boost::shared_ptr<COMMON::connObj> conn = registry()->get_device(id)->signal_conn();
      ASSERT_NE(conn, nullptr) << id;
      int result = 0;
      while ((result = dispatcher()->SendDataEx(conn.get(), block.data(), static_cast<int>(block.size()))) == 0) {
      }
      EXPECT_EQ(result, ERR_SEND_QUEUE_FULL);
      ++refused;
      EXPECT_LE(dispatcher()->GetSendQueued(), kLimit);
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(dispatcher()->GetSendQueued(), kLimit);
  EXPECT_GT(dispatcher()->GetSendQueued(), kLimit - peers * static_cast<long long>(COMMON::connObj::kChunkPayload));
  // While the limit is reached every connection's sends are refused, the
  // good devices' answers too; once the stalled ones are gone it is free.
  hostile->stop(vek::sim::Millis(0));
  EXPECT_TRUE(wait_until([&] { return dispatcher()->GetSendQueued() == 0; }, 10s));
  EXPECT_EQ(good->good_snapshot().disconnects, 0u);
}

// Bytes that cannot be cut close the connection, and a registered device
// goes offline as on any close: once.
TEST_F(Hostile, GarbageClosesTheConnectionLikeAClose) {
  const int peers = soak(100, 1000);
  // Garbage 1.5 s after connecting: most have registered by then.
  start_hostile("JUNK", peers, {fault(FaultKind::Garbage, 1.0, 1500)});
  ASSERT_TRUE(wait_until([&] { return closed_by_server(*hostile, FaultKind::Garbage) >= static_cast<std::uint64_t>(peers); }, 60s));
  hostile->stop(vek::sim::Millis(0));
  // Every registration of theirs ends in one event 25: after the garbage,
  // or at the stop; none twice.
  auto registrations = [] {
    int n = 0;
    for (const auto& e : HostEvents::instance().of_type(VEK_EVENT_REGISTER))
      if (e.text.find("\"JUNK") != std::string::npos) ++n;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return HostEvents::instance().count(VEK_EVENT_OFFLINE) == registrations(); }, 30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HostEvents::instance().count(VEK_EVENT_OFFLINE), registrations());
  EXPECT_GT(registrations(), 0);
  expect_good_devices_unharmed();
}

// The whole fleet drops and reconnects at once, three times: the server
// never holds more connections than the fleet plus a few, and at the end
// every device is online on exactly one connection.
TEST_F(Hostile, ReconnectStormsHoldNoMoreThanTheFleet) {
  const int peers = soak(300, 1000);
  const std::size_t goodCount = good->devices().size();
  const int fleet = peers + static_cast<int>(goodCount);
  // Long enough for the whole fleet to register between two storms.
  const int kPeriodMs = soak(2000, 5000);
  start_hostile("STORM", peers, {fault(FaultKind::Storm, 1.0, kPeriodMs)});
  ASSERT_TRUE(wait_until([&] { return hostile->snapshot().registered == static_cast<std::uint64_t>(peers); }, 60s));
  int most = 0;
  const std::uint64_t before = struck(*hostile, FaultKind::Storm);
  while (struck(*hostile, FaultKind::Storm) < before + 3u * peers) {
    most = std::max(most, server_descriptors(port));
    std::this_thread::sleep_for(2ms);
  }
  // Every device back after the third storm: online, on one connection each.
  const auto back = std::chrono::steady_clock::now() + 30s;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < back) {
    most = std::max(most, server_descriptors(port));
    settled = hostile->snapshot().registered == static_cast<std::uint64_t>(peers) &&
              registry()->GetConnCount() == static_cast<std::size_t>(fleet);
    if (!settled) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(settled) << hostile->snapshot().registered << " of " << peers << " registered, "
                       << registry()->GetConnCount() << " connections known for " << fleet << " devices";
  int online = 0;
  for (const std::string& id : Fleet::make_ids("STORM", 1, peers, 5))
    if (registry()->get_device(id)->isOnline()) ++online;
  EXPECT_EQ(online, peers);
  hostile->stop(vek::sim::Millis(0));
  std::printf("storms of %d devices beside %zu: at most %d connections held\n", peers, goodCount, most);
  EXPECT_LE(most, fleet + fleet / 20 + 16);
  const vek::sim::FleetStats stats = hostile->snapshot();
  const vek::sim::FaultStats* s = stats.fault(FaultKind::Storm);
  ASSERT_NE(s, nullptr);
  EXPECT_GE(s->registeredAgain.count, 3u * peers);
  expect_good_devices_unharmed();
}

}  // namespace
