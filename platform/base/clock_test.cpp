/*
 * Checks that waits end at the deadline or as soon as their condition holds. The ManualClock tests
 * start threads and move time by hand, while the last two let 20 ms really pass on the
 * process-wide clocks.
 */
#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WaitersWakeOnlyWhenAdvancedPastDeadline) {
  platform::ManualClock clock;
  auto start = clock.now();
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    clock.sleepFor(10s);
    done = true;
  });
  // The sleeper must have fixed its deadline before time moves. Were the clock advanced by 9 s
  // first, it would sleep until 19 s and the join below would hang.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(9s);
  // Still waiting: the deadline is not reached.
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_FALSE(done);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.now() - start, 10s);
}

// Nobody advances the clock, so only the flag can end the wait. Either order works: if the thread
// gets the mutex first, the condition already holds on entry.
TEST(ManualClock, WaitEndsEarlyWhenReady) {
  platform::ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::thread t([&] {
    std::lock_guard<std::mutex> g(m);
    flag = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(clock.waitFor(lock, cv, 1h, [&] { return flag; }));
  lock.unlock();
  t.join();
}

TEST(ManualClock, TimesOutAndSeesManyWaiters) {
  platform::ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  std::atomic<int> timedOut{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!clock.waitFor(lock, cv, 5s, [] { return false; })) ++timedOut;
    });
  }
  ASSERT_TRUE(clock.awaitWaiters(8));
  // Called without holding `m`, since advancing needs that mutex to wake each waiter.
  clock.advance(5s);
  for (auto& t : threads) t.join();
  EXPECT_EQ(timedOut, 8);
  // Each wait removes its entry before returning, so none is left after the joins.
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(RealClock, ShortWaitTimesOut) {
  auto& clock = platform::Clock::real();
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.waitFor(lock, cv, 20ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
}

TEST(MonotonicClock, ReadsTheSteadyClockAndWaitsOnIt) {
  auto& clock = platform::Clock::monotonic();
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  const auto read = clock.now().time_since_epoch();
  // Readings on both sides enclose the clock's own, which shows that it counts from the same start
  // as steady_clock.
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.waitFor(lock, cv, 20ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
