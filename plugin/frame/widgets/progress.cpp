/*
 * Keeps two unit counts and a few flags, and works out the fraction and the derived flags from
 * them on demand. Writes that observers can hear go through change(), which compares a snapshot
 * from before the write with one from after and calls the observers whose value differs. One mutex
 * guards the counts and flags, the observer table has its own, and the two are not held together.
 */
#include "plugin/frame/widgets/progress.h"

#include <algorithm>
#include <vector>

namespace varovuruz {

Progress::Progress(int64_t totalUnitCount) : total_(totalUnitCount) {}

int64_t Progress::totalUnitCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

int64_t Progress::completedUnitCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

Progress::State Progress::snapshot() const {
  State s{};
  s.indeterminate = total_ < 0 || completed_ < 0;
  s.fraction = total_ > 0 && completed_ > 0
                   ? std::min(1.0, static_cast<double>(completed_) / static_cast<double>(total_))
                   : 0.0;
  s.finished = total_ > 0 && completed_ >= total_;
  s.cancelled = cancelled_;
  return s;
}

double Progress::fractionCompleted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot().fraction;
}

bool Progress::isFinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot().finished;
}

bool Progress::isIndeterminate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot().indeterminate;
}

bool Progress::isCancellable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancellable_;
}

bool Progress::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

template <class F>
void Progress::change(F&& apply) {
  State before{}, after{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = snapshot();
    // Runs with mutex_ held, so it may only assign fields: a getter called here would lock the
    // same non-recursive mutex again.
    apply();
    after = snapshot();
  }
  std::vector<std::shared_ptr<std::function<void()>>> calls;
  {
    std::lock_guard<std::mutex> lock(observers_->mutex);
    for (auto& [id, entry] : observers_->byId) {
      const Key key = entry.first;
      const bool changed =
          (key == Key::fractionCompleted && before.fraction != after.fraction) ||
          (key == Key::isFinished && before.finished != after.finished) ||
          (key == Key::isIndeterminate && before.indeterminate != after.indeterminate) ||
          (key == Key::isCancelled && before.cancelled != after.cancelled);
      if (changed) calls.push_back(entry.second);
    }
  }
  // Called with both locks released, so an observer may read or change this progress or drop its
  // token. The shared pointers keep a closure alive even if its entry is erased meanwhile.
  for (auto& call : calls) (*call)();
}

void Progress::setTotalUnitCount(int64_t total) {
  change([&] { total_ = total; });
}

void Progress::setCompletedUnitCount(int64_t completed) {
  change([&] { completed_ = completed; });
}

void Progress::setCancellable(bool cancellable) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancellable_ = cancellable;
}

void Progress::cancel() {
  change([&] { cancelled_ = true; });
}

Progress::Observation Progress::observe(Key key, std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(observers_->mutex);
  const uint64_t id = observers_->next++;
  observers_->byId[id] = {key, std::make_shared<std::function<void()>>(std::move(changed))};
  std::weak_ptr<Observers> weak = observers_;
  // The pointer is null, yet the deleter still runs when the last copy goes, and that erases the
  // entry. The weak reference lets a token outlive the progress.
  return Observation(nullptr, [weak, id](void*) {
    if (auto observers = weak.lock()) {
      std::lock_guard<std::mutex> guard(observers->mutex);
      observers->byId.erase(id);
    }
  });
}

}  // namespace varovuruz
