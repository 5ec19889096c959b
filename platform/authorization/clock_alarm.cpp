/*
 * Each alarm runs one thread that sleeps on the clock and writes to an eventfd once its check
 * answers false; the destructor cancels and joins that thread before closing the descriptor.
 */
#include "platform/authorization/clock_alarm.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace platform::authorization {

ClockAlarm::ClockAlarm(Clock& clock, Clock::TimePoint deadline) : fd_(::eventfd(0, EFD_CLOEXEC)) {
  // The check fails at once, so the first wake, at the deadline, rings.
  start(
      clock, [deadline] { return deadline; }, [] { return false; });
}

ClockAlarm::ClockAlarm(Clock& clock, Clock::Duration period, std::function<bool()> holds)
    : fd_(::eventfd(0, EFD_CLOEXEC)) {
  start(
      clock, [&clock, period] { return clock.now() + period; }, std::move(holds));
}

void ClockAlarm::start(Clock& clock, std::function<Clock::TimePoint()> next,
                       std::function<bool()> holds) {
  if (fd_ < 0) return;
  thread_ = std::thread([this, &clock, next = std::move(next), holds = std::move(holds)] {
    std::unique_lock lock(mutex_);
    while (!clock.waitUntil(lock, changed_, next(), [this] { return cancelled_; })) {
      // Unlocked, a slow check cannot keep the destructor from setting `cancelled_`; the next wait
      // sees it.
      lock.unlock();
      const bool fine = holds();
      lock.lock();
      if (!fine) {
        uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
        return;
      }
    }
  });
}

ClockAlarm::~ClockAlarm() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
  // Waits out a check still running, so `holds` may use its captures until here.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::authorization
