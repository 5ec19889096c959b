#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace varovuruz {

// A process-wide instance made with T's constructor on first use, which code may replace later.
// Only the first creation is guarded; like the instance's fields, a replacement is not.
template <class T>
class ReplaceableShared {
 public:
  std::shared_ptr<T> get() {
    std::call_once(made_, [this] {
      if (!instance_) instance_ = std::make_shared<T>();
    });
    return instance_;
  }

  // A null instance is ignored, so the shared instance always exists once asked for.
  void set(std::shared_ptr<T> instance) {
    if (!instance) return;
    std::call_once(made_, [] {});
    instance_ = std::move(instance);
  }

 private:
  std::once_flag made_;
  std::shared_ptr<T> instance_;
};

}  // namespace varovuruz
