#pragma once

// The helper's main queue: the one thread on which the daemon connection's events and replies,
// every notification handler and every delayed step run, so that the delegate's fields need no
// lock. Production runs it on the program's main thread with the monotonic clock; tests drive it
// on a manual clock, so that no delay needs a real wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/clock.h"
#include "platform/dispatch/dispatch.h"

namespace dudadoza {

// The clock the helper's delays run on: the monotonic one, so that setting the wall clock never
// moves a pending step (the 2, 10 and 40 s steps, the display steps).
platform::Clock& helperClock();

class MainQueue final : public platform::dispatch::Queue {
 public:
  using Task = platform::dispatch::Task;
  using WorkId = uint64_t;

  explicit MainQueue(platform::Clock& clock);
  const std::string& label() const override;
  // Runs `task` on the main queue soon. Any thread.
  void async(Task task) override;
  // Runs `task` once on the main queue `delay` from now; a cancellable work item. Any thread.
  WorkId after(platform::Clock::Duration delay, Task task);
  // Cancels a delayed item; one that ran or was cancelled is ignored.
  void cancel(WorkId id);
  platform::Clock::TimePoint now() const { return clock_.now(); }

  // Production: runs tasks and timers on the calling thread until stop().
  void run();
  void stop();

  // Tests (with a ManualClock): runs the tasks posted so far and what they post.
  size_t runPosted();
  // Moves `clock` forward by `d`, stopping at each delayed item's time to run it and what it
  // posts, in time order (items due together run in the order they were made).
  void advance(platform::ManualClock& clock, platform::Clock::Duration d);
  // Runs posted tasks as they arrive from other threads until `done()` or `limit` of real time.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Delayed items not yet run or cancelled, and when the first of them is due.
  size_t pendingItems() const;
  std::optional<platform::Clock::TimePoint> nextDeadline() const;

 private:
  // Takes the next task that may run now (a posted one first); false when there is none.
  bool takeReady(std::unique_lock<std::mutex>& lock, Task& task);

  platform::Clock& clock_;
  const std::string label_ = "main";
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> posted_;
  // Keyed by (deadline, id): equal deadlines keep their order of making.
  std::map<std::pair<platform::Clock::TimePoint, WorkId>, Task> delayed_;
  std::map<WorkId, platform::Clock::TimePoint> deadlines_;
  WorkId next_ = 1;
  bool stopping_ = false;
  uint64_t generation_ = 0;  // counts every change a sleeping run() must notice
};

}  // namespace dudadoza
