#pragma once
// vek::sim::Fleet: N simulated devices on a few Boost.Asio event loops,
// started at a bounded connect rate and stopped together.
//
// Devices are spread round robin over the loops (one thread each, so each
// device is served by one thread) and over the source addresses. The
// faults of device.faults go to the devices fault_plan() picks.
//
// Ownership: the fleet owns its loops, their threads and its devices; a
// device may outlive the fleet's vector only inside a pending handler, and
// the loops are destroyed after the devices' last handlers.
// Thread safety: start(), stop() and the destructor from one controlling
// thread; snapshot() and devices() from any thread once started.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "DeviceConfig.h"
#include "FleetStats.h"

namespace vek {
namespace sim {

struct FleetConfig {
  DeviceConfig device;
  std::vector<std::string> ids;  // one device per id
  int threads = 2;
  // New connections per second while the fleet starts; 0 = all at once.
  // Reconnects are spread by their back-off instead.
  double connectRate = 1000;
  // Local addresses to connect from, round robin; empty = the kernel's choice.
  std::vector<boost::asio::ip::address> sources;
};

class Fleet {
 public:
  explicit Fleet(FleetConfig config);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Creates the devices and starts connecting them.
  void start();
  // Stops every device (each waits at most `drain` for its pending alarm
  // acknowledgements), then the loops. Blocks until done; idempotent.
  void stop(Millis drain);

  // Every device, with the faults' counts in FleetStats::faults.
  FleetStats snapshot() const;
  // The devices without a fault only (faults empty): whether good devices
  // missed answers while the others misbehaved.
  FleetStats good_snapshot() const;
  const std::vector<std::shared_ptr<Device>>& devices() const { return m_devices; }

  // "<prefix><number>" with the number zero-padded to `width` digits.
  static std::vector<std::string> make_ids(const std::string& prefix, unsigned long long first,
                                           int count, int width);
  // Source addresses for a fleet of `devices`: none unless the server is on
  // loopback and the fleet large, else 127.0.0.2, .3, ... with at most
  // kDevicesPerSource devices on each.
  static std::vector<boost::asio::ip::address> auto_sources(const boost::asio::ip::address& server,
                                                            int devices);
  static constexpr int kDevicesPerSource = 2000;
  static constexpr int kAutoSourceThreshold = 1000;

  // Which fault each of `devices` devices has: an index into `faults`, or
  // -1. Fault i goes to floor(devices x share_i) devices (shares summing
  // beyond 1 are cut short in order), the faulty devices spread evenly over
  // the indexes and the kinds interleaved among them, on disjoint devices.
  static std::vector<int> fault_plan(std::size_t devices, const std::vector<FaultConfig>& faults);

 private:
  void ramp();
  FleetStats collect(bool goodOnly) const;

  FleetConfig m_config;
  std::shared_ptr<const DeviceConfig> m_deviceConfig;
  // Declared first: destroyed last, after the devices they may still hold.
  std::vector<std::unique_ptr<boost::asio::io_context>> m_loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  std::vector<std::thread> m_threads;
  std::vector<std::shared_ptr<Device>> m_devices;
  std::vector<int> m_faultPlan;  // per device, see fault_plan()
  std::unique_ptr<boost::asio::steady_timer> m_rampTimer;  // on loop 0
  std::size_t m_started = 0;                               // loop 0 only
  std::chrono::steady_clock::time_point m_startTime;
  bool m_running = false;
};

}  // namespace sim
}  // namespace vek
