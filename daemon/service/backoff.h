#pragma once

#include <cstdint>

namespace zuzudaz {

// An exponential back-off: min(base × 2^failures, cap), computed so that no count of failures,
// however large, overflows; the result stays at `cap` once it gets there. A negative count counts
// as 0; a negative base or cap counts as 0.
int64_t backoffDelay(int64_t base, int64_t failures, int64_t cap);

}  // namespace zuzudaz
