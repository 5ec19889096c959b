#include "daemon/service/backoff.h"

#include <algorithm>

namespace zuzudaz {

int64_t backoffDelay(int64_t base, int64_t failures, int64_t cap) {
  base = std::max<int64_t>(base, 0);
  cap = std::max<int64_t>(cap, 0);
  if (base >= cap) return cap;
  if (base == 0) return 0;
  int64_t delay = base;
  // Doubling stops at the cap, so the loop runs at most 63 times and never overflows.
  for (int64_t i = 0; i < failures && delay < cap; ++i) {
    delay = delay > cap / 2 ? cap : delay * 2;
  }
  return std::min(delay, cap);
}

}  // namespace zuzudaz
