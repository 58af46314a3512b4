#include "lib_stats.h"

namespace vek {
namespace stats {

namespace {
Stripe g_stripes[kStripes];
Cell g_tasks[kBusinessTypes];
}  // namespace

Stripe* stripes() { return g_stripes; }
Cell* task_counters() { return g_tasks; }

Stripe& my_stripe() {
  static std::atomic<unsigned> next{0};
  thread_local Stripe& mine = g_stripes[next.fetch_add(1, std::memory_order_relaxed) % kStripes];
  return mine;
}

}  // namespace stats
}  // namespace vek
