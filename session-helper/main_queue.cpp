/*
 * Runs tasks one at a time on whichever thread drives the queue, taking them from a
 * first-in-first-out list of posted tasks and a map of delayed ones sorted by deadline. Other
 * threads add work under one mutex and wake the driver; the driver releases that mutex around each
 * task, so a task may itself post, delay, cancel or stop. run() follows the clock until stop(),
 * advance() moves a manual clock from deadline to deadline, and runUntil() serves posted tasks but
 * not delayed ones.
 */
#include "session-helper/main_queue.h"

#include <exception>

#include "platform/log/log.h"

namespace dudadoza {
namespace {

// Nothing a task throws leaves the main loop.
void runGuarded(const MainQueue::Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    platform::log::Logger("helper").error("task on the main queue threw: %s", {e.what()});
  } catch (...) {
    platform::log::Logger("helper").error("task on the main queue threw");
  }
}

}  // namespace

platform::Clock& helperClock() { return platform::Clock::monotonic(); }

MainQueue::MainQueue(platform::Clock& clock) : clock_(clock) {}

const std::string& MainQueue::label() const { return label_; }

void MainQueue::async(Task task) {
  std::lock_guard<std::mutex> guard(mutex_);
  posted_.push_back(std::move(task));
  ++generation_;
  changed_.notify_all();
}

MainQueue::WorkId MainQueue::after(platform::Clock::Duration delay, Task task) {
  std::lock_guard<std::mutex> guard(mutex_);
  const WorkId id = next_++;
  // A negative delay counts as zero, so the item is due at once but still runs after tasks already
  // posted.
  const auto deadline = clock_.now() + std::max(delay, platform::Clock::Duration::zero());
  delayed_.emplace(std::make_pair(deadline, id), std::move(task));
  deadlines_.emplace(id, deadline);
  ++generation_;
  changed_.notify_all();
  return id;
}

void MainQueue::cancel(WorkId id) {
  Task dropped;  // its captures go away outside the lock
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = deadlines_.find(id);
  // An item leaves deadlines_ when it is taken to run, so a late cancel finds nothing.
  if (found == deadlines_.end()) return;
  auto item = delayed_.find({found->second, id});
  if (item != delayed_.end()) {
    dropped = std::move(item->second);
    delayed_.erase(item);
  }
  deadlines_.erase(found);
}

bool MainQueue::takeReady(std::unique_lock<std::mutex>&, Task& task) {
  if (!posted_.empty()) {
    task = std::move(posted_.front());
    posted_.pop_front();
    return true;
  }
  if (!delayed_.empty() && delayed_.begin()->first.first <= clock_.now()) {
    auto item = delayed_.begin();
    deadlines_.erase(item->first.second);
    task = std::move(item->second);
    delayed_.erase(item);
    return true;
  }
  return false;
}

void MainQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Task task;
    if (takeReady(lock, task)) {
      lock.unlock();
      runGuarded(task);
      // Destroys the captures while unlocked: a destructor that posts here would otherwise lock
      // the same non-recursive mutex again.
      task = nullptr;
      lock.lock();
      continue;
    }
    // Nothing due: sleep until the next deadline (or a while), or until something is posted.
    const auto deadline =
        delayed_.empty() ? clock_.now() + std::chrono::hours(1) : delayed_.begin()->first.first;
    // Read under the lock, so a post made after this point changes the number and ends the wait.
    // cancel() leaves it alone, which costs at most one needless wake at the old deadline.
    const uint64_t seen = generation_;
    clock_.waitUntil(lock, changed_, deadline, [&] { return generation_ != seen; });
  }
}

void MainQueue::stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Not reset, so the current task finishes, tasks still queued stay unrun and a later run()
  // returns at once.
  stopping_ = true;
  ++generation_;
  changed_.notify_all();
}

size_t MainQueue::runPosted() {
  size_t count = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!posted_.empty()) {
    Task task = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    runGuarded(task);
    task = nullptr;
    ++count;
    lock.lock();
  }
  return count;
}

void MainQueue::advance(platform::ManualClock& clock, platform::Clock::Duration d) {
  const auto end = clock.now() + d;
  runPosted();
  while (true) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // An item due exactly at `end` still runs, and so does one made along the way: with d = 5 s,
      // an item due at 3 s that asks for 2 s more gets both run.
      if (delayed_.empty() || delayed_.begin()->first.first > end) break;
      auto item = delayed_.begin();
      const auto at = item->first.first;
      deadlines_.erase(item->first.second);
      task = std::move(item->second);
      delayed_.erase(item);
      lock.unlock();
      // An overdue item must not turn the clock back.
      if (at > clock.now()) clock.set(at);
    }
    runGuarded(task);
    task = nullptr;
    runPosted();
  }
  if (end > clock.now()) clock.set(end);
  runPosted();
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    runPosted();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short slices: `done()` may turn true through another thread without anything posted here.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !posted_.empty(); });
  }
}

size_t MainQueue::pendingItems() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return delayed_.size();
}

std::optional<platform::Clock::TimePoint> MainQueue::nextDeadline() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (delayed_.empty()) return std::nullopt;
  return delayed_.begin()->first.first;
}

}  // namespace dudadoza
