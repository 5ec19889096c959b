#include "platform/base/random.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

namespace platform {

std::string Random::bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0) fill(out.data(), n);
  return out;
}

uint64_t Random::uniform(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return lo;
  uint64_t span = hi - lo;
  if (span == std::numeric_limits<uint64_t>::max()) {
    uint64_t v;
    fill(&v, sizeof v);
    return v;
  }
  uint64_t range = span + 1;
  // Rejection sampling keeps the result unbiased.
  uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % range;
  uint64_t v;
  do {
    fill(&v, sizeof v);
  } while (v >= limit);
  return lo + v % range;
}

Random& Random::system() {
  static SystemRandom* instance = new SystemRandom();  // never destroyed, like Clock::real()
  return *instance;
}

void SystemRandom::fill(void* out, size_t n) {
  // A CSPRNG failure leaves no safe way on; never hand out predictable bytes.
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) std::abort();
}

}  // namespace platform
