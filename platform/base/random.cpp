/*
 * Derives byte strings, bounded integers and UUIDs from the one virtual fill, so a subclass that
 * fixes the bytes fixes the results. SystemRandom takes them from OpenSSL and aborts the process
 * on failure, which is why callers get no error to check.
 */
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
  // Here span + 1 would wrap to 0 and the remainder below would divide by zero; every 64-bit value
  // is valid anyway.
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
  // `limit` is a multiple of `range`. For a range of 6 the top four 64-bit values are redrawn,
  // leaving each remainder equally likely.
  do {
    fill(&v, sizeof v);
  } while (v >= limit);
  return lo + v % range;
}

std::string Random::uuid(bool upperCase) {
  unsigned char b[16];
  fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // `i` counts bytes, two digits each, which gives groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0F];
  }
  return out;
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
