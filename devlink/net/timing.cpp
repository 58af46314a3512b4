#include "net/timing.h"

#include <sys/time.h>

#include <atomic>
#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace vek {
namespace timing {
namespace {
// The only mutable state here is the test seam; it stays zero in production.
std::atomic<long long> g_shift_us{0};
std::atomic<int> g_sweep_period_ms{0};
std::atomic<int> g_liveness_periods{0};
std::atomic<int> g_upgrade_retry_wait_ms{-1};
std::atomic<int> g_direct_connect_wait_ms{0};
}  // namespace

boost::posix_time::ptime now() {
  // The local time of microsec_clock::local_time, without its localtime_r
  // on every call: that takes glibc's one time-zone lock, and every read
  // and every media frame reads this clock. The offset from UTC is looked
  // up once per second per thread.
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  thread_local std::time_t cachedSecond = -1;
  thread_local long cachedOffset = 0;
  if (tv.tv_sec != cachedSecond) {
    std::tm local{};
    cachedOffset = ::localtime_r(&tv.tv_sec, &local) != nullptr ? local.tm_gmtoff : 0;
    cachedSecond = tv.tv_sec;
  }
  return boost::posix_time::from_time_t(tv.tv_sec + cachedOffset) +
         boost::posix_time::microseconds(tv.tv_usec +
                                         g_shift_us.load(std::memory_order_relaxed));
}

std::time_t now_seconds() {
  return std::time(nullptr) +
         static_cast<std::time_t>(g_shift_us.load(std::memory_order_relaxed) / 1000000);
}

int sweep_period_ms() {
  const int v = g_sweep_period_ms.load(std::memory_order_relaxed);
  return v > 0 ? v : kSweepPeriodMs;
}

int liveness_periods() {
  const int v = g_liveness_periods.load(std::memory_order_relaxed);
  return v > 0 ? v : kLivenessPeriods;
}

int upgrade_retry_wait_ms() {
  const int v = g_upgrade_retry_wait_ms.load(std::memory_order_relaxed);
  return v >= 0 ? v : kUpgradeRetryWaitMs;
}

int direct_connect_wait_ms() {
  const int v = g_direct_connect_wait_ms.load(std::memory_order_relaxed);
  return v > 0 ? v : kDirectConnectWaitMs;
}

namespace testing {
void advance(boost::posix_time::time_duration d) {
  g_shift_us.fetch_add(d.total_microseconds(), std::memory_order_relaxed);
}
void set_sweep_period_ms(int ms) { g_sweep_period_ms.store(ms, std::memory_order_relaxed); }
void set_liveness_periods(int periods) {
  g_liveness_periods.store(periods, std::memory_order_relaxed);
}
void set_upgrade_retry_wait_ms(int ms) {
  g_upgrade_retry_wait_ms.store(ms, std::memory_order_relaxed);
}
void set_direct_connect_wait_ms(int ms) {
  g_direct_connect_wait_ms.store(ms, std::memory_order_relaxed);
}
void reset() {
  g_direct_connect_wait_ms.store(0, std::memory_order_relaxed);
  g_upgrade_retry_wait_ms.store(-1, std::memory_order_relaxed);
  g_shift_us.store(0, std::memory_order_relaxed);
  g_sweep_period_ms.store(0, std::memory_order_relaxed);
  g_liveness_periods.store(0, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace timing
}  // namespace vek
