// The broker's background tasks.
#include "daemon/broker/background_tasks.h"

#include <utility>

#include "platform/dispatch/dispatch.h"

namespace zuzudaz {

BackgroundTasks::~BackgroundTasks() { stop(); }

void BackgroundTasks::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return running_ == 0; });
}

void BackgroundTasks::run(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counted before it is queued, so stop() also waits for a task that has not started yet.
    ++running_;
  }
  platform::dispatch::globalQueue().async([this, task = std::move(task)] {
    // Counted down even when the task throws (the queue drops the exception).
    struct Done {
      BackgroundTasks& tasks;
      ~Done() {
        std::lock_guard<std::mutex> guard(tasks.mutex_);
        --tasks.running_;
        // Notified with the mutex still held: stop() cannot see the count at zero, and let the
        // object be destroyed, until this guard is released.
        tasks.changed_.notify_all();
      }
    } done{*this};
    task();
  });
}

bool BackgroundTasks::pauseUntil(platform::Clock::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  clock_.waitUntil(lock, changed_, deadline, [&] { return stopping_; });
  // The answer comes from the flag, so a deadline reached while the tasks are being stopped also
  // gives false.
  return !stopping_;
}

}  // namespace zuzudaz
