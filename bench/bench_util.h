#pragma once
// Small measuring helpers shared by the benchmark programs.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vek {
namespace bench {

// printf into a string of its own size.
inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...) {
  va_list a;
  va_start(a, f);
  va_list b;
  va_copy(b, a);
  const int n = std::vsnprintf(nullptr, 0, f, a);
  va_end(a);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&s[0], s.size() + 1, f, b);
  va_end(b);
  return s;
}

// Polls `pred` until it holds or `limit` has passed.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// CPU time of the whole process (user and system, every thread).
inline double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// BENCH_LOOPS=N in the environment: the library in this process and its
// children runs N event loops, from a settings file of the bench's own
// (VEK_CONFIG_DIR, made under /tmp) with trace level BENCH_LOG_LEVEL, else 2.
// Call before the library's first Init. Returns N, 0 when unset (the
// library's own settings then).
inline int library_settings_from_env() {
  const char* loops = getenv("BENCH_LOOPS");
  if (loops == nullptr || atoi(loops) <= 0) return 0;
  const char* level = getenv("BENCH_LOG_LEVEL");
  char dir[] = "/tmp/bench-settings-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 0;
  std::ofstream(std::string(dir) + "/global.ini")
      << "[Process]\nLog Level = " << (level != nullptr ? atoi(level) : 2) << "\n[Devlink]\nEvent Loops = "
      << atoi(loops) << "\n";
  setenv("VEK_CONFIG_DIR", dir, 1);
  return atoi(loops);
}

}  // namespace bench
}  // namespace vek
