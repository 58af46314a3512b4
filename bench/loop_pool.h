#pragma once
// The event loops of a benchmark's own server or senders: one io_context per
// loop, each run by a thread of its own and kept alive by a work guard until
// stopped. Owned by the server or sender set that uses it; declare it before
// the sockets it serves so that it is destroyed after them.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vek {
namespace bench {

class LoopPool {
 public:
  explicit LoopPool(int count) {
    for (int i = 0; i < count; ++i) {
      m_loops.emplace_back(new boost::asio::io_context(1));
      m_works.emplace_back(boost::asio::make_work_guard(*m_loops.back()));
    }
  }
  ~LoopPool() { stop(); }
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // Loop i, counted round the pool.
  boost::asio::io_context& operator[](std::size_t i) { return *m_loops[i % m_loops.size()]; }

  // A thread per loop.
  void start() {
    for (auto& l : m_loops) m_threads.emplace_back([&l] { l->run(); });
  }
  // Stops every loop at once and joins their threads.
  void stop() {
    for (auto& l : m_loops) l->stop();
    join();
  }
  // Lets every loop end once its work is done, and joins their threads.
  void drain() {
    m_works.clear();
    join();
  }

 private:
  void join() {
    for (auto& t : m_threads) t.join();
    m_threads.clear();
  }

  std::vector<std::unique_ptr<boost::asio::io_context>> m_loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_works;
  std::vector<std::thread> m_threads;
};

}  // namespace bench
}  // namespace vek
