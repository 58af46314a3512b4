/*
 * Runs many simulated devices on a few event loops and gathers their counters. The constructor
 * prepares the loops and one shared configuration; start() creates the devices with their planned
 * faults, then launches the threads and connects the devices, either at once or through ramp() on
 * loop 0. stop() asks the devices to finish, polls their states, and then ends the loops and joins
 * the threads. The snapshots read device states and counters while the loops run, and fault_plan()
 * decides beforehand which device misbehaves and how.
 */
#include "Fleet.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>

#include "codec/str_format.h"

namespace vek {
namespace sim {

using Clock = std::chrono::steady_clock;

namespace {

// At 1000 connections per second, a tick starts about ten devices.
constexpr Millis kRampTick{10};

}  // namespace

Fleet::Fleet(FleetConfig config) : m_config(std::move(config)) {
  // Has to precede the copy below, as the devices share that copy as const.
  if (!m_config.device.commands) m_config.device.commands = CommandTable::signalling();
  m_deviceConfig = std::make_shared<const DeviceConfig>(m_config.device);
  const int threads = std::max(1, m_config.threads);
  for (int i = 0; i < threads; ++i) {
    // The hint 1 fits the single thread that runs each loop. The loops are held by pointer because
    // an io_context cannot be moved.
    m_loops.push_back(std::make_unique<boost::asio::io_context>(1));
    // Keeps run() from returning while a loop has no handlers pending.
    m_work.push_back(boost::asio::make_work_guard(*m_loops.back()));
  }
}

Fleet::~Fleet() { stop(Millis(0)); }

void Fleet::start() {
  // Once devices exist a further call does nothing, even after stop(): the device list is kept for
  // later snapshots.
  if (m_running || !m_devices.empty()) return;
  m_running = true;
  m_startTime = Clock::now();
  const std::size_t loops = m_loops.size();
  m_devices.reserve(m_config.ids.size());
  m_faultPlan = fault_plan(m_config.ids.size(), m_deviceConfig->faults);
  // The list is complete before a thread starts, so ramp() on loop 0 reads a vector that no longer
  // changes.
  for (std::size_t i = 0; i < m_config.ids.size(); ++i) {
    boost::asio::ip::address source;
    if (!m_config.sources.empty()) source = m_config.sources[i % m_config.sources.size()];
    m_devices.push_back(Device::create(*m_loops[i % loops], m_deviceConfig, m_config.ids[i],
                                       static_cast<int>(i), source, m_faultPlan[i]));
  }
  for (auto& loop : m_loops) {
    boost::asio::io_context* io = loop.get();
    m_threads.emplace_back([io] { io->run(); });
  }
  if (m_config.connectRate <= 0) {
    for (auto& d : m_devices) d->start();
    m_started = m_devices.size();
    return;
  }
  m_rampTimer = std::make_unique<boost::asio::steady_timer>(*m_loops[0]);
  // Posted rather than called, so that the timer and m_started are used on loop 0 during the ramp.
  boost::asio::post(*m_loops[0], [this] { ramp(); });
}

void Fleet::ramp() {
  // Starts as many devices as the rate allows by now, then waits a tick.
  const double elapsed = std::chrono::duration<double>(Clock::now() - m_startTime).count();
  // Counts from the total elapsed time, so a late tick makes up for lost starts. At rate 1000,
  // 0.0255 s allows 25 + 1 = 26 devices; the added one lets the first start immediately.
  const std::size_t due = std::min(
      m_devices.size(), static_cast<std::size_t>(std::floor(elapsed * m_config.connectRate)) + 1);
  for (; m_started < due; ++m_started) m_devices[m_started]->start();
  if (m_started >= m_devices.size()) return;
  m_rampTimer->expires_after(kRampTick);
  m_rampTimer->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) ramp();
  });
}

void Fleet::stop(Millis drain) {
  if (!m_running) return;
  m_running = false;
  if (m_rampTimer) {
    // A timer must not be used from two threads at once, so the cancel goes to the loop that owns
    // it.
    boost::asio::post(*m_loops[0], [this] { m_rampTimer->cancel(); });
  }
  for (auto& d : m_devices) d->stop(drain);
  // Devices still connecting when their stop arrives stop at once; the
  // others within `drain` of it. Give the loops a margin beyond that.
  const auto deadline = Clock::now() + drain + Millis(2000);
  for (;;) {
    // Media links end after their device: they wait for the server's end.
    const bool all = std::all_of(m_devices.begin(), m_devices.end(), [](const std::shared_ptr<Device>& d) {
      return (d->state() == Device::State::Stopped || d->state() == Device::State::Idle) &&
             d->counters().media_active.load(std::memory_order_relaxed) == 0;
    });
    // The deadline bounds the wait if a device or a media link does not finish.
    if (all || Clock::now() > deadline) break;
    std::this_thread::sleep_for(Millis(5));
  }
  // The ramp timer's last handler must be gone before the timer is.
  for (auto& w : m_work) w.reset();
  // Makes run() return even with handlers still queued. After the joins no loop thread remains
  // that could touch the timer.
  for (auto& loop : m_loops) loop->stop();
  for (auto& t : m_threads) t.join();
  m_threads.clear();
  m_rampTimer.reset();
}

FleetStats Fleet::snapshot() const { return collect(false); }

FleetStats Fleet::good_snapshot() const { return collect(true); }

FleetStats Fleet::collect(bool goodOnly) const {
  FleetStats s;
  s.elapsedSeconds = std::chrono::duration<double>(Clock::now() - m_startTime).count();
  if (!goodOnly) {
    // Entries keep the order of the configured faults, so a device's plan value indexes them
    // directly.
    for (const FaultConfig& f : m_deviceConfig->faults) {
      s.faults.emplace_back();
      s.faults.back().kind = f.kind;
    }
  }
  std::int64_t lastFirst = 0;
  for (std::size_t i = 0; i < m_devices.size(); ++i) {
    const auto& d = m_devices[i];
    const int fault = i < m_faultPlan.size() ? m_faultPlan[i] : -1;
    if (goodOnly && fault >= 0) continue;
    ++s.devices;
    if (!goodOnly && fault >= 0) {
      FaultStats& f = s.faults[static_cast<std::size_t>(fault)];
      ++f.devices;
      if (const FaultCounters* c = d->fault_counters()) f.add(*c);
    }
    const Device::State st = d->state();
    if (st == Device::State::Registering || st == Device::State::Registered || st == Device::State::Stopping)
      ++s.connected;
    if (st == Device::State::Registered) ++s.registered;
    const DeviceCounters& c = d->counters();
    const std::int64_t first = c.first_registered_ns.load(std::memory_order_relaxed);
    // Zero marks a device that has not registered yet.
    if (first != 0) {
      ++s.everRegistered;
      lastFirst = std::max(lastFirst, first);
    }
    s.add(c);
  }
  // Set only when all counted devices have registered at some time, and measured to the last of
  // their first registrations: 2.5e9 ns after the start gives 2.5.
  if (s.devices > 0 && s.everRegistered == s.devices) {
    const std::int64_t start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_startTime.time_since_epoch()).count();
    s.allRegisteredSeconds = static_cast<double>(lastFirst - start) / 1e9;
  }
  return s;
}

std::vector<std::string> Fleet::make_ids(const std::string& prefix, unsigned long long first, int count,
                                         int width) {
  std::vector<std::string> ids;
  ids.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  // Prefix "A", first 7, count 3 and width 4 give A0007, A0008 and A0009. A longer number is not
  // cut; a count of 0 or less gives an empty list.
  for (int i = 0; i < count; ++i) ids.push_back(prefix + vek::str_format("%0*llu", width, first + i));
  return ids;
}

std::vector<int> Fleet::fault_plan(std::size_t devices, const std::vector<FaultConfig>& faults) {
  std::vector<int> plan(devices, -1);
  // How many devices each fault gets; the epsilon keeps 6000 x (5000 / 6000)
  // at 5000.
  std::vector<std::size_t> want(faults.size(), 0);
  std::size_t total = 0;
  for (std::size_t k = 0; k < faults.size(); ++k) {
    const double share = std::min(1.0, std::max(0.0, faults[k].share));
    const auto n = static_cast<std::size_t>(std::floor(static_cast<double>(devices) * share + 1e-9));
    // Earlier faults have priority: for 10 devices with shares 0.7 and 0.6, the first gets 7 and
    // the second the remaining 3.
    want[k] = std::min(n, devices - total);
    total += want[k];
  }
  if (total == 0) return plan;
  // Device i is the k-th faulty one when floor((i + 1) total / devices)
  // steps past floor(i total / devices): exactly `total` of them, evenly
  // apart. Each takes the fault whose next turn ((given + 1/2) / want) is
  // soonest, so the kinds interleave and every fault gets its count.
  std::vector<std::size_t> given(faults.size(), 0);
  for (std::size_t i = 0; i < devices; ++i) {
    const unsigned long long before = static_cast<unsigned long long>(i) * total / devices;
    const unsigned long long after = static_cast<unsigned long long>(i + 1) * total / devices;
    // With 5 devices and a total of 2, the quotient steps at indexes 2 and 4. As total is at most
    // devices, one index steps by at most one.
    if (after == before) continue;
    int best = -1;
    double bestTurn = 0;
    for (std::size_t k = 0; k < faults.size(); ++k) {
      if (given[k] >= want[k]) continue;
      const double turn = (static_cast<double>(given[k]) + 0.5) / static_cast<double>(want[k]);
      // The strict comparison gives a tie to the earlier fault. Counts of 3 and 1 yield the order
      // 0, 0, 1, 0.
      if (best < 0 || turn < bestTurn) {
        best = static_cast<int>(k);
        bestTurn = turn;
      }
    }
    // best is valid here: there are exactly total steps, and the wanted counts add up to total.
    ++given[static_cast<std::size_t>(best)];
    plan[i] = best;
  }
  return plan;
}

std::vector<boost::asio::ip::address> Fleet::auto_sources(const boost::asio::ip::address& server,
                                                          int devices) {
  std::vector<boost::asio::ip::address> out;
  if (!server.is_v4() || !server.is_loopback() || devices < kAutoSourceThreshold) return out;
  // Rounds up, so 4500 devices use 3 addresses. The cap of 250 keeps the last octet at 251 or
  // below.
  const int n = std::min(250, (devices + kDevicesPerSource - 1) / kDevicesPerSource);
  for (int i = 0; i < n; ++i) {
    out.push_back(boost::asio::ip::address_v4((127u << 24) | static_cast<unsigned>(2 + i)));
  }
  return out;
}

}  // namespace sim
}  // namespace vek
