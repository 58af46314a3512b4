#include "lib_stats.h"

namespace vek {
namespace stats {

namespace {
Cell g_counters[kCounterCount];
Cell g_tasks[kBusinessTypes];
}  // namespace

Cell* counters() { return g_counters; }
Cell* task_counters() { return g_tasks; }

}  // namespace stats
}  // namespace vek
