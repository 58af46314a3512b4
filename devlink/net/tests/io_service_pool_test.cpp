/*
 * Checks how the pool hands out its event loops, keeps their threads alive and ends them. Handlers
 * posted to a loop report back through a promise, and each wait for one is limited to five
 * seconds. Loops can be had only between start and stop, and a later start makes the pool usable
 * again.
 */
#include "net/io_service_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/thread/exceptions.hpp>

namespace {

using COMMON::io_service_pool;

TEST(IoServicePool, HandsOutLoopsInTurnAndNoneWhenEmpty) {
  io_service_pool empty(0);
  empty.start();
  EXPECT_THROW(empty.get_io_service(), std::logic_error);

  io_service_pool pool(3);
  EXPECT_THROW(pool.get_io_service(), std::logic_error);  // not started
  pool.start();
  std::vector<boost::asio::io_context*> got;
  // Seven calls on three loops go 0, 1, 2, 0, 1, 2, 0, so got[3] and got[6] are the first loop
  // again.
  for (int i = 0; i < 7; ++i) got.push_back(&pool.get_io_service());
  EXPECT_NE(got[0], got[1]);
  EXPECT_NE(got[1], got[2]);
  EXPECT_NE(got[0], got[2]);
  EXPECT_EQ(got[3], got[0]);
  EXPECT_EQ(got[6], got[0]);

  pool.stop();
  EXPECT_THROW(pool.get_io_service(), std::logic_error);
  pool.start();  // a stopped pool builds new loops
  std::promise<void> ran;
  boost::asio::post(pool.get_io_service(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(IoServicePool, ThrowingHandlerDoesNotEndItsThread) {
  io_service_pool pool(1);
  pool.start();
  boost::asio::io_context& loop = pool.get_io_service();
  // The pool has one thread, so the second handler can run only if this exception did not end it.
  boost::asio::post(loop, [] { throw std::runtime_error("bad handler"); });
  std::promise<void> ran;
  boost::asio::post(loop, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(IoServicePool, JoinOrStopOnItsOwnThreadFailsWithoutHanging) {
  struct Case {
    const char* name;
    void (io_service_pool::*call)();
  };
  for (const Case& c : {Case{"join", &io_service_pool::join}, Case{"stop", &io_service_pool::stop}}) {
    SCOPED_TRACE(c.name);
    io_service_pool pool(3);
    pool.start();
    std::promise<int> code;
    // The call is made on one of the pool's own threads, which cannot wait for its own end, so it
    // must throw; the promise carries the error code out.
    boost::asio::post(pool.get_io_service(), [&] {
      try {
        (pool.*c.call)();
        code.set_value(0);
      } catch (const boost::thread_resource_error& e) {
        code.set_value(e.code().value());
      }
    });
    auto f = code.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), static_cast<int>(boost::system::errc::resource_deadlock_would_occur));
    EXPECT_EQ(static_cast<int>(boost::system::errc::resource_deadlock_would_occur), 35);
    pool.stop();  // from outside it completes
  }
}

}  // namespace
