#pragma once
// Test support for the long runs (soak and hostile-peer tests): their
// counts, the process's memory figures, the library's managers, and whether
// a sanitizer runtime (which keeps freed memory) is in the process.

#include <cstdlib>
#include <fstream>
#include <string>

#include "api/control.h"
#include "dispatch/NetManager.h"
#include "registry/DeviceManager.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEK_SANITIZED 1
#endif
#endif

namespace vek {
namespace testsupport {

// VEK_SOAK=full: the counts the runs are meant for, else the CI ones.
inline bool full_counts() {
  const char* v = std::getenv("VEK_SOAK");
  return v != nullptr && std::string(v) == "full";
}
inline int soak(int ci, int full) { return full_counts() ? full : ci; }

// A figure of /proc/self/status in kB ("VmRSS:", "VmSize:"); -1 when absent.
inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k) {
    if (k == key) {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

inline boost::shared_ptr<vek::device::DeviceManager> registry() {
  return vek::device::control::GetInstance()->GetDeviceManager();
}
inline boost::shared_ptr<vek::device::NetManager> dispatcher() {
  return vek::device::control::GetInstance()->GetNetManager();
}

}  // namespace testsupport
}  // namespace vek
