// Long runs of the whole library over loopback: Uninit while a fleet
// reports and streams, then Init again, cycle after cycle; and devices that
// connect, register and drop, cycle after cycle. Both must leave nothing
// behind. CI runs them with small counts; VEK_SOAK=full gives the counts
// they are meant for (run by hand, also under the sanitizer builds).

#include <gtest/gtest.h>

#include <atomic>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BlockingDevice.h"
#include "Fleet.h"
#include "MediaClip.h"
#include "api/control.h"
#include "descriptors.h"
#include "dispatch/NetManager.h"
#include "free_port.h"
#include "host_events.h"
#include "json_check.h"
#include "registry/DeviceManager.h"
#include "net/timing.h"
#include "session/CDevice.h"
#include "soak_support.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;
using vek::testsupport::dispatcher;
using vek::testsupport::full_counts;
using vek::testsupport::HostEvents;
using vek::testsupport::registry;
using vek::testsupport::soak;
using vek::testsupport::status_kb;
using vek::testsupport::open_descriptors;
using vek::testsupport::server_descriptors;
using vek::testsupport::wait_until;
using vek::testsupport::work_param;

// Frames are only counted: a fleet streams too much to keep.
std::atomic<long long> g_frames{0};
void count_frame(void*, unsigned char*, int, long long, int, int, long long) { ++g_frames; }

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    HostEvents::instance().clear();
    HostEvents::frame_sink() = &count_frame;
  }
  void TearDown() override {
    VEK_NetDevice_Uninit();
    HostEvents::frame_sink() = nullptr;
    HostEvents::instance().clear();
  }
  // Every event of the run so far is valid JSON; then forgets them.
  static void check_and_clear_events() {
    for (const auto& e : HostEvents::instance().events())
      ASSERT_TRUE(vek::testsupport::is_valid_json(e.text)) << e.text;
    HostEvents::instance().clear();
  }
};

TEST_F(Soak, UninitWhileAFleetReportsAndStreamsThenInitAgain) {
#ifndef VEK_TEST_CLIP
  GTEST_SKIP() << "no test media (ffmpeg missing at configure time)";
#else
  const int devices = soak(200, 1000);
  const int streams = soak(20, 100);
  const int cycles = soak(5, 50);
  std::string error;
  auto clip = std::make_shared<vek::sim::MediaClip>();
  ASSERT_TRUE(vek::sim::MediaClip::load(VEK_TEST_CLIP, *clip, error)) << error;
  const unsigned short port = vek::testsupport::free_port();

  vek::sim::FleetConfig f;
  f.device.server = {boost::asio::ip::address_v4::loopback(), port};
  f.device.timings.heartbeat = vek::sim::Millis(500);
  f.device.timings.alarmInterval = vek::sim::Millis(500);
  f.device.timings.heartRequestAfter = vek::sim::Millis(0);
  f.device.timings.backoffMin = vek::sim::Millis(20);
  f.device.timings.backoffMax = vek::sim::Millis(200);
  f.device.timings.registerTimeout = vek::sim::Millis(5000);
  f.device.commands = vek::sim::CommandTable::with_media();
  f.device.media.clip = clip;
  f.device.media.frameRate = 50;
  f.ids = vek::sim::Fleet::make_ids("SOAK", 1, devices, 5);
  f.threads = 2;
  f.connectRate = 0;
  std::unique_ptr<vek::sim::Fleet> fleet;

  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(VEK_NetDevice_Init(work_param(port)), 0);
    if (!fleet) {
      fleet.reset(new vek::sim::Fleet(f));
      fleet->start();
    }
    // Every device back (after its back-off), then streams of the first ones.
    ASSERT_TRUE(HostEvents::instance().wait_count(VEK_EVENT_REGISTER, devices, 60s))
        << HostEvents::instance().count(VEK_EVENT_REGISTER) << " registered";
    const long long framesBefore = g_frames;
    for (int i = 0; i < streams; ++i) {
      void* handle = nullptr;
      ASSERT_EQ(VEK_NetDevice_OpenStream(f.ids[i].c_str(), 1, 0, &handle), 0);
    }
    ASSERT_TRUE(wait_until([&] { return g_frames - framesBefore >= 10LL * streams; }, 60s))
        << g_frames - framesBefore << " frames";

    const auto start = std::chrono::steady_clock::now();
    VEK_NetDevice_Uninit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(vek::device::control::GetInstance()->IsInited());
    check_and_clear_events();
  }
  fleet->stop(vek::sim::Millis(0));
  EXPECT_EQ(server_descriptors(port), 0);
#endif
}

// Events of the churn: counted and checked as they come, not kept.
std::atomic<long long> g_events{0};
std::atomic<long long> g_badEvents{0};
void count_event(long long, const char* text, int) {
  ++g_events;
  if (text == nullptr || !vek::testsupport::is_valid_json(text)) ++g_badEvents;
}

// Connect, register, drop, over and over, from a few threads, on a fixed set
// of ids (sessions stay for good, so new ids would grow the registry by
// design), in batches. After each batch descriptors, connections, records
// and online sessions are back where they were; then the clock passes the
// connections' grace, so the server reclaims the objects it keeps for it,
// and memory must not grow from batch to batch.
TEST_F(Soak, ConnectRegisterDropCyclesLeaveNothingBehind) {
  const int cycles = soak(3000, 50000);
  const int batches = 10;
  constexpr int kThreads = 8;
  constexpr int kIdsPerThread = 16;
  st_work_param param = work_param(0);
  param.fnEventCB = &count_event;
  int result = 0;
  const unsigned short port = vek::testsupport::init_on_free_port(param, &result);
  ASSERT_EQ(result, 0);
  vek::timing::testing::set_sweep_period_ms(20);

  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::atomic<int> refused{0};
  std::atomic<int> failed{0};
  auto worker = [&](int t, int upTo) {
    for (int n = next++; n < upTo; n = next++) {
      const std::string id = "CHURN" + std::to_string(t) + "-" + std::to_string(n % kIdsPerThread);
      // The same id comes round again after kIdsPerThread cycles; should its
      // last close still be on its way, the registration is refused: again.
      for (int attempt = 0;; ++attempt) {
        BlockingDevice dev(id);
        std::string reply;
        if (dev.connect(port) && dev.register_device() && dev.wait_command("C100", reply, 10s)) break;
        ++refused;
        if (attempt == 20) {
          ++failed;
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      ++done;
    }
  };
  auto run_until = [&](int upTo) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t, upTo);
    for (auto& th : threads) th.join();
    next = upTo;
  };
  auto settled = [&] {
    return wait_until([&] {
      return server_descriptors(port) == 0 && registry()->GetConnCount() == 0 &&
             dispatcher()->GetRecordCount() == 0;
    }, 20s);
  };
  auto reclaimed = [&] {
    vek::timing::testing::advance(boost::posix_time::seconds(vek::timing::kConnGraceSeconds + 1));
    return wait_until([&] { return dispatcher()->GetServerConnCount() == 0; }, 20s);
  };

  int fdsBefore = -1;
  long rssEarly = -1;
  for (int b = 1; b <= batches; ++b) {
    SCOPED_TRACE(b);
    run_until(cycles / batches * b);
    ASSERT_TRUE(settled()) << server_descriptors(port) << " descriptors, "
                           << registry()->GetConnCount() << " connections, "
                           << dispatcher()->GetRecordCount() << " records";
    ASSERT_TRUE(reclaimed()) << dispatcher()->GetServerConnCount() << " connection objects kept";
    if (b == 1) {
      // After some traffic: each loop makes its reactor's descriptors on
      // first use.
      fdsBefore = open_descriptors();
      rssEarly = status_kb("VmRSS:");
    }
  }
  EXPECT_EQ(done.load(), cycles / batches * batches);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(open_descriptors(), fdsBefore);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kIdsPerThread; ++i) {
      const std::string id = "CHURN" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_TRUE(wait_until([&] { return !registry()->get_device(id)->isOnline(); }, 5s)) << id;
    }
  EXPECT_EQ(g_badEvents.load(), 0);
  const long rssLate = status_kb("VmRSS:");
  std::printf("churn: %d cycles, %d refused and repeated, %lld events, resident %ld kB after %d cycles, "
              "%ld kB at the end\n",
              done.load(), refused.load(), g_events.load(), rssEarly, cycles / batches, rssLate);
#ifndef VEK_SANITIZED
  // Sanitizer runtimes keep freed memory (quarantine, shadow): no figure there.
  if (full_counts()) {
    EXPECT_LE(rssLate, rssEarly + rssEarly / 10);
  }
#endif
  vek::timing::testing::reset();
}

}  // namespace
