#include "Fleet.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>

#include "codec/str_format.h"

namespace vek {
namespace sim {

using Clock = std::chrono::steady_clock;

namespace {

constexpr Millis kRampTick{10};

}  // namespace

Fleet::Fleet(FleetConfig config) : m_config(std::move(config)) {
  if (!m_config.device.commands) m_config.device.commands = CommandTable::signalling();
  m_deviceConfig = std::make_shared<const DeviceConfig>(m_config.device);
  const int threads = std::max(1, m_config.threads);
  for (int i = 0; i < threads; ++i) {
    m_loops.push_back(std::make_unique<boost::asio::io_context>(1));
    m_work.push_back(boost::asio::make_work_guard(*m_loops.back()));
  }
}

Fleet::~Fleet() { stop(Millis(0)); }

void Fleet::start() {
  if (m_running || !m_devices.empty()) return;
  m_running = true;
  m_startTime = Clock::now();
  const std::size_t loops = m_loops.size();
  m_devices.reserve(m_config.ids.size());
  for (std::size_t i = 0; i < m_config.ids.size(); ++i) {
    boost::asio::ip::address source;
    if (!m_config.sources.empty()) source = m_config.sources[i % m_config.sources.size()];
    m_devices.push_back(
        Device::create(*m_loops[i % loops], m_deviceConfig, m_config.ids[i], static_cast<int>(i), source));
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
  boost::asio::post(*m_loops[0], [this] { ramp(); });
}

void Fleet::ramp() {
  // Starts as many devices as the rate allows by now, then waits a tick.
  const double elapsed = std::chrono::duration<double>(Clock::now() - m_startTime).count();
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
    if (all || Clock::now() > deadline) break;
    std::this_thread::sleep_for(Millis(5));
  }
  // The ramp timer's last handler must be gone before the timer is.
  for (auto& w : m_work) w.reset();
  for (auto& loop : m_loops) loop->stop();
  for (auto& t : m_threads) t.join();
  m_threads.clear();
  m_rampTimer.reset();
}

FleetStats Fleet::snapshot() const {
  FleetStats s;
  s.elapsedSeconds = std::chrono::duration<double>(Clock::now() - m_startTime).count();
  s.devices = m_devices.size();
  std::int64_t lastFirst = 0;
  for (const auto& d : m_devices) {
    const Device::State st = d->state();
    if (st == Device::State::Registering || st == Device::State::Registered || st == Device::State::Stopping)
      ++s.connected;
    if (st == Device::State::Registered) ++s.registered;
    const DeviceCounters& c = d->counters();
    const std::int64_t first = c.first_registered_ns.load(std::memory_order_relaxed);
    if (first != 0) {
      ++s.everRegistered;
      lastFirst = std::max(lastFirst, first);
    }
    s.add(c);
  }
  if (!m_devices.empty() && s.everRegistered == m_devices.size()) {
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
  for (int i = 0; i < count; ++i) ids.push_back(prefix + vek::str_format("%0*llu", width, first + i));
  return ids;
}

std::vector<boost::asio::ip::address> Fleet::auto_sources(const boost::asio::ip::address& server,
                                                          int devices) {
  std::vector<boost::asio::ip::address> out;
  if (!server.is_v4() || !server.is_loopback() || devices < kAutoSourceThreshold) return out;
  const int n = std::min(250, (devices + kDevicesPerSource - 1) / kDevicesPerSource);
  for (int i = 0; i < n; ++i) {
    out.push_back(boost::asio::ip::address_v4((127u << 24) | static_cast<unsigned>(2 + i)));
  }
  return out;
}

}  // namespace sim
}  // namespace vek
