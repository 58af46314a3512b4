// Init and Uninit through the C interface: the not-initialised gate, a
// refused second Init, a failed Init, repeated cycles with devices connected
// and Uninit under traffic.

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "BlockingDevice.h"
#include "descriptors.h"
#include "free_port.h"
#include "host_events.h"
#include "json_check.h"
#include "api/control.h"
#include "registry/DeviceManager.h"

namespace {

using namespace std::chrono_literals;
using vek::sim::BlockingDevice;
using vek::testsupport::free_port;
using vek::testsupport::HostEvents;
using vek::testsupport::wait_until;
using vek::testsupport::work_param;

int entries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}
int threads() { return entries("/proc/self/task"); }

extern "C" char** environ;
int descriptors() { return entries("/proc/self/fd"); }

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { HostEvents::instance().clear(); }
  // Runs after a failed ASSERT too, so the library never stays initialised for the next test.
  // Clearing comes after Uninit so that events recorded while it ran are dropped as well.
  void TearDown() override {
    VEK_NetDevice_Uninit();
    HostEvents::instance().clear();
  }
};

// Every function of the interface but Init and Uninit.
std::vector<std::pair<const char*, std::function<int()>>> calls() {
  // Static because the lambdas run after this function has returned: captureless lambdas may name
  // static variables, while references to ordinary locals would dangle.
  static char address[20];
  static int port;
  static char text[65];
  static int handle;
  return {
      {"SetMediaParam", [] { return VEK_NetDevice_SetMediaParam("1.2.3.4", 1); }},
      {"GetMediaParam", [] { return VEK_NetDevice_GetMediaParam(address, &port); }},
      {"GetHandleParam", [] { return VEK_NetDevice_GetHandleParam(&handle, text); }},
      {"SetHandleParam", [] { return VEK_NetDevice_SetHandleParam(&handle, "ID"); }},
      {"SetUserData", [] { return VEK_NetDevice_SetUserData("D", 1); }},
      {"Login", [] { return VEK_NetDevice_Login("1.2.3.4", 1, "u", "p", 0); }},
      {"Logout", [] { return VEK_NetDevice_Logout(); }},
      {"GetAlarm", [] { return VEK_NetDevice_GetAlarm("D", true); }},
      {"GetGPS", [] { return VEK_NetDevice_GetGPS(nullptr, true); }},
  };
}

void expect_not_inited() {
  for (const auto& c : calls()) EXPECT_EQ(c.second(), ERR_NOT_INITED) << c.first;
}

TEST_F(Lifecycle, EveryFunctionIsRefusedBeforeInitAndAfterUninit) {
  VEK_NetDevice_Uninit();  // before Init: nothing
  expect_not_inited();
  ASSERT_EQ(VEK_NetDevice_Init(work_param(free_port())), 0);
  // No device is connected here, yet the calls that name device D must return 0 as well: success
  // means the call was accepted, not that a device answered.
  for (const auto& c : calls()) EXPECT_EQ(c.second(), 0) << c.first;
  VEK_NetDevice_Uninit();
  EXPECT_FALSE(vek::device::control::GetInstance()->IsInited());
  expect_not_inited();
  VEK_NetDevice_Uninit();  // twice: nothing
}

TEST_F(Lifecycle, SecondInitIsRefusedAndChangesNothing) {
  const unsigned short first = free_port();
  ASSERT_EQ(VEK_NetDevice_Init(work_param(first, true, true, 1, "10.0.0.1")), 0);
  const unsigned short second = free_port();
  EXPECT_EQ(VEK_NetDevice_Init(work_param(second, true, true, 2, "10.0.0.2")), ERR_INIT_FAILED);
  char address[20];
  int port = 0;
  ASSERT_EQ(VEK_NetDevice_GetMediaParam(address, &port), 0);
  EXPECT_STREQ(address, "10.0.0.1");
  EXPECT_EQ(port, first);
  BlockingDevice dev("STILL");
  ASSERT_TRUE(dev.connect(first));
  ASSERT_TRUE(HostEvents::instance().wait_count(VEK_EVENT_CONNECTED, 1));
  EXPECT_EQ(HostEvents::instance().of_type(VEK_EVENT_CONNECTED)[0].user, 1);
  BlockingDevice none("NONE");
  EXPECT_FALSE(none.connect(second));
}

TEST_F(Lifecycle, InitOnABusyPortFailsAndUninitReleasesWhatWasMade) {
  boost::asio::io_context ios;
  // Port 0 lets the system pick a free port, which this acceptor then holds for the whole test.
  // Its descriptors are open before the counts are taken, so they cancel out in the comparison.
  boost::asio::ip::tcp::acceptor taken(ios,
                                       boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 0));
  VEK_NetDevice_Init(work_param(0));  // warm up the process-wide log
  VEK_NetDevice_Uninit();
  const int threadsBefore = threads();
  const int fdsBefore = descriptors();
  EXPECT_EQ(VEK_NetDevice_Init(work_param(taken.local_endpoint().port())), ERR_INIT_FAILED);
  EXPECT_FALSE(vek::device::control::GetInstance()->IsInited());
  expect_not_inited();
  // The counts are compared only after this call: a failed Init may leave threads or descriptors
  // behind, and Uninit has to release them even though IsInited() is false.
  VEK_NetDevice_Uninit();
  EXPECT_EQ(threads(), threadsBefore);
  EXPECT_EQ(descriptors(), fdsBefore);
  ASSERT_EQ(VEK_NetDevice_Init(work_param(free_port())), 0);
}

TEST_F(Lifecycle, TenCyclesWithDevicesConnectedLeakNothing) {
  VEK_NetDevice_Init(work_param(0));  // warm up the process-wide log
  VEK_NetDevice_Uninit();
  const int threadsBefore = threads();
  const int fdsBefore = descriptors();
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE(cycle);
    // Without this the three registration events of the previous cycle would still be recorded,
    // and the wait below could pass before this cycle's devices are registered.
    HostEvents::instance().clear();
    const unsigned short port = free_port();
    ASSERT_EQ(VEK_NetDevice_Init(work_param(port)), 0);
    // Declared inside the loop so that the device objects are destroyed with each cycle, before
    // the final descriptor count.
    std::vector<std::unique_ptr<BlockingDevice>> devices;
    for (int i = 0; i < 3; ++i) {
      devices.emplace_back(new BlockingDevice("CYCLE" + std::to_string(i)));
      ASSERT_TRUE(devices.back()->connect(port));
      ASSERT_TRUE(devices.back()->register_device());
    }
    ASSERT_TRUE(HostEvents::instance().wait_count(VEK_EVENT_REGISTER, 3));
    ASSERT_TRUE(devices[0]->send_packet(109));  // traffic in flight
    VEK_NetDevice_Uninit();
    for (auto& d : devices) EXPECT_TRUE(d->wait_closed());
  }
  EXPECT_EQ(threads(), threadsBefore);
  EXPECT_EQ(descriptors(), fdsBefore);
}

TEST_F(Lifecycle, UninitWhileAHundredDevicesSendNeitherCrashesNorHangs) {
  const unsigned short port = free_port();
  ASSERT_EQ(VEK_NetDevice_Init(work_param(port)), 0);
  constexpr int kSenders = 4;
  constexpr int kPerSender = 25;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> senders;
  // Joins the senders on every way out, including an early return from a failed ASSERT, since
  // destroying a joinable std::thread ends the process. It sets go as well as stop because a
  // sender still waiting for go doesn't look at stop. Being declared after the vector and the
  // flags, it is destroyed before them.
  struct Joiner {
    std::vector<std::thread>& threads;
    std::atomic<bool>& go;
    std::atomic<bool>& stop;
    ~Joiner() {
      go = true;
      stop = true;
      for (auto& t : threads) t.join();
    }
  } joiner{senders, go, stop};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      std::vector<std::unique_ptr<BlockingDevice>> devs;
      for (int i = 0; i < kPerSender; ++i) {
        // Gives each device its own id across the threads: sender 2 with i = 3 makes LOAD53, and
        // the range is LOAD0 to LOAD99.
        devs.emplace_back(new BlockingDevice("LOAD" + std::to_string(s * kPerSender + i)));
        if (devs.back()->connect(port) && devs.back()->register_device()) ++connected;
      }
      while (!go) std::this_thread::sleep_for(1ms);
      const std::string heart = devs[0]->packet(114, std::vector<std::string>(20, "0"));
      while (!stop) {
        bool any = false;
        // send() stands on the left so that it runs for each device; with any first, the || would
        // skip the rest after one success.
        for (auto& d : devs) any = d->send(heart) || any;
        if (!any) break;  // every connection is gone
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // A device counts only if both connect and register_device succeeded, so one failure among the
  // 100 lets this wait time out and ends the test.
  ASSERT_TRUE(wait_until([&] { return connected == kSenders * kPerSender; }, 20s));
  ASSERT_TRUE(HostEvents::instance().wait_count(VEK_EVENT_REGISTER, kSenders * kPerSender, 20s));
  go = true;
  // Gives the senders time to get traffic flowing, so that Uninit meets packets in progress and
  // not idle links.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  VEK_NetDevice_Uninit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  stop = true;
  expect_not_inited();
  // The recorder still holds the whole run, including what was reported while Uninit was closing
  // links, so a text damaged by the shutdown would show here.
  for (const auto& e : HostEvents::instance().events())
    EXPECT_TRUE(vek::testsupport::is_valid_json(e.text)) << e.text;
}

TEST_F(Lifecycle, PortsOutsideSixteenBitsAreRefused) {
  for (int bad : {-1, 65536, 70000, -65536}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(VEK_NetDevice_Init(work_param(bad)), ERR_INVALID_PARAM);
    EXPECT_FALSE(vek::device::control::GetInstance()->IsInited());
  }
  const unsigned short port = free_port();
  ASSERT_EQ(VEK_NetDevice_Init(work_param(port)), 0);
  for (int bad : {0, -1, 65536, 70000}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(VEK_NetDevice_SetMediaParam("127.0.0.1", bad), ERR_INVALID_PARAM);
    EXPECT_EQ(VEK_NetDevice_Login("127.0.0.1", bad, "u", "p", 0), ERR_INVALID_PARAM);
    EXPECT_EQ(VEK_NetDevice_Search(bad), ERR_INVALID_PARAM);
  }
  char address[20];
  int told = 0;
  ASSERT_EQ(VEK_NetDevice_GetMediaParam(address, &told), 0);
  EXPECT_EQ(told, port) << "a refused port changes nothing";
  EXPECT_EQ(VEK_NetDevice_SetMediaParam("127.0.0.1", 65535), 0);
  ASSERT_EQ(VEK_NetDevice_GetMediaParam(address, &told), 0);
  EXPECT_EQ(told, 65535);
}

// Targets of a process's descriptors that are files under a "logs/" folder.
int log_files_held(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    char target[4096] = {0};
    const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target).find("/logs/") != std::string::npos) ++n;
  }
  closedir(d);
  return n;
}

TEST_F(Lifecycle, AChildStartedWhileDevicesAreConnectedHoldsNoneOfTheLibrarysDescriptors) {
  const unsigned short port = free_port();
  ASSERT_EQ(VEK_NetDevice_Init(work_param(port)), 0);
  BlockingDevice dev("PARENT");
  ASSERT_TRUE(dev.connect(port));
  ASSERT_TRUE(dev.register_device());
  ASSERT_TRUE(HostEvents::instance().wait_count(VEK_EVENT_REGISTER, 1));
  ASSERT_EQ(vek::testsupport::server_descriptors(port), 1);
  ASSERT_GT(log_files_held(getpid()), 0) << "the library's log is open";

  pid_t child = 0;
  char sleepArg[] = "30";
  char program[] = "/bin/sleep";
  char* argv[] = {program, sleepArg, nullptr};
  ASSERT_EQ(posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reaper{child};
  // exec has replaced the child's image once its descriptors are its own.
  ASSERT_TRUE(wait_until([&] {
    char exe[256] = {0};
    return readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
           std::string(exe).find("sleep") != std::string::npos;
  }, 10s));
  EXPECT_EQ(vek::testsupport::server_descriptors(port, std::to_string(child)), 0)
      << "the child holds a device's connection";
  EXPECT_EQ(log_files_held(child), 0) << "the child holds the log";

  // The child holds no copy of the listening socket either: the port is
  // free again once the library lets it go.
  VEK_NetDevice_Uninit();
  EXPECT_EQ(VEK_NetDevice_Init(work_param(port)), 0);
  EXPECT_EQ(0, kill(child, 0)) << "the child still lives";
}

}  // namespace
