#pragma once

#include <cstdint>

namespace zuzudaz {

// What the lock monitor asks for each uid with a subscribed helper: whether its session must
// lock now.
class LockCheck {
 public:
  virtual ~LockCheck() = default;
  virtual bool checkLock(uint32_t uid) = 0;
};

}  // namespace zuzudaz
