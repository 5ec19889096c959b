/*
 * Keeps a failure count and the end of the wait for each key in one map under a mutex: begin()
 * books the failure before the password is checked and succeeded() erases it, so a check that
 * never reports success stays counted.
 */
#include "platform/directory/password_throttle.h"

#include <algorithm>
#include <tuple>

namespace platform::directory {

TypedPasswordThrottle::TypedPasswordThrottle(const Clock& clock, std::optional<size_t> remembered)
    : clock_(clock), remembered_(remembered) {}

bool TypedPasswordThrottle::begin(const std::string& key) {
  const Clock::TimePoint now = clock_.now();
  std::lock_guard lock(mutex_);
  auto found = failures_.find(key);
  if (found != failures_.end() && now < found->second.until) return false;
  if (found == failures_.end() && remembered_ && failures_.size() >= *remembered_ &&
      !failures_.empty()) {
    auto first = std::min_element(failures_.begin(), failures_.end(), [](auto& a, auto& b) {
      return std::tie(a.second.until, a.second.last) < std::tie(b.second.until, b.second.last);
    });
    failures_.erase(first);
  }
  Failures& f = failures_[key];
  ++f.count;
  f.last = now;
  if (f.count >= kFreeFailures) {
    // The third failure waits 5 s, the fourth 10 s; the ninth would wait 320 s and is cut to 300
    // s. The limit of 16 keeps the shift within an int however high the count goes.
    int doublings = std::min(f.count - kFreeFailures, 16);
    f.until = now + std::min<Clock::Duration>(kFirstWait * (1 << doublings), kLongestWait);
  }
  return true;
}

void TypedPasswordThrottle::succeeded(const std::string& key) {
  std::lock_guard lock(mutex_);
  failures_.erase(key);
}

}  // namespace platform::directory
