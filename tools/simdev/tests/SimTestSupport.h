#pragma once
// Shared by the simdev tests: short timings, a one-call fleet against a
// counting server, and polling with a limit.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CountingServer.h"
#include "Fleet.h"
#include "tests/support/wait_until.h"

namespace vek {
namespace simtest {

using namespace std::chrono_literals;

using vek::testsupport::wait_until;

// Timings that keep a test quiet unless it asks for traffic: one heartbeat
// at registration, no alarms, no silence checks, fast back-off.
inline sim::FleetConfig quiet_fleet(const boost::asio::ip::tcp::endpoint& server, int devices = 1) {
  sim::FleetConfig f;
  f.device.server = server;
  f.device.timings.heartbeat = Millis(60000);
  f.device.timings.heartRequestAfter = Millis(0);
  f.device.timings.silenceTimeout = Millis(0);
  f.device.timings.alarmInterval = Millis(0);
  f.device.timings.connectTimeout = Millis(2000);
  f.device.timings.registerTimeout = Millis(2000);
  f.device.timings.backoffMin = Millis(30);
  f.device.timings.backoffMax = Millis(300);
  f.ids = sim::Fleet::make_ids("T", 1, devices, 3);
  f.threads = 1;
  f.connectRate = 0;
  return f;
}

inline bool all_registered(const sim::Fleet& fleet) {
  for (const auto& d : fleet.devices())
    if (d->state() != sim::Device::State::Registered) return false;
  return !fleet.devices().empty();
}

inline std::uint64_t count(const sim::DeviceCounters::Counter& c) { return sim::DeviceCounters::get(c); }

}  // namespace simtest
}  // namespace vek
