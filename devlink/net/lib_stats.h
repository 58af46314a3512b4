#pragma once
// vek::stats: the library's own counters, read by VEK_NetDevice_GetStats.
// Each call site adds with one relaxed increment to its thread's stripe;
// a read sums the stripes. They count from the library's load, across Init and Uninit, so a
// scraper sees totals that only grow.
//
// Thread safety: every function may be called from any thread.

#include <atomic>
#include <cstdint>

namespace vek {
namespace stats {

enum Counter {
  kConnectionsAccepted,  // by the server
  kConnectionsStarted,   // accepted or connected out, and started
  kConnectionsClosed,    // started connections that ended
  kUnitsReceived,        // packets and media frames cut from the streams
  kUnitsSent,            // packets queued to a connection
  kBytesReceived,
  kBytesSent,
  kBadStreams,           // streams closed for bytes that form no packet
  kFramesDelivered,      // to the host's frame callback
  kFramesDropped,        // no callback, no open task, or too short for its head
  kCounterCount
};

// Tasks handed to the executor, by business type (em_buss_type, 0 to 8).
constexpr int kBusinessTypes = 9;

struct alignas(64) Cell {
  std::atomic<std::uint64_t> value{0};
};

// The counters of one group of threads: each thread adds to its own
// stripe's (relaxed, on lines no other stripe touches), and a read sums the
// stripes, so loop threads counting every frame never share a cache line.
constexpr int kStripes = 16;
struct alignas(64) Stripe {
  std::atomic<std::uint64_t> value[kCounterCount];
};

// The process's counters.
Stripe* stripes();
Cell* task_counters();
// This thread's stripe.
Stripe& my_stripe();

inline void add(Counter c, std::uint64_t n = 1) {
  my_stripe().value[c].fetch_add(n, std::memory_order_relaxed);
}
inline void add_task(int businessType) {
  if (businessType >= 0 && businessType < kBusinessTypes)
    task_counters()[businessType].value.fetch_add(1, std::memory_order_relaxed);
}
inline std::uint64_t get(Counter c) {
  std::uint64_t sum = 0;
  for (int i = 0; i < kStripes; ++i) sum += stripes()[i].value[c].load(std::memory_order_relaxed);
  return sum;
}
inline std::uint64_t get_tasks(int businessType) {
  return task_counters()[businessType].value.load(std::memory_order_relaxed);
}

}  // namespace stats
}  // namespace vek
