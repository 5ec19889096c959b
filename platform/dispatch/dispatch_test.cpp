#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

// Real-time safety limit for waits on other threads; reached only when something is broken.
constexpr auto kLimit = 10s;
// How long a test watches for something that must not happen (a firing, a wake-up). Time-based
// rules run on the manual clock, so this only gives a wrong early event a chance to show.
constexpr auto kQuiet = 50ms;

// A count that other threads raise and a test waits on.
class Counter {
 public:
  void add() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++value_;
    cv_.notify_all();
  }
  bool waitFor(int target, std::chrono::milliseconds limit = kLimit) {
    return waitUntil(target, std::chrono::steady_clock::now() + limit);
  }
  bool waitUntil(int target, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return value_ >= target; });
  }
  int value() {
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Holds tasks until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kLimit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Tracks how many tasks run at the same time.
class Overlap {
 public:
  void enter() {
    int now = ++running_;
    int seen = max_.load();
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --running_; }
  int max() const { return max_.load(); }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> max_{0};
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Behaviour every queue shares.

struct QueueKind {
  const char* name;
  std::function<std::unique_ptr<Queue>(std::string)> make;
};

class AnyQueueTest : public ::testing::TestWithParam<QueueKind> {
 protected:
  std::unique_ptr<Queue> make(std::string label = "com.ziruvod.test.queue") {
    return GetParam().make(std::move(label));
  }
};

TEST_P(AnyQueueTest, SyncRunsTheTaskBeforeReturning) {
  auto queue = make();
  std::thread::id ranOn;
  int value = 0;
  queue->sync([&] {
    ranOn = std::this_thread::get_id();
    value = 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST_P(AnyQueueTest, ThrowingTaskIsLoggedAndTheQueueKeepsRunning) {
  log::Capture capture;
  auto queue = make("com.ziruvod.test.throws");
  // sync() must come back even when its task throws.
  queue->sync([] { throw std::runtime_error("boom secret-value"); });
  queue->sync([] { throw 42; });
  Counter after;
  for (int i = 0; i < 3; ++i) {
    queue->async([] { throw std::logic_error("again"); });
    queue->async([&] { after.add(); });
  }
  EXPECT_TRUE(after.waitFor(3));

  EXPECT_TRUE(capture.has(log::Level::Error, "task on com.ziruvod.test.throws threw: <private>",
                          "dispatch"));
  EXPECT_TRUE(capture.has(log::Level::Error,
                          "task on com.ziruvod.test.throws threw a non-standard exception",
                          "dispatch"));
  // The exception's text may carry anything; it stays out of the log.
  EXPECT_FALSE(capture.contains("secret-value"));
}

TEST_P(AnyQueueTest, DestructorRunsEveryTaskAlreadySubmitted) {
  std::atomic<int> ran{0};
  {
    auto queue = make();
    Gate gate;
    queue->async([&] {
      gate.wait();
      ++ran;
    });
    for (int i = 0; i < 50; ++i) {
      queue->async([&] {
        std::this_thread::yield();
        ++ran;
      });
    }
    gate.open();
  }
  EXPECT_EQ(ran.load(), 51);
}

TEST_P(AnyQueueTest, DestroyedFromItsOwnTaskDoesNotHang) {
  Queue* queue = make().release();
  // Shared with the tasks: on a pool they may still be returning when the test ends.
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<Counter>();
  queue->async([gate, ran] {
    gate->wait();
    ran->add();
  });
  queue->async([queue] { delete queue; });
  queue->async([ran] { ran->add(); });  // submitted before the delete can run
  gate->open();
  EXPECT_TRUE(ran->waitFor(2));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AnyQueueTest,
    ::testing::Values(QueueKind{"Serial",
                                [](std::string label) -> std::unique_ptr<Queue> {
                                  return std::make_unique<SerialQueue>(std::move(label));
                                }},
                      QueueKind{"Concurrent",
                                [](std::string label) -> std::unique_ptr<Queue> {
                                  return std::make_unique<ConcurrentQueue>(std::move(label));
                                }},
                      QueueKind{"ConcurrentOneThread",
                                [](std::string label) -> std::unique_ptr<Queue> {
                                  return std::make_unique<ConcurrentQueue>(std::move(label), 1);
                                }}),
    [](const ::testing::TestParamInfo<QueueKind>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// SerialQueue

TEST(SerialQueueTest, RunsTasksOneAtATimeInSubmissionOrder) {
  SerialQueue queue("com.ziruvod.test.serial");
  EXPECT_EQ(queue.label(), "com.ziruvod.test.serial");
  Overlap overlap;
  std::vector<int> order;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    queue.async([&, i] {
      overlap.enter();
      std::this_thread::yield();
      order.push_back(i);
      overlap.leave();
    });
  }
  queue.sync([] {});
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(overlap.max(), 1);
}

TEST(SerialQueueTest, IsCurrentOnlyOnItsOwnThread) {
  SerialQueue queue("a");
  SerialQueue other("b");
  bool onOwn = false, onOther = true;
  queue.sync([&] { onOwn = queue.isCurrent(); });
  other.sync([&] { onOther = queue.isCurrent(); });
  EXPECT_TRUE(onOwn);
  EXPECT_FALSE(onOther);
  EXPECT_FALSE(queue.isCurrent());
}

// A thread that reads many peers takes its service queue's turn while the queue is free and
// runs the handlers itself, as the queue.
TEST(SerialQueueTurnTest, RunsTasksOnTheTakingThreadAsTheQueueAndHoldsTheRestBack) {
  SerialQueue queue("com.ziruvod.test.turn");
  std::vector<std::pair<std::string, std::thread::id>> ran;  // written on the queue only
  bool current = false;
  {
    auto turn = queue.handle().take();
    ASSERT_TRUE(turn);
    turn->run([&] {
      current = queue.isCurrent();
      ran.emplace_back("run", std::this_thread::get_id());
    });
    // Submitted while the turn is held: it waits, and the queue's thread cannot run it.
    queue.async([&] { ran.emplace_back("submitted", std::this_thread::get_id()); });
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_FALSE(queue.handle().take());
  }  // let go of: what waits runs here first
  EXPECT_TRUE(current);
  EXPECT_FALSE(queue.isCurrent());
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], std::make_pair(std::string("run"), std::this_thread::get_id()));
  EXPECT_EQ(ran[1], std::make_pair(std::string("submitted"), std::this_thread::get_id()));
  // The queue's own thread runs what comes next.
  std::thread::id later;
  queue.sync([&] { later = std::this_thread::get_id(); });
  EXPECT_NE(later, std::this_thread::get_id());
}

TEST(SerialQueueTurnTest, NoTurnWhileTheQueueIsBusyOrFromAQueue) {
  SerialQueue queue("com.ziruvod.test.busy");
  SerialQueue other("com.ziruvod.test.other");
  const auto handle = queue.handle();
  Gate gate;
  Counter entered;
  queue.async([&] {
    entered.add();
    gate.wait();
  });
  ASSERT_TRUE(entered.waitFor(1));
  EXPECT_FALSE(handle.take());  // a task runs
  queue.async([] {});
  gate.open();
  bool fromItself = true, fromOther = true;
  queue.sync([&] { fromItself = handle.take().has_value(); });
  other.sync([&] { fromOther = handle.take().has_value(); });
  EXPECT_FALSE(fromItself);
  EXPECT_FALSE(fromOther);
  // Free again once the queue's thread has left the last task.
  EXPECT_TRUE(eventually([&] { return handle.take().has_value(); }));
}

TEST(SerialQueueTurnTest, ManySubmittersNeverOverlapAndEachKeepsItsOrder) {
  SerialQueue queue("com.ziruvod.test.many");
  constexpr int kThreads = 8, kEach = 300;
  Overlap overlap;
  std::atomic<bool> offQueue{false};
  std::atomic<int> taken{0};
  std::vector<std::vector<int>> seen(kThreads);  // each written by tasks of the queue only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, handle = queue.handle()] {
      for (int i = 0; i < kEach; ++i) {
        auto task = [&, t, i] {
          overlap.enter();
          if (!queue.isCurrent()) offQueue = true;
          seen[t].push_back(i);
          overlap.leave();
        };
        if (auto turn = handle.take()) {
          ++taken;
          turn->run(task);
        } else {
          queue.async(task);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  queue.sync([] {});
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(overlap.max(), 1);
  EXPECT_FALSE(offQueue.load());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i) << t;
  }
}

TEST(SerialQueueTurnTest, AHandleOutlivesItsQueueAndDropsWhatComesAfter) {
  auto queue = std::make_unique<SerialQueue>("com.ziruvod.test.gone");
  const auto handle = queue->handle();
  int ran = 0;
  handle.async([&] { ++ran; });
  queue.reset();  // runs what was submitted, then stops
  EXPECT_EQ(ran, 1);
  handle.async([&] { ++ran; });
  EXPECT_FALSE(handle.take());
  EXPECT_EQ(ran, 1);
}

TEST(SerialQueueTurnTest, DestroyedFromATaskRunInTheTurnDoesNotHang) {
  auto* queue = new SerialQueue("com.ziruvod.test.destroyed");
  Counter ran;
  {
    auto turn = queue->handle().take();
    ASSERT_TRUE(turn);
    turn->run([&] {
      delete queue;
      ran.add();
    });
  }
  EXPECT_EQ(ran.value(), 1);
}

// Stands in for descriptors a serial queue's thread watches while idle: each delivered event is
// handled on that thread and posts a task to the queue, as a socket's message would.
class FakeIdleWork : public IdleWork {
 public:
  void attach(SerialQueue* queue) { queue_ = queue; }
  void deliver(int event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  void waitAndRun() override {
    std::vector<int> events;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return woken_ || !events_.empty(); });
      woken_ = false;
      events.swap(events_);
    }
    if (busy.load()) overlapped = true;
    for (int event : events) {
      if (!queue_->isCurrent()) offThread = true;
      queue_->async([this, event] {
        if (!queue_->isCurrent()) offThread = true;
        ran.push_back(event);
      });
    }
  }
  void wake() override {
    std::lock_guard<std::mutex> guard(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  void finish() override {
    if (!queue_->isCurrent()) offThread = true;
    ranBeforeFinish = ran.size();
    ++finished;
  }

  std::atomic<bool> busy{false};  // a task of the queue is running
  std::atomic<bool> overlapped{false};
  std::atomic<bool> offThread{false};
  std::vector<int> ran;  // on the queue
  size_t ranBeforeFinish = 0;
  std::atomic<int> finished{0};

 private:
  SerialQueue* queue_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::vector<int> events_;
};

TEST(SerialQueueTest, IdleWorkRunsOnTheQueueThreadBetweenTasksAndFinishesLast) {
  auto work = std::make_shared<FakeIdleWork>();
  {
    SerialQueue queue("com.ziruvod.test.idle-work");
    work->attach(&queue);
    EXPECT_EQ(queue.idleWork([&] { return work; }), work);
    // Made once: a later call gets the same work.
    EXPECT_EQ(queue.idleWork([] { return std::make_shared<FakeIdleWork>(); }), work);

    // A task from another thread reaches a thread busy with its idle work.
    Counter tasks;
    queue.async([&] { tasks.add(); });
    ASSERT_TRUE(tasks.waitFor(1));

    work->deliver(1);
    work->deliver(2);
    queue.async([&] {
      work->busy = true;
      for (int i = 0; i < 100; ++i) std::this_thread::yield();
      work->busy = false;
    });
    work->deliver(3);
    Counter done;
    queue.async([&] { done.add(); });
    ASSERT_TRUE(done.waitFor(1));
    // The events' tasks run on the queue in the order the events came; the idle work never ran
    // while a task did.
    ASSERT_TRUE(eventually([&] {
      std::vector<int> seen;
      queue.sync([&] { seen = work->ran; });
      return seen.size() == 3;
    }));
    queue.sync([&] { EXPECT_EQ(work->ran, (std::vector<int>{1, 2, 3})); });
    queue.async([&] { work->ran.push_back(4); });
  }
  // Destroyed: what was submitted ran, then the work was finished once, on the queue's thread.
  EXPECT_EQ(work->finished.load(), 1);
  EXPECT_EQ(work->ranBeforeFinish, 4u);
  EXPECT_FALSE(work->overlapped.load());
  EXPECT_FALSE(work->offThread.load());
}

// ---------------------------------------------------------------------------------------------
// ConcurrentQueue

// Tasks that each wait until all of them have started: they can finish only if the pool gives
// every one of them its own thread.
void runBarrierTasks(ConcurrentQueue& queue, int n, Counter& done) {
  auto started = std::make_shared<Counter>();
  // One deadline for all, so a pool that cannot grow fails within the limit.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (int i = 0; i < n; ++i) {
    queue.async([started, n, deadline, &done] {
      started->add();
      if (started->waitUntil(n, deadline)) done.add();
    });
  }
}

TEST(ConcurrentQueueTest, GrowsWhileItsTasksBlock) {
  ConcurrentQueue queue("com.ziruvod.test.work");
  Counter done;
  runBarrierTasks(queue, 20, done);
  EXPECT_TRUE(done.waitFor(20));
  EXPECT_EQ(done.value(), 20);
  EXPECT_GE(queue.threadCount(), 20u);
}

TEST(ConcurrentQueueTest, BlockedTaskDoesNotHoldUpLaterOnes) {
  ConcurrentQueue queue("com.ziruvod.test.work");
  Gate gate;
  Counter slowDone, fastDone;
  queue.async([&] {
    gate.wait();
    slowDone.add();
  });
  queue.async([&] { queue.sync([&] { fastDone.add(); }); });
  EXPECT_TRUE(fastDone.waitFor(1));
  EXPECT_EQ(slowDone.value(), 0);
  gate.open();
  EXPECT_TRUE(slowDone.waitFor(1));
}

TEST(ConcurrentQueueTest, StopsGrowingAtMaxThreadsAndRunsTheRestLater) {
  ConcurrentQueue queue("com.ziruvod.test.capped", 4);
  Gate gate;
  Overlap overlap;
  Counter started, done;
  for (int i = 0; i < 10; ++i) {
    queue.async([&] {
      overlap.enter();
      started.add();
      gate.wait();
      overlap.leave();
      done.add();
    });
  }
  ASSERT_TRUE(started.waitFor(4));
  EXPECT_EQ(queue.threadCount(), 4u);
  EXPECT_FALSE(started.waitFor(5, kQuiet));
  gate.open();
  EXPECT_TRUE(done.waitFor(10));
  EXPECT_EQ(overlap.max(), 4);
  EXPECT_LE(queue.threadCount(), 4u);
}

TEST(ConcurrentQueueTest, IdleThreadsAreReusedThenExitAfterTheIdlePeriod) {
  ManualClock clock;
  ConcurrentQueue queue("com.ziruvod.test.idle", 64, clock);
  Counter done;
  runBarrierTasks(queue, 3, done);
  ASSERT_TRUE(done.waitFor(3));
  ASSERT_TRUE(clock.awaitWaiters(3));  // all three wait for work
  EXPECT_EQ(queue.threadCount(), 3u);

  // An idle thread takes new work: no new thread.
  queue.sync([] {});
  EXPECT_EQ(queue.threadCount(), 3u);
  ASSERT_TRUE(clock.awaitWaiters(3));

  clock.advance(ConcurrentQueue::kIdleExit - 1s);
  EXPECT_FALSE(eventually([&] { return queue.threadCount() < 3; }, kQuiet));
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return queue.threadCount() == 0; }));

  // The pool grows again on demand.
  Counter again;
  queue.async([&] { again.add(); });
  EXPECT_TRUE(again.waitFor(1));
  EXPECT_EQ(queue.threadCount(), 1u);
}

// Work that keeps trickling in after a burst goes to the thread idle most recently: the others
// stay idle and exit, instead of each being woken in turn and kept alive.
TEST(ConcurrentQueueTest, TrickleAfterABurstLetsTheSurplusThreadsExit) {
  ManualClock clock;
  ConcurrentQueue queue("com.ziruvod.test.trickle", 64, clock);
  Counter done;
  runBarrierTasks(queue, 3, done);
  ASSERT_TRUE(done.waitFor(3));
  ASSERT_TRUE(clock.awaitWaiters(3));
  ASSERT_EQ(queue.threadCount(), 3u);

  for (int second = 0; second < 2 * ConcurrentQueue::kIdleExit.count(); ++second) {
    clock.advance(1s);
    queue.sync([] {});
    ASSERT_TRUE(eventually([&] { return clock.waiters() == queue.threadCount(); }));
  }
  EXPECT_TRUE(eventually([&] { return queue.threadCount() == 1; })) << queue.threadCount();
}

TEST(GlobalQueueTest, IsOneLongLivedConcurrentQueue) {
  EXPECT_EQ(&globalQueue(), &globalQueue());
  Counter done;
  runBarrierTasks(globalQueue(), 5, done);
  EXPECT_TRUE(done.waitFor(5));
}

// ---------------------------------------------------------------------------------------------
// Timer

struct TimerStep {
  Clock::Duration advance;
  int firings;  // total expected after this step
};

struct TimerCase {
  const char* name;
  Clock::Duration first;
  Clock::Duration interval;
  std::vector<TimerStep> steps;
};

class TimerScheduleTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(TimerScheduleTest, FiresOnScheduleOfTheClock) {
  const TimerCase& c = GetParam();
  ManualClock clock;
  const auto start = clock.now();
  SerialQueue queue("com.ziruvod.test.timer");
  Counter fired;
  std::vector<Clock::TimePoint> firedAt;  // touched on the queue only
  Timer timer(queue, clock, c.first, c.interval, [&] {
    firedAt.push_back(clock.now());
    fired.add();
  });
  if (c.first > Clock::Duration::zero()) {
    ASSERT_TRUE(clock.awaitWaiters(1));
  }

  auto elapsed = Clock::Duration::zero();
  std::vector<Clock::Duration> expectedAt;
  for (const TimerStep& step : c.steps) {
    clock.advance(step.advance);
    elapsed += step.advance;
    if (step.firings > static_cast<int>(expectedAt.size())) {
      ASSERT_TRUE(fired.waitFor(step.firings)) << "after " << elapsed.count();
      expectedAt.push_back(elapsed);
    }
    EXPECT_FALSE(fired.waitFor(step.firings + 1, kQuiet)) << "after " << elapsed.count();
  }
  queue.sync([] {});
  ASSERT_EQ(firedAt.size(), expectedAt.size());
  for (size_t i = 0; i < firedAt.size(); ++i) EXPECT_EQ(firedAt[i] - start, expectedAt[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, TimerScheduleTest,
    ::testing::Values(
        TimerCase{"FirstThenEveryInterval",
                  10s,
                  3s,
                  {{9s, 0}, {1s, 1}, {2s, 1}, {1s, 2}, {3s, 3}, {2999ms, 3}, {1ms, 4}}},
        TimerCase{"NoRepeatWhenIntervalIsZero", 5s, 0s, {{4s, 0}, {1s, 1}, {100s, 1}}},
        TimerCase{"ZeroFirstFiresAtOnce", 0s, 2s, {{0s, 1}, {1s, 1}, {1s, 2}}},
        // A jump over several deadlines gives one firing, and the schedule keeps its grid.
        TimerCase{"MissedDeadlinesFoldIntoOne", 1s, 1s, {{1s, 1}, {10s + 500ms, 2}, {500ms, 3}}}),
    [](const ::testing::TestParamInfo<TimerCase>& info) { return std::string(info.param.name); });

TEST(TimerTest, FiringDueWhileTheHandlerRunsRunsAfterItNotBesideIt) {
  ManualClock clock;
  ConcurrentQueue queue("com.ziruvod.test.timer");
  Gate gate;
  Overlap overlap;
  Counter started, finished;
  Timer timer(queue, clock, 1s, 1s, [&] {
    overlap.enter();
    started.add();
    if (started.value() == 1) gate.wait();
    overlap.leave();
    finished.add();
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1s);
  ASSERT_TRUE(started.waitFor(1));
  clock.advance(1s);  // due while the first firing still runs
  EXPECT_FALSE(started.waitFor(2, kQuiet));
  gate.open();
  EXPECT_TRUE(finished.waitFor(2));
  EXPECT_EQ(overlap.max(), 1);
  EXPECT_FALSE(started.waitFor(3, kQuiet));
}

TEST(TimerTest, HandlerThatThrowsKeepsTheTimerFiring) {
  ManualClock clock;
  SerialQueue queue("com.ziruvod.test.timer");
  Counter fired;
  Timer timer(queue, clock, 1s, 1s, [&] {
    fired.add();
    throw std::runtime_error("tick failed");
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(1s);
    EXPECT_TRUE(fired.waitFor(i));
  }
}

enum class StopBy { Cancel, Destroy, CancelInHandler, DestroyInHandler };

class TimerStopTest : public ::testing::TestWithParam<StopBy> {};

TEST_P(TimerStopTest, NoFiringAfterTheTimerIsStopped) {
  const StopBy how = GetParam();
  ManualClock clock;
  SerialQueue queue("com.ziruvod.test.timer");
  Counter fired;
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(queue, clock, 1s, 1s, [&] {
    fired.add();
    if (how == StopBy::CancelInHandler) timer->cancel();
    if (how == StopBy::DestroyInHandler) timer.reset();
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1s);
  ASSERT_TRUE(fired.waitFor(1));
  queue.sync([] {});  // the handler has returned
  if (how == StopBy::Cancel) timer->cancel();
  if (how == StopBy::Destroy) timer.reset();
  if (timer) {
    EXPECT_TRUE(timer->cancelled());
  }

  for (int i = 0; i < 3; ++i) clock.advance(1s);
  EXPECT_FALSE(fired.waitFor(2, kQuiet));
  queue.sync([] {});
  EXPECT_EQ(fired.value(), 1);
}

std::string stopName(const ::testing::TestParamInfo<StopBy>& info) {
  switch (info.param) {
    case StopBy::Cancel:
      return "Cancel";
    case StopBy::Destroy:
      return "Destroy";
    case StopBy::CancelInHandler:
      return "CancelInHandler";
    case StopBy::DestroyInHandler:
      return "DestroyInHandler";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Ways, TimerStopTest,
                         ::testing::Values(StopBy::Cancel, StopBy::Destroy, StopBy::CancelInHandler,
                                           StopBy::DestroyInHandler),
                         stopName);

TEST(TimerTest, FiringQueuedBeforeCancelDoesNotRun) {
  ManualClock clock;
  SerialQueue queue("com.ziruvod.test.timer");
  Gate gate;
  queue.async([&] { gate.wait(); });  // keeps the firing waiting in the queue
  Counter fired;
  Timer timer(queue, clock, 1s, 0s, [&] { fired.add(); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1s);
  // A one-shot timer stops waiting on the clock once it has queued its firing.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 0; }));
  timer.cancel();
  gate.open();
  queue.sync([] {});
  EXPECT_EQ(fired.value(), 0);
}

TEST(TimerTest, DestructorWaitsForARunningHandler) {
  ManualClock clock;
  ConcurrentQueue queue("com.ziruvod.test.timer");
  Gate gate;
  Counter started;
  std::atomic<bool> handlerDone{false};
  auto timer = std::make_unique<Timer>(queue, clock, 1s, 0s, [&] {
    started.add();
    gate.wait();
    handlerDone = true;
  });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(1s);
  ASSERT_TRUE(started.waitFor(1));

  std::promise<bool> doneAtReturn;
  auto result = doneAtReturn.get_future();
  std::thread destroyer([&] {
    timer.reset();
    doneAtReturn.set_value(handlerDone.load());
  });
  EXPECT_EQ(result.wait_for(kQuiet), std::future_status::timeout);
  gate.open();
  destroyer.join();
  EXPECT_TRUE(result.get());
}

// ---------------------------------------------------------------------------------------------
// Semaphore

TEST(SemaphoreTest, WaitUntilTimesOutWhenTheClockReachesTheDeadline) {
  ManualClock clock;
  Semaphore sem(0, clock);
  auto result = std::async(std::launch::async, [&] { return sem.waitFor(5s); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(4s);
  EXPECT_EQ(result.wait_for(kQuiet), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

TEST(SemaphoreTest, SignalBeforeTheDeadlineWakesTheWaiter) {
  ManualClock clock;
  Semaphore sem(0, clock);
  auto result = std::async(std::launch::async, [&] { return sem.waitFor(5s); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(4s);
  sem.signal();
  ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(SemaphoreTest, CountsSignals) {
  ManualClock clock;
  Semaphore sem(1, clock);
  sem.signal();
  // A deadline already reached still takes a unit that is there, and fails at once when none is.
  EXPECT_TRUE(sem.waitUntil(clock.now()));
  EXPECT_TRUE(sem.waitUntil(clock.now()));
  EXPECT_FALSE(sem.waitUntil(clock.now()));
  sem.signal();
  EXPECT_TRUE(sem.waitFor(0s));
}

TEST(SemaphoreTest, WaitReturnsOnSignalFromAnotherThread) {
  Semaphore sem;
  auto waiter = std::async(std::launch::async, [&] { sem.wait(); });
  EXPECT_EQ(waiter.wait_for(kQuiet), std::future_status::timeout);
  sem.signal();
  EXPECT_EQ(waiter.wait_for(kLimit), std::future_status::ready);
}

// ---------------------------------------------------------------------------------------------
// Main-thread park

TEST(ParkMainTest, ReturnsOnlyAfterRequestMainExit) {
  Gate requested;
  std::atomic<bool> exitRequested{false};
  std::thread requester([&] {
    requested.wait();
    exitRequested = true;
    requestMainExit();
  });
  auto parked = std::async(std::launch::async, [&] {
    parkMain();
    return exitRequested.load();
  });
  EXPECT_EQ(parked.wait_for(kQuiet), std::future_status::timeout);
  requested.open();
  ASSERT_EQ(parked.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(parked.get());
  requester.join();

  // A request made before parking lets the next park return; it is used up by it.
  requestMainExit();
  parkMain();
  auto again = std::async(std::launch::async, [] { parkMain(); });
  EXPECT_EQ(again.wait_for(kQuiet), std::future_status::timeout);
  requestMainExit();
  EXPECT_EQ(again.wait_for(kLimit), std::future_status::ready);
}

TEST(ParkMainTest, ParkingForAWhileEndsAtTheTimeOrAtARequest) {
  EXPECT_FALSE(parkMainFor(0ms));
  requestMainExit();
  EXPECT_TRUE(parkMainFor(24h));
  // The request was used up by that park.
  EXPECT_FALSE(parkMainFor(0ms));
  auto parked = std::async(std::launch::async, [] { return parkMainFor(24h); });
  requestMainExit();
  ASSERT_EQ(parked.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(parked.get());
}

}  // namespace
}  // namespace platform::dispatch
