#pragma once
// COMMON::io_service_pool: a fixed number of event loops, each run by a
// thread of its own and kept alive by a work guard while idle, handed out
// round robin.
//
// Ownership: the pool owns its loops, guards and threads. Everything that
// lives on a loop (acceptors, connections) must be destroyed before the
// pool is stopped or destroyed, and after its loops have stopped running
// (join), as the dispatcher does.
//
// Thread safety: get_io_service may be called from any thread while the pool
// is started. start, join, stop and the destructor are called by the owner,
// one at a time, never on one of the pool's threads: join and stop called
// there fail with the thread library's "trying joining itself" error
// (resource_deadlock_would_occur) instead of hanging.

#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

namespace COMMON {

class io_service_pool : private boost::noncopyable {
 public:
  typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_t;

  explicit io_service_pool(std::size_t size);
  virtual ~io_service_pool();

  void start();
  // The next loop in turn. Throws std::logic_error when the pool holds no
  // loop (not started, stopped, or built with size 0).
  boost::asio::io_context& get_io_service();
  // Stops each loop and joins its thread, in order; the loops stay.
  void join();
  // Stops and joins every loop, then releases threads, guards and loops.
  void stop();

  // Body of every loop thread (the pool's and each outgoing link's): runs
  // the loop until it is stopped. An exception that escapes a handler is
  // logged and the loop goes on, so one bad handler never ends a thread.
  static void run_loop(boost::asio::io_context& ios);

 private:
  std::mutex m_lock;  // next index
  std::vector<boost::shared_ptr<boost::asio::io_context>> m_loops;
  std::vector<boost::shared_ptr<work_t>> m_works;
  std::vector<boost::shared_ptr<boost::thread>> m_threads;
  std::size_t m_next = 0;
  const std::size_t m_size;
};

}  // namespace COMMON
