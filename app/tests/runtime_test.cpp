#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "app/runtime.h"

using namespace std::chrono_literals;
using vt::app::Runtime;

TEST(Runtime, TaskFailuresAreContainedAndReported) {
  Runtime rt({2, 2});
  std::promise<std::string> failed;
  rt.spawn([] { throw std::runtime_error("disk on fire"); },
           [&](const std::string& text) { failed.set_value(text); });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "disk on fire");

  // A throw that is not an exception, a failing failure handler and a task
  // without a handler leave the workers serving.
  std::promise<std::string> odd;
  rt.spawn_blocking([] { throw 42; }, [&](const std::string& text) { odd.set_value(text); });
  EXPECT_EQ(odd.get_future().get(), "task failed");
  rt.spawn([] { throw std::runtime_error("x"); }, [](const std::string&) { throw std::runtime_error("y"); });
  rt.spawn([] { throw std::runtime_error("unhandled"); });
  std::promise<void> still;
  rt.spawn([&] { still.set_value(); });
  EXPECT_EQ(still.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, BlockingWorkLeavesWorkersFree) {
  Runtime rt({1, 2});
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto slow = rt.run_blocking([gate] {
    gate.wait();
    return 7;
  });
  // The only worker still answers while the blocking pool is busy.
  std::promise<void> answered;
  rt.spawn([&] { answered.set_value(); });
  EXPECT_EQ(answered.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(slow.get(), 7);

  auto failing = rt.run_blocking([]() -> int { throw std::runtime_error("no database"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Runtime, TimersFireOnceAndCancel) {
  Runtime rt({2, 1});
  std::promise<void> fired;
  auto t0 = std::chrono::steady_clock::now();
  auto timer = rt.after(30ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  std::atomic<bool> ran{false};
  auto cancelled = rt.after(20ms, [&] { ran = true; });
  cancelled->cancel();
  std::promise<void> later;
  rt.after(60ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_FALSE(ran);
}

TEST(Runtime, ManyTasksAllRunAndShutdownWaits) {
  std::atomic<int> count{0};
  {
    Runtime rt({3, 3});
    std::promise<void> all;
    for (int i = 0; i < 1000; ++i) {
      auto bump = [&] {
        if (++count == 1000) all.set_value();
      };
      if (i % 2)
        rt.spawn(bump);
      else
        rt.spawn_blocking(bump);
    }
    all.get_future().wait();
    // A timer still pending at shutdown is dropped without running.
    rt.after(1h, [&] { count = -1; });
  }
  EXPECT_EQ(count, 1000);
}

// Far more tasks than the pool keeps all block at once, and each then waits
// on blocking work of its own: every one finishes, and the pool shrinks back
// to what it keeps once they are done.
TEST(Runtime, PoolGrowsPastEveryBusyThreadAndItsTasksNeverWaitOnEachOther) {
  constexpr int kTasks = 40;
  Runtime rt({.workers = 1, .blocking = 2, .linger = 1ms});
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0, finished = 0, inline_runs = 0;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn_blocking([&, i] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Bounded only so a failing run still ends.
      cv.wait_for(lock, 60s, [&] { return arrived == kTasks; });
      lock.unlock();
      const auto self = std::this_thread::get_id();
      const auto [value, ran_on] = rt.run_blocking([i] { return std::pair(i * 2, std::this_thread::get_id()); }).get();
      lock.lock();
      if (value == i * 2) ++finished;
      if (ran_on == self) ++inline_runs;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return arrived == kTasks; })) << arrived << " tasks ever ran at once";
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return finished == arrived; })) << finished << " of " << arrived;
  EXPECT_EQ(inline_runs, kTasks);
  lock.unlock();

  auto settled = [&] {
    auto count = rt.blocking_count();
    return count.threads == 2 && count.busy == 0;
  };
  for (int i = 0; i < 60000 && !settled(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(settled()) << rt.blocking_count().threads << " threads, " << rt.blocking_count().busy << " busy";
}
