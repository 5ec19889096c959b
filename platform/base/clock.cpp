#include "platform/base/clock.h"

#include <thread>

namespace platform {

void Clock::sleepUntil(TimePoint deadline) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  waitUntil(lock, cv, deadline, [] { return false; });
}

Clock& Clock::real() {
  // Never destroyed: threads of process-wide queues may still read it while the process exits.
  static RealClock* instance = new RealClock();
  return *instance;
}

Clock& Clock::monotonic() {
  static MonotonicClock* instance = new MonotonicClock();
  return *instance;
}

namespace {

// Waits on the steady clock, so a wall-clock jump neither cuts a wait short nor stretches it.
bool waitSteadily(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Clock::Duration remaining, const std::function<bool()>& ready) {
  auto steadyDeadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
  return cv.wait_until(lock, steadyDeadline, ready);
}

}  // namespace

bool RealClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& ready) {
  return waitSteadily(lock, cv, deadline - now(), ready);
}

bool MonotonicClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               TimePoint deadline, const std::function<bool()>& ready) {
  return waitSteadily(lock, cv, deadline - now(), ready);
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint deadline, const std::function<bool()>& ready) {
  std::list<Waiter>::iterator self;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    self = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv, 0});
  }
  changed_.notify_all();
  bool result;
  while (true) {
    if (ready()) {
      result = true;
      break;
    }
    if (now() >= deadline) {
      result = false;
      break;
    }
    // advance() notifies only while holding this waiter's mutex, so a wake-up cannot slip in
    // between the checks above and this wait.
    cv.wait(lock);
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    waiters_.erase(self);
  }
  changed_.notify_all();
  return result;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += d;
  }
  wakeAll();
}

void ManualClock::set(TimePoint t) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ = t;
  }
  wakeAll();
}

void ManualClock::wakeAll() {
  // A waiter holds its own mutex while it registers and checks the time, and that mutex is free
  // only while it sleeps in cv.wait. Notifying under that mutex means no wake-up is lost; taking
  // it with try_lock (releasing our list between rounds) keeps the lock order free of cycles.
  std::unique_lock<std::mutex> guard(mutex_);
  uint64_t generation = ++generation_;
  while (true) {
    bool pending = false;
    for (Waiter& w : waiters_) {
      if (w.woken == generation) continue;
      if (w.mutex->try_lock()) {
        w.cv->notify_all();
        w.mutex->unlock();
        w.woken = generation;
      } else {
        pending = true;
      }
    }
    if (!pending) break;
    guard.unlock();
    std::this_thread::yield();
    guard.lock();
  }
}

size_t ManualClock::waiters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiters_.size();
}

bool ManualClock::awaitWaiters(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return waiters_.size() >= n; });
}

}  // namespace platform
