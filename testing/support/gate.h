#pragma once

// A gate that a test arms to hold the next caller that passes it until the test releases it, so
// that two operations overlap at a point of the test's choosing instead of by chance.

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace testing_support {

class Gate {
 public:
  // The next pass() waits, once it has begun, until release().
  void holdNext() {
    std::lock_guard<std::mutex> guard(mutex_);
    holdNext_ = true;
  }
  // Called by the seam under test; returns at once unless the gate is armed. A caller that is
  // let go of (its `stop` requested) leaves the gate as a released one would.
  void pass(std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!holdNext_) return;
    holdNext_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return !held_; });
    held_ = false;
  }
  // Waits until a caller is held.
  void awaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool holdNext_ = false;
  bool held_ = false;
};

}  // namespace testing_support
