#include "vek/business/CBusiness.h"

#include <algorithm>

namespace vek {
namespace business {

CBusiness::CBusiness(unsigned threads) {
  if (threads == 0) {
    // Tasks are short sends; a few threads keep one slow peer from holding
    // up the others without crowding the event loops.
    threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  }
  m_threadCount = threads;
}

CBusiness::~CBusiness() { Stop(); }

int CBusiness::Start() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_running) return 0;
  m_running = true;
  m_stopping = false;
  for (unsigned i = 0; i < m_threadCount; ++i) m_threads.emplace_back([this] { Run(); });
  return 0;
}

int CBusiness::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running) return 0;
    m_running = false;
    m_stopping = true;
    threads.swap(m_threads);
  }
  m_wake.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> guard(m_lock);
  m_stopping = false;
  return 0;
}

int CBusiness::SubmitTaskItem(task_t task) {
  if (!task) return kRefusedEmpty;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_running) return kRefusedNotRunning;
    m_queue.push_back(std::move(task));
  }
  m_wake.notify_one();
  return 0;
}

std::size_t CBusiness::QueuedTasks() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_queue.size();
}

bool CBusiness::IsRunning() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_running;
}

void CBusiness::Run() {
  for (;;) {
    task_t task;
    {
      std::unique_lock<std::mutex> guard(m_lock);
      m_wake.wait(guard, [this] { return !m_queue.empty() || m_stopping; });
      // Accepted tasks are drained before the threads end: each runs once.
      if (m_queue.empty()) return;
      task = std::move(m_queue.front());
      m_queue.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the worker keeps serving the others.
    }
  }
}

}  // namespace business
}  // namespace vek
