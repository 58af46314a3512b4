#pragma once
// A library fixture (Library or a fixture derived from it) with one device
// of devlink_simdev against it: one_device() gives the fleet configuration
// of a quiet device, the test adds what its device sends, and start_fleet()
// starts it and waits for the registration. The fleet stops before the
// library's TearDown.
//
// Ownership: the fixture owns the fleet.
// Thread safety: every method from the test's thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "CommandTable.h"
#include "Device.h"
#include "Fleet.h"
#include "devlink/vek_netdevice.h"

namespace vek {
namespace testsupport {

template <class Base>
class SimDeviceTest : public Base {
 protected:
  void TearDown() override {
    if (m_fleet) m_fleet->stop(vek::sim::Millis(0));
    Base::TearDown();
  }

  // One device `id` for the library's port that answers the media commands
  // and is otherwise quiet: a heartbeat a minute, no heart request, no
  // silence timeout, no alarm.
  vek::sim::FleetConfig one_device(const std::string& id) const {
    vek::sim::FleetConfig f;
    f.device.server = {boost::asio::ip::address_v4::loopback(), this->port};
    f.device.timings.heartbeat = vek::sim::Millis(60000);
    f.device.timings.heartRequestAfter = vek::sim::Millis(0);
    f.device.timings.silenceTimeout = vek::sim::Millis(0);
    f.device.timings.alarmInterval = vek::sim::Millis(0);
    f.device.commands = vek::sim::CommandTable::with_media();
    f.ids = {id};
    f.threads = 1;
    f.connectRate = 0;
    return f;
  }

  // Starts the fleet of `config` (one device) and waits for its
  // registration; the device.
  vek::sim::Device& start_fleet(const vek::sim::FleetConfig& config) {
    m_fleet = std::make_unique<vek::sim::Fleet>(config);
    m_fleet->start();
    EXPECT_TRUE(Base::host().wait_count(VEK_EVENT_REGISTER, 1));
    return *m_fleet->devices()[0];
  }

  static std::uint64_t get(const vek::sim::DeviceCounters::Counter& c) { return vek::sim::DeviceCounters::get(c); }

  std::unique_ptr<vek::sim::Fleet> m_fleet;
};

}  // namespace testsupport
}  // namespace vek
