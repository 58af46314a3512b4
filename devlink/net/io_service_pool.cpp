/*
 * Runs one event loop per thread and hands the loops out in turn. start() puts each loop, its work
 * guard and its thread at the same index of three vectors, and the guard keeps run() from
 * returning while nothing is queued. Shutdown goes through io_context::stop(), not through
 * releasing the guards, so handlers still queued may never run.
 */
#include "net/io_service_pool.h"

#include <exception>
#include <stdexcept>

#include "svcommon/vek_log.h"

namespace COMMON {

io_service_pool::io_service_pool(std::size_t size) : m_size(size) {}

io_service_pool::~io_service_pool() {
  try {
    stop();
  } catch (const std::exception& e) {
    VEK_LOG(1, "COMMON::io_service_pool::~io_service_pool() - stop failed: %s", e.what());
  }
}

void io_service_pool::start() {
  for (std::size_t i = 0; i < m_size; ++i) {
    auto loop = boost::shared_ptr<boost::asio::io_context>(new boost::asio::io_context(1));
    auto work = boost::shared_ptr<work_t>(new work_t(loop->get_executor()));
    // The lambda holds its own reference to the loop, so the io_context outlives the thread's use
    // of it.
    auto thread = boost::shared_ptr<boost::thread>(
        new boost::thread([loop] { io_service_pool::run_loop(*loop); }));
    m_loops.push_back(loop);
    m_works.push_back(work);
    m_threads.push_back(thread);
  }
}

boost::asio::io_context& io_service_pool::get_io_service() {
  std::lock_guard<std::mutex> lk(m_lock);
  if (m_loops.empty()) throw std::logic_error("COMMON::io_service_pool: no event loop running");
  VEK_LOG(4, "COMMON::io_service_pool::get_io_service() - index: %d", static_cast<int>(m_next));
  boost::asio::io_context& loop = *m_loops[m_next];
  // With three loops the index goes 0, 1, 2, 0.
  m_next = (m_next + 1 < m_loops.size()) ? m_next + 1 : 0;
  return loop;
}

void io_service_pool::join() {
  for (std::size_t i = 0; i < m_loops.size(); ++i) {
    m_loops[i]->stop();
    if (i < m_threads.size() && m_threads[i]->joinable()) m_threads[i]->join();
  }
}

void io_service_pool::stop() {
  for (auto& loop : m_loops) loop->stop();
  for (auto& thread : m_threads) {
    if (thread->joinable()) thread->join();
  }
  m_threads.clear();
  // Guards go before loops, since a guard's destructor still reaches its io_context.
  m_works.clear();
  m_loops.clear();
  std::lock_guard<std::mutex> lk(m_lock);
  m_next = 0;
}

void io_service_pool::run_loop(boost::asio::io_context& ios) {
  for (;;) {
    try {
      ios.run();
      return;
    } catch (const std::exception& e) {
      VEK_LOG(1, "COMMON::io_service_pool::run_loop() - handler threw: %s", e.what());
    } catch (...) {
      VEK_LOG(1, "COMMON::io_service_pool::run_loop() - handler threw");
    }
    // run() may be entered again after an exception without restart(), unless stop() came in the
    // meantime.
    if (ios.stopped()) return;
  }
}

}  // namespace COMMON
