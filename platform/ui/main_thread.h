#pragma once

// The GUI thread of a window program as its screens use it: run work there, run it after a delay
// or every interval, and read the time. Production runs on Qt's event loop; tests drive a manual
// implementation on a ManualClock so that no timing rule needs a real wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/clock.h"

class QObject;
class QTimer;

namespace platform::ui {

class MainThread {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  virtual ~MainThread() = default;
  // Runs `task` on the GUI thread soon. Callable from any thread.
  virtual void post(Task task) = 0;
  // Runs `task` once on the GUI thread after `delay`. GUI thread only.
  virtual TimerId postAfter(Clock::Duration delay, Task task) = 0;
  // Runs `task` on the GUI thread every `interval` until cancelled. GUI thread only.
  virtual TimerId repeat(Clock::Duration interval, Task task) = 0;
  // Stops a timer; an id that already ran or was cancelled is ignored. GUI thread only.
  virtual void cancel(TimerId id) = 0;
  virtual Clock::TimePoint now() const = 0;
  // The clock the timers run on, for waits made off the GUI thread.
  virtual Clock& clock() = 0;
};

// Qt's event loop of the running QCoreApplication, with the real clock.
class QtMainThread final : public MainThread {
 public:
  QtMainThread();
  ~QtMainThread() override;
  void post(Task task) override;
  TimerId postAfter(Clock::Duration delay, Task task) override;
  TimerId repeat(Clock::Duration interval, Task task) override;
  void cancel(TimerId id) override;
  Clock::TimePoint now() const override;
  Clock& clock() override;

 private:
  TimerId start(Clock::Duration delay, Task task, bool repeating);
  std::unique_ptr<QObject> context_;
  std::map<TimerId, QTimer*> timers_;
  TimerId next_ = 1;
};

// Timers that fire only when the test advances the clock, on the thread that advances it.
class ManualMainThread final : public MainThread {
 public:
  explicit ManualMainThread(ManualClock& clock) : clock_(clock) {}
  void post(Task task) override;
  TimerId postAfter(Clock::Duration delay, Task task) override;
  TimerId repeat(Clock::Duration interval, Task task) override;
  void cancel(TimerId id) override;
  Clock::TimePoint now() const override { return clock_.now(); }
  Clock& clock() override { return clock_; }

  // Moves the clock forward by `d`, stopping at each timer's deadline in turn to run it (and the
  // work posted meanwhile), so every timer runs at its own time and in order; at equal deadlines
  // the timer armed first runs first.
  void advance(Clock::Duration d);
  // Runs the work posted so far (and what that posts). Returns how many tasks ran.
  size_t runPosted();
  // Runs posted work as it arrives from other threads until `done()` holds or `limit` of real
  // time has passed. Returns done().
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Timers armed and not yet run or cancelled.
  size_t pendingTimers() const { return timers_.size(); }

 private:
  struct Timer {
    Clock::TimePoint deadline;
    Clock::Duration interval;  // zero: runs once
    Task task;
  };
  TimerId start(Clock::Duration delay, Clock::Duration interval, Task task);

  ManualClock& clock_;
  std::map<TimerId, Timer> timers_;
  TimerId next_ = 1;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> queue_;
};

}  // namespace platform::ui
