/*
 * Takes the executor through its life: refusal while it is not running, tasks from two threads at
 * once, a restart, and a task that throws. Stop drains the queue and joins the workers, so the
 * counters are final when it returns and the checks after it need no waiting.
 */
#include "vek/business/CBusiness.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

using vek::business::CBusiness;

TEST(CBusiness, RefusesBeforeStartAndAfterStop) {
  CBusiness exec(2);
  std::atomic<int> ran{0};
  EXPECT_NE(0, exec.SubmitTaskItem([&] { ++ran; }));
  exec.Start();
  // The executor is running here, so it is the empty callable that gets refused.
  EXPECT_NE(0, exec.SubmitTaskItem(CBusiness::task_t()));
  exec.Stop();
  EXPECT_NE(0, exec.SubmitTaskItem([&] { ++ran; }));
  EXPECT_EQ(0, ran.load());
}

TEST(CBusiness, EveryAcceptedTaskRunsOnceOffTheCallerBeforeStopReturns) {
  CBusiness exec(3);
  exec.Start();
  constexpr int kTasks = 5000;
  std::atomic<int> ran{0};
  std::atomic<int> onCaller{0};
  const auto caller = std::this_thread::get_id();
  std::thread other([&] {
    for (int i = 0; i < kTasks / 2; ++i)
      ASSERT_EQ(0, exec.SubmitTaskItem([&] { ++ran; }));
  });
  for (int i = 0; i < kTasks / 2; ++i) {
    ASSERT_EQ(0, exec.SubmitTaskItem([&] {
      if (std::this_thread::get_id() == caller) ++onCaller;
      // Slows the workers so that tasks are likely still queued when Stop is called.
      std::this_thread::sleep_for(std::chrono::microseconds(10));
      ++ran;
    }));
  }
  other.join();
  exec.Stop();
  EXPECT_EQ(kTasks, ran.load());
  EXPECT_EQ(0, onCaller.load());
}

TEST(CBusiness, StopWaitsForARunningTaskAndRestartWorks) {
  CBusiness exec(1);
  for (int round = 0; round < 3; ++round) {
    exec.Start();
    std::atomic<bool> started{false}, finished{false};
    ASSERT_EQ(0, exec.SubmitTaskItem([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    }));
    while (!started) std::this_thread::yield();
    exec.Stop();
    EXPECT_TRUE(finished.load());
  }
}

TEST(CBusiness, ATaskThatThrowsDoesNotEndItsWorker) {
  // With a single worker, the second task can run only if that thread survived the first.
  CBusiness exec(1);
  exec.Start();
  std::atomic<int> ran{0};
  ASSERT_EQ(0, exec.SubmitTaskItem([] { throw 1; }));
  ASSERT_EQ(0, exec.SubmitTaskItem([&] { ++ran; }));
  exec.Stop();
  EXPECT_EQ(1, ran.load());
}
