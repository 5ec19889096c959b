#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace platform {

// Every timing rule of the product (expiry, cooldown, timers, waits) reads a Clock, so tests can
// drive time with ManualClock instead of sleeping.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until `ready()` is true or the clock reaches
  // `deadline`. Returns ready(). Spurious wake-ups are handled here.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline, const std::function<bool()>& ready) = 0;

  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& ready) {
    return waitUntil(lock, cv, now() + timeout, ready);
  }
  // Blocks the calling thread until the clock reaches `deadline`.
  void sleepUntil(TimePoint deadline);
  void sleepFor(Duration d) { sleepUntil(now() + d); }

  // The process-wide real clock: the wall clock.
  static Clock& real();
  // The process-wide monotonic clock.
  static Clock& monotonic();
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& ready) override;
};

// Real time that never jumps (CLOCK_MONOTONIC): a deadline on it stays put when the wall clock is
// set. Its time points count from an arbitrary start, so they measure delays and never name a
// date.
class MonotonicClock final : public Clock {
 public:
  TimePoint now() const override {
    return TimePoint(
        std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& ready) override;
};

// A clock that moves only when a test advances it. Threads waiting on it wake when an advance
// reaches their deadline. Do not call advance() while holding a mutex that a waiter uses.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)));
  TimePoint now() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& ready) override;
  void advance(Duration d);
  void set(TimePoint t);
  // Number of threads currently waiting on this clock with a deadline; lets a test know that a
  // timer or a waiter has armed before it advances time.
  size_t waiters() const;
  // Blocks (in real time, at most `limit`) until at least `n` threads wait on this clock.
  bool awaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    uint64_t woken;
  };
  void wakeAll();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  uint64_t generation_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace platform
