#pragma once
// Test support: polls a condition until it holds or a time limit passes.

#include <chrono>
#include <functional>
#include <thread>

namespace vek {
namespace testsupport {

// Polls pred until it holds; false on timeout.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
}  // namespace vek
