#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/clock.h"

namespace platform::authorization {

// An eventfd that turns readable on the clock, so that a wait on descriptors also ends on it (a
// manual clock in tests). Its thread ends with it.
class ClockAlarm {
 public:
  // Readable once `clock` reaches `deadline`.
  ClockAlarm(Clock& clock, Clock::TimePoint deadline);
  // Asks `holds` every `period` on `clock` (outside any lock); readable once it answers false.
  ClockAlarm(Clock& clock, Clock::Duration period, std::function<bool()> holds);
  ~ClockAlarm();
  ClockAlarm(const ClockAlarm&) = delete;
  ClockAlarm& operator=(const ClockAlarm&) = delete;

  // -1 when no descriptor could be made: nothing is watched then.
  int fd() const { return fd_; }

 private:
  // Wakes at each time `next` names and rings once `holds` answers false.
  void start(Clock& clock, std::function<Clock::TimePoint()> next, std::function<bool()> holds);

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace platform::authorization
