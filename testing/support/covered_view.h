#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A thread in a mount namespace of its own, where each of some directories is covered by an empty
// read-only file system, save a few files kept at their paths. What runs on it, and every process
// started from it (and theirs), finds the covered directories empty and nothing in them can be
// opened or run: a system started that way shows that it never reaches into them. Needs root.
class CoveredView {
 public:
  // Covers each of `dirs` (one inside another is covered with it) and keeps each file of `keep`
  // reachable at its path.
  CoveredView(std::vector<std::string> dirs, std::vector<std::string> keep);
  ~CoveredView();
  CoveredView(const CoveredView&) = delete;
  CoveredView& operator=(const CoveredView&) = delete;

  // False (with the reason in error()) when the view could not be made.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Runs `work` on the view's thread and returns once it ran. The view must outlive the processes
  // started there: their parent is its thread.
  void run(const std::function<void()>& work);

 private:
  void serve(std::vector<std::string> dirs, std::vector<std::string> keep);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool stopping_ = false;
  std::deque<std::function<void()>*> work_;
  std::string error_;
  std::thread thread_;
};

}  // namespace testing_support
