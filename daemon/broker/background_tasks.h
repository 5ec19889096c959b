#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/base/clock.h"

namespace zuzudaz {

// The broker's background tasks (push and Touch ID jobs) on the global concurrent queue, and the
// pauses between their rounds, which end at once when the broker goes away.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(platform::Clock& clock) : clock_(clock) {}
  // Waits for the tasks to end (see stop()).
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `task` on the global concurrent queue; stop() waits for it.
  void run(std::function<void()> task);
  // Waits on the clock until `deadline`; false when the tasks are being stopped.
  bool pauseUntil(platform::Clock::TimePoint deadline);
  // Ends every pause at once and waits for the tasks to end.
  void stop();

 private:
  platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace zuzudaz
