#pragma once
// vek::business::CBusiness: the suite's task executor. Sessions hand it the
// sending of business commands and heartbeat answers, so those never run on
// a network or host thread.
//
// Thread safety: SubmitTaskItem may be called from any thread at any time.
// Start and Stop are called by one owner, one at a time; Stop must not be
// called from a task.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#define VEK_BUSINESS_API __attribute__((visibility("default")))

namespace vek {
namespace business {

class VEK_BUSINESS_API CBusiness {
 public:
  typedef std::function<void()> task_t;

  // Result of SubmitTaskItem when the executor is not running.
  static constexpr int kRefusedNotRunning = 1;
  // Result of SubmitTaskItem for an empty callable.
  static constexpr int kRefusedEmpty = 2;

  // Nothing runs until Start. `threads` 0 picks a small default.
  explicit CBusiness(unsigned threads = 0);
  virtual ~CBusiness();

  CBusiness(const CBusiness&) = delete;
  CBusiness& operator=(const CBusiness&) = delete;

  // Starts the worker threads; 0. A running executor is left as it is.
  int Start();
  // Refuses new tasks, lets the worker threads finish every task already
  // accepted, and returns once none runs any more; 0. Start may follow.
  int Stop();
  // 0: the task will run exactly once, later, on a worker thread.
  // Non-zero: refused (not running, or an empty callable); it never runs.
  int SubmitTaskItem(task_t task);

  bool IsRunning() const;
  // Tasks accepted and not yet taken by a worker (diagnostics).
  std::size_t QueuedTasks() const;

 private:
  void Run();

  unsigned m_threadCount;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<task_t> m_queue;
  std::vector<std::thread> m_threads;
  bool m_running = false;
  bool m_stopping = false;
};

}  // namespace business
}  // namespace vek
