// Faults a fleet brings to the library, over loopback with the clock seam:
// two registrations of one id racing on two loop threads, devices that
// vanish without a FIN, devices whose only sign of life is sparse traffic
// on one of their links.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "descriptors.h"
#include "library_fixture.h"
#include "media_units.h"

namespace {

using namespace std::chrono_literals;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using vek::sim::BlockingDevice;
using vek::sim::DevicePacketBuilder;
using vek::testsupport::Library;
using vek::testsupport::media_unit;
using vek::testsupport::server_descriptors;
using vek::testsupport::wait_until;
namespace seam = vek::timing::testing;

const std::vector<std::string> kPosition(20, "0");  // sections 6 to 25 of a V114

// Of two registrations of one id on two loop threads exactly one wins: one
// answer, one event 26, one session online; the other connection is closed.
TEST_F(Library, RacingRegistrationsOfOneIdHaveOneWinner) {
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    BlockingDevice a("RACE");
    BlockingDevice b("RACE");
    const int connected = host().count(VEK_EVENT_CONNECTED);
    // Accepted one after the other: consecutive loops of the pool.
    ASSERT_TRUE(a.connect(port));
    ASSERT_TRUE(b.connect(port));
    ASSERT_TRUE(host().wait_count(VEK_EVENT_CONNECTED, connected + 2));
    std::atomic<int> ready{0};
    bool won[2] = {false, false};
    auto run = [&](BlockingDevice& dev, bool& result) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      std::string reply;
      result = dev.register_device() && dev.wait_command("C100", reply, 5s);
    };
    std::thread ta(run, std::ref(a), std::ref(won[0]));
    std::thread tb(run, std::ref(b), std::ref(won[1]));
    ta.join();
    tb.join();
    ASSERT_NE(won[0], won[1]) << "both or neither registered";
    BlockingDevice& winner = won[0] ? a : b;
    BlockingDevice& loser = won[0] ? b : a;
    EXPECT_TRUE(loser.wait_closed());
    ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, round + 1));
    EXPECT_EQ(host().count(VEK_EVENT_REGISTER), round + 1);
    EXPECT_TRUE(registry()->get_device("RACE")->isOnline());

    winner.close();
    ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, round + 1));
    EXPECT_TRUE(wait_until([] { return registry()->GetConnCount() == 0; }));
  }
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), kRounds);
}

// A device that vanishes without a FIN (its link lost) goes offline once its
// last packet is 60 s old, although the server keeps heartbeating it, and
// the server's end of its connection is closed.
TEST_F(Library, VanishedDeviceGoesOfflineSixtySecondsAfterItsLastPacket) {
  seam::set_liveness_periods(1);  // a pass every 100 ms
  BlockingDevice dev("GONE");
  register_device(dev);
  seam::advance(seconds(10));
  ASSERT_TRUE(send_and_wait_received(dev, "GONE", dev.packet(114, kPosition)));
  EXPECT_EQ(server_descriptors(port), 1);

  // From here on it neither sends nor reads, and its socket stays open.
  // The seam moves a clock that keeps running, so the steps leave a
  // loaded machine a margin of 2 s on either side of the 60 s.
  seam::advance(seconds(58));
  std::this_thread::sleep_for(400ms);  // a few passes
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), 0);
  EXPECT_TRUE(registry()->get_device("GONE")->isOnline());
  seam::advance(seconds(4));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, 1, 2s));
  EXPECT_FALSE(registry()->get_device("GONE")->isOnline());
  EXPECT_TRUE(wait_until([&] { return server_descriptors(port) == 0; }));
  EXPECT_TRUE(wait_until([] { return registry()->GetConnCount() == 0; }));
  EXPECT_TRUE(dev.wait_closed());
}

// Devices that went silent together go offline in one pass, reported in
// the order of their ids whatever order they registered in.
TEST_F(Library, DevicesSilentTogetherGoOfflineInTheOrderOfTheirIds) {
  seam::set_liveness_periods(1);
  const std::vector<std::string> ids{"QUIET-C", "QUIET-A", "QUIET-D", "QUIET-B"};
  std::vector<std::unique_ptr<BlockingDevice>> devices;
  for (const std::string& id : ids) {
    devices.push_back(std::make_unique<BlockingDevice>(id));
    register_device(*devices.back());
  }
  seam::advance(seconds(62));
  ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, 4, 5s));
  std::vector<std::string> offline;
  for (const auto& e : host().of_type(VEK_EVENT_OFFLINE))
    offline.push_back(vek::testsupport::parse_event(e.text)["deviceid"].get<std::string>());
  EXPECT_EQ(offline, (std::vector<std::string>{"QUIET-A", "QUIET-B", "QUIET-C", "QUIET-D"}));
}

TEST_F(Library, DeviceHeartbeatingEveryThirtySecondsStaysOnlineForADay) {
  seam::set_liveness_periods(1);
  BlockingDevice dev("STEADY");
  register_device(dev);
  constexpr int kBeats = 24 * 60 * 2;
  int answers = 0;
  std::string unit;
  for (int i = 0; i < kBeats && host().count(VEK_EVENT_OFFLINE) == 0; ++i) {
    seam::advance(seconds(30));
    ASSERT_TRUE(send_and_wait_received(dev, "STEADY", dev.packet(114, kPosition)));
    // Every step brings a C501: the answer (30 s is past the 6 s spacing),
    // or the server heartbeat of a pass that came first and took its
    // place. Waiting for it also keeps the clock from moving on before the
    // answer was decided.
    while (answers < i + 1 && dev.read_unit(unit, 20s)) ++answers;
    ASSERT_GE(answers, i + 1);
    while (dev.read_unit(unit, 0ms)) ++answers;
  }
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), 0);
  EXPECT_TRUE(registry()->get_device("STEADY")->isOnline());
}

// Whatever the device sends, on its signalling connection or on a bound
// media link, keeps it online; here each kind of traffic alone, every 30 s
// for five simulated minutes.
TEST_F(Library, AnyTrafficOfTheDeviceKeepsItOnline) {
  seam::set_liveness_periods(1);
  struct Case {
    const char* name;
    bool onMediaLink;
    std::function<std::string(BlockingDevice&)> unit;
  };
  const Case cases[] = {
      {"heartbeat", false, [](BlockingDevice& d) { return d.packet(114, kPosition); }},
      {"heartbeat request", false, [](BlockingDevice& d) { return d.packet(109); }},
      {"answer", false,
       [](BlockingDevice& d) { return DevicePacketBuilder::answer(0, d.id(), "C501"); }},
      {"alarm", false,
       [](BlockingDevice& d) {
         std::vector<std::string> s(26, "0");  // sections 6 to 31: reference 26, input 31
         return d.packet(201, s);
       }},
      {"media heartbeat", true,
       [](BlockingDevice&) { return media_unit(0x6005, std::string("\1\0\0\0\1\0\0\0", 8)); }},
      {"media frame", true,
       [](BlockingDevice&) { return media_unit(0x6012, std::string(8, '\0') + "frame"); }},
  };
  int offline = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("ANY-") + c.name;
    BlockingDevice dev(id);
    register_device(dev);
    std::unique_ptr<BlockingDevice> link;
    void* handle = nullptr;
    if (c.onMediaLink) {
      ASSERT_EQ(VEK_NetDevice_OpenStream(id.c_str(), 1, 0, &handle), 0);
      std::string open;
      ASSERT_TRUE(dev.wait_command("C508", open));
      char sessionId[65] = {};
      VEK_NetDevice_GetHandleParam(handle, sessionId);
      link.reset(new BlockingDevice(id));
      ASSERT_TRUE(link->connect(port));
      ASSERT_TRUE(link->send(DevicePacketBuilder::link_registration(0, id, 102, sessionId, "", "0", "0")));
      std::string answer;
      ASSERT_TRUE(link->read_unit(answer));  // bound
    }
    BlockingDevice& sender = link ? *link : dev;
    for (int step = 0; step < 10; ++step) {
      seam::advance(seconds(30));
      ASSERT_TRUE(send_and_wait_received(sender, id, c.unit(dev)));
    }
    EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), offline);
    EXPECT_TRUE(registry()->get_device(id)->isOnline());
    if (handle != nullptr) VEK_NetDevice_CloseStream(handle);
    link.reset();
    dev.close();
    ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, ++offline));
  }
}

// The library closes a device's own signalling connection when what the
// device sends on it is refused; the device goes offline with it, once, and
// may register again at once.
TEST_F(Library, RefusedUnitOnTheSignallingConnectionTakesTheDeviceOffline) {
  struct Case {
    const char* name;
    std::function<std::string(BlockingDevice&)> unit;
  };
  const Case cases[] = {
      {"its registration again", [](BlockingDevice& d) { return d.registration(101, 50); }},
      {"a link no stream waits for",
       [](BlockingDevice& d) {
         return DevicePacketBuilder::link_registration(0, d.id(), 102, "no-such-session", "", "0", "0");
       }},
  };
  int offline = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingDevice dev("REFUSED");
    register_device(dev);
    ASSERT_TRUE(dev.send(c.unit(dev)));
    EXPECT_TRUE(dev.wait_closed());
    ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, ++offline));
    EXPECT_FALSE(registry()->get_device("REFUSED")->isOnline());
    EXPECT_TRUE(wait_until([] { return registry()->GetConnCount() == 0; }));
    BlockingDevice back("REFUSED");
    register_device(back);
    back.close();
    ASSERT_TRUE(host().wait_count(VEK_EVENT_OFFLINE, ++offline));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host().count(VEK_EVENT_OFFLINE), offline);
}

}  // namespace
