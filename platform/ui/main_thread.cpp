/*
 * Two ways to run tasks and timers on one thread. QtMainThread hands them to the Qt event loop
 * through a context object; ManualMainThread keeps its own queue and timers, which run only when
 * the caller asks. There, advance() moves a manual clock and fires timers, while runUntil() waits
 * in real time for tasks posted by other threads and fires no timers.
 */
#include "platform/ui/main_thread.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <algorithm>

namespace platform::ui {

// The context is the receiver of posted tasks and the parent of the timers, so destroying it drops
// the tasks still queued and deletes the timers. Tasks run on the thread that made it.
QtMainThread::QtMainThread() : context_(std::make_unique<QObject>()) {}

QtMainThread::~QtMainThread() = default;

void QtMainThread::post(Task task) {
  QObject* target = context_.get();
  // Queued even when called on the target's own thread, so a task never runs inside post().
  QMetaObject::invokeMethod(target, std::move(task), Qt::QueuedConnection);
}

MainThread::TimerId QtMainThread::postAfter(Clock::Duration delay, Task task) {
  return start(delay, std::move(task), false);
}

MainThread::TimerId QtMainThread::repeat(Clock::Duration interval, Task task) {
  return start(interval, std::move(task), true);
}

// Call on the context's thread, since a QTimer must share its parent's thread.
MainThread::TimerId QtMainThread::start(Clock::Duration delay, Task task, bool repeating) {
  const TimerId id = next_++;
  auto* timer = new QTimer(context_.get());
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(!repeating);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  // Qt takes an int of milliseconds: a negative delay becomes 0, and one beyond INT32_MAX (about
  // 24.8 days) is cut to it.
  timer->setInterval(static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
  QObject::connect(timer, &QTimer::timeout, context_.get(), [this, id, repeating, task]() {
    // A one-shot timer is forgotten before its task runs, so a cancel of its id from inside the
    // task does nothing. deleteLater() is needed because the timer is still emitting.
    if (!repeating) {
      auto found = timers_.find(id);
      if (found != timers_.end()) {
        found->second->deleteLater();
        timers_.erase(found);
      }
    }
    task();
  });
  timers_[id] = timer;
  timer->start();
  return id;
}

void QtMainThread::cancel(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  found->second->stop();
  // A repeating task may cancel itself, so the timer must outlive the current signal.
  found->second->deleteLater();
  timers_.erase(found);
}

Clock::TimePoint QtMainThread::now() const { return Clock::real().now(); }

Clock& QtMainThread::clock() { return Clock::real(); }

void ManualMainThread::post(Task task) {
  // The mutex guards the queue alone; the notify wakes a waiting runUntil().
  std::lock_guard<std::mutex> guard(mutex_);
  queue_.push_back(std::move(task));
  posted_.notify_all();
}

MainThread::TimerId ManualMainThread::postAfter(Clock::Duration delay, Task task) {
  // A zero interval marks a one-shot timer.
  return start(delay, Clock::Duration::zero(), std::move(task));
}

MainThread::TimerId ManualMainThread::repeat(Clock::Duration interval, Task task) {
  // A zero interval would fire for ever within one advance.
  return start(interval, std::max(interval, Clock::Duration(1)), std::move(task));
}

MainThread::TimerId ManualMainThread::start(Clock::Duration delay, Clock::Duration interval,
                                            Task task) {
  const TimerId id = next_++;
  timers_[id] =
      Timer{clock_.now() + std::max(delay, Clock::Duration::zero()), interval, std::move(task)};
  return id;
}

void ManualMainThread::cancel(TimerId id) { timers_.erase(id); }

size_t ManualMainThread::runPosted() {
  size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock so that the task can post. What it posts runs in this same call, which
    // returns only once the queue is empty.
    task();
    ++ran;
  }
}

// Steps from deadline to deadline, so each task sees the clock at its own due time. With a timer
// repeating every 10 units from 0, advance(25) fires it at 10 and 20, ends at 25 and leaves the
// next deadline at 30.
void ManualMainThread::advance(Clock::Duration d) {
  const Clock::TimePoint target = clock_.now() + d;
  runPosted();
  for (;;) {
    // Searched afresh each round, because a task may add or cancel timers. On equal deadlines the
    // first in timers_ order wins.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.deadline <= target &&
          (next == timers_.end() || it->second.deadline < next->second.deadline)) {
        next = it;
      }
    }
    if (next == timers_.end()) break;
    if (next->second.deadline > clock_.now()) clock_.set(next->second.deadline);
    // Copied out, and the entry updated before the call, so the task can cancel its own id. Adding
    // to the old deadline keeps the rhythm free of drift.
    Task task = next->second.task;
    if (next->second.interval == Clock::Duration::zero()) {
      timers_.erase(next);
    } else {
      next->second.deadline += next->second.interval;
    }
    task();
    runPosted();
  }
  if (target > clock_.now()) clock_.set(target);
  runPosted();
}

bool ManualMainThread::runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    runPosted();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!posted_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
      // runPosted() takes the same mutex, so it must be free before the last try.
      lock.unlock();
      runPosted();
      return done();
    }
  }
}

}  // namespace platform::ui
