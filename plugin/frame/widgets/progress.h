#pragma once

// An observable progress: completed of total units, a fraction, finished / indeterminate /
// cancellable / cancelled flags. Thread-safe; observers are called on the thread that made the
// change, after it is made.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace varovuruz {

class Progress {
 public:
  enum class Key { fractionCompleted, isFinished, isCancelled, isIndeterminate };
  // Ends its observation when released.
  using Observation = std::shared_ptr<void>;

  explicit Progress(int64_t totalUnitCount = -1);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  int64_t totalUnitCount() const;
  void setTotalUnitCount(int64_t total);
  int64_t completedUnitCount() const;
  void setCompletedUnitCount(int64_t completed);
  // completed / total, within 0…1; 0 while the total is not positive.
  double fractionCompleted() const;
  // The total is positive and reached.
  bool isFinished() const;
  // The total or the completed count is negative: how far it is, is not known.
  bool isIndeterminate() const;
  bool isCancellable() const;
  void setCancellable(bool cancellable);
  bool isCancelled() const;
  // Marks the progress cancelled (also when it is not cancellable: cancellable only says whether
  // a person may ask for it).
  void cancel();

  [[nodiscard]] Observation observe(Key key, std::function<void()> changed);

 private:
  struct State {
    double fraction;
    bool finished, indeterminate, cancelled;
  };
  State snapshot() const;  // with mutex_ held
  template <class F>
  void change(F&& apply);

  mutable std::mutex mutex_;
  int64_t total_;
  int64_t completed_ = 0;
  bool cancellable_ = true;
  bool cancelled_ = false;
  struct Observers {
    std::mutex mutex;
    uint64_t next = 1;
    std::map<uint64_t, std::pair<Key, std::shared_ptr<std::function<void()>>>> byId;
  };
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace varovuruz
