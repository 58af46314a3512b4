#pragma once
// COMMON::send_budget: the bytes queued for sending on all the connections
// that share it, against a limit. A connection takes from it before it
// queues and gives back when a chunk goes to the socket or is dropped, so a
// fleet of peers that stop reading holds at most the limit, not 4 MiB each.
//
// Ownership: made by the dispatcher and shared by every connection it
// owns (a connection may outlive the dispatcher while a handler still holds
// it). Thread safety: every method from any thread.

#include <atomic>
#include <cstdint>

namespace COMMON {

class send_budget {
 public:
  static constexpr std::int64_t kDefaultLimit = 1LL << 30;  // 1 GiB

  explicit send_budget(std::int64_t limit = kDefaultLimit) : m_limit(limit) {}

  // Takes `bytes` when they fit under the limit (what is queued now plus
  // them); false, taking nothing, when they do not.
  bool take(std::int64_t bytes) {
    std::int64_t now = m_queued.load(std::memory_order_relaxed);
    do {
      if (now + bytes > m_limit.load(std::memory_order_relaxed)) return false;
    } while (!m_queued.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::int64_t bytes) { m_queued.fetch_sub(bytes, std::memory_order_relaxed); }

  void set_limit(std::int64_t limit) { m_limit.store(limit, std::memory_order_relaxed); }
  std::int64_t limit() const { return m_limit.load(std::memory_order_relaxed); }
  std::int64_t queued() const { return m_queued.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> m_limit;
  std::atomic<std::int64_t> m_queued{0};
};

}  // namespace COMMON
