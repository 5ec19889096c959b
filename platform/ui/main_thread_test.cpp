/*
 * Checks the timer and posting rules of both MainThread implementations. The manual cases share a
 * fixture whose clock moves only through advance(), so deadlines are exact and no timer case waits
 * for real time. The Qt case runs a real QCoreApplication and pumps its events itself until the
 * expected work has run.
 */
#include "platform/ui/main_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <string>
#include <thread>
#include <vector>

namespace platform::ui {
namespace {

using namespace std::chrono_literals;

class ManualMainThreadTest : public ::testing::Test {
 protected:
  // Seconds since the test began, on the manual clock.
  double elapsed() const { return std::chrono::duration<double>(clock.now() - start).count(); }

  // Declared before `start` and `main` because members are initialized in this order and both need
  // the clock.
  ManualClock clock;
  Clock::TimePoint start = clock.now();
  ManualMainThread main{clock};
  std::vector<std::string> log;
};

TEST_F(ManualMainThreadTest, TimersRunInOrderEachAtItsOwnTime) {
  main.postAfter(5s, [&] { log.push_back("five@" + std::to_string(elapsed())); });
  main.repeat(2s, [&] { log.push_back("tick@" + std::to_string(elapsed())); });
  main.postAfter(1s, [&] {
    log.push_back("one@" + std::to_string(elapsed()));
    // Armed from inside a timer, it still runs within the same advance, at 1 + 3 s.
    main.postAfter(3s, [&] { log.push_back("inner@" + std::to_string(elapsed())); });
  });
  // At 4 s two timers are due: the repeat was armed at 0 s and the inner one at 1 s, so the tick
  // is logged first. The tick at 6 s shows that a deadline equal to the end of the advance still
  // runs.
  main.advance(6s);
  // At equal deadlines the timer armed first runs first.
  EXPECT_EQ(log, (std::vector<std::string>{"one@1.000000", "tick@2.000000", "tick@4.000000",
                                           "inner@4.000000", "five@5.000000", "tick@6.000000"}));
  EXPECT_DOUBLE_EQ(elapsed(), 6.0);
  EXPECT_EQ(main.pendingTimers(), 1u);  // the repeating one
}

TEST_F(ManualMainThreadTest, NothingRunsBeforeItsDeadline) {
  int runs = 0;
  main.postAfter(10s, [&] { ++runs; });
  // One millisecond short of the deadline; the next step lands exactly on it.
  main.advance(9999ms);
  EXPECT_EQ(runs, 0);
  main.advance(1ms);
  EXPECT_EQ(runs, 1);
  main.advance(60s);
  EXPECT_EQ(runs, 1);
}

TEST_F(ManualMainThreadTest, CancelledTimersNeverRunAndARepeatCanStopItself) {
  int once = 0, ticks = 0;
  MainThread::TimerId id = main.postAfter(1s, [&] { ++once; });
  // Captured by reference, since repeat() returns the id only after the callback is built; the
  // callback first reads it during advance().
  MainThread::TimerId tick = 0;
  tick = main.repeat(1s, [&] {
    if (++ticks == 3) main.cancel(tick);
  });
  main.cancel(id);
  main.cancel(id);  // twice is harmless
  main.advance(10s);
  EXPECT_EQ(once, 0);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST_F(ManualMainThreadTest, WorkPostedFromAnotherThreadRunsOnTheCallingThread) {
  const auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread worker([&] { main.post([&] { ranOn = std::this_thread::get_id(); }); });
  // The task runs inside runUntil on this thread, so `ranOn` needs no lock. A default id means it
  // has not run yet.
  EXPECT_TRUE(main.runUntil([&] { return ranOn != std::thread::id(); }));
  worker.join();
  EXPECT_EQ(ranOn, self);
}

TEST_F(ManualMainThreadTest, RunUntilGivesUpAfterItsLimit) {
  EXPECT_FALSE(main.runUntil([] { return false; }, 20ms));
}

int argc = 1;
char arg0[] = "main_thread_test";
char* argv[] = {arg0, nullptr};

TEST(QtMainThread, PostsFromAnyThreadAndRunsTimersOnTheEventLoop) {
  QCoreApplication app(argc, argv);
  QtMainThread main;
  const auto gui = std::this_thread::get_id();
  std::vector<std::string> log;
  bool cancelledRan = false;
  MainThread::TimerId cancelled = main.postAfter(1ms, [&] { cancelledRan = true; });
  main.cancel(cancelled);
  int ticks = 0;
  MainThread::TimerId tick = 0;
  tick = main.repeat(1ms, [&] {
    if (++ticks == 3) main.cancel(tick);
  });
  main.postAfter(5ms, [&] { log.push_back("later"); });
  std::thread worker([&] {
    main.post(
        [&] { log.push_back(std::this_thread::get_id() == gui ? "posted-on-gui" : "wrong"); });
  });
  // Joined before any event is processed, so the posted task is already queued when pumping
  // starts.
  worker.join();
  QElapsedTimer waited;
  waited.start();
  // The 30 s bound makes a lost task fail the checks below instead of hanging the test.
  while ((log.size() < 2 || ticks < 3) && waited.elapsed() < 30000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"posted-on-gui", "later"}));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(cancelledRan);
  EXPECT_LT(main.now() - Clock::real().now(), 1s);
}

}  // namespace
}  // namespace platform::ui
