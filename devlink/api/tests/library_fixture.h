#pragma once
// The library initialised on a free port, with the host recorder behind its
// callbacks; the clock seam is reset around every test.

#include <gtest/gtest.h>

#include <string>

#include "BlockingDevice.h"
#include "DevicePacketBuilder.h"
#include "api/control.h"
#include "dispatch/NetManager.h"
#include "free_port.h"
#include "host_events.h"
#include "net/timing.h"
#include "registry/DeviceManager.h"
#include "session/CDevice.h"
#include "json_check.h"
#include "wait_until.h"

namespace vek {
namespace testsupport {

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    vek::timing::testing::reset();
    HostEvents::instance().clear();
    int result = 0;
    port = init_on_free_port(work_param(0), &result);
    ASSERT_EQ(result, 0);
  }
  void TearDown() override {
    VEK_NetDevice_Uninit();
    HostEvents::instance().clear();
    vek::timing::testing::reset();
  }

  static boost::shared_ptr<vek::device::DeviceManager> registry() {
    return vek::device::control::GetInstance()->GetDeviceManager();
  }
  static HostEvents& host() { return HostEvents::instance(); }
  // VEK_NetDevice_GetStats, parsed.
  static nlohmann::json stats() {
    char text[4096];
    EXPECT_EQ(VEK_NetDevice_GetStats(text, sizeof text), 0);
    return parse_event(text);
  }

  // Connects, registers and waits for the registration answer and event 26.
  void register_device(sim::BlockingDevice& dev) {
    const int before = host().count(VEK_EVENT_REGISTER);
    ASSERT_TRUE(dev.connect(port));
    ASSERT_TRUE(dev.register_device());
    std::string reply;
    ASSERT_TRUE(dev.wait_command("C100", reply));
    ASSERT_TRUE(host().wait_count(VEK_EVENT_REGISTER, before + 1));
  }

  // Sends `bytes` on `link` and waits until the session `id` has taken them
  // in (its receive time moved), so a step of the clock that follows comes
  // after them.
  static bool send_and_wait_received(sim::BlockingDevice& link, const std::string& id,
                                     const std::string& bytes) {
    boost::shared_ptr<vek::device::CDevice> session = registry()->get_device(id);
    if (!session) return false;
    const long long before = session->last_receive_us();
    return link.send(bytes) &&
           wait_until([&] { return session->last_receive_us() != before; },
                      std::chrono::seconds(20));
  }

  unsigned short port = 0;
};

}  // namespace testsupport
}  // namespace vek
