/*
 * Cuts waits to fit the time limit of the running test. The end is counted from kStarted, so time
 * already spent shortens later waits.
 */
#include "testing/support/time_limit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Taken while the program starts, before any test runs.
const Clock::time_point kStarted = Clock::now();

std::optional<Clock::time_point> testEnd() {
  // Worked out once, on the first call; later changes to the variable have no effect.
  static const std::optional<Clock::time_point> end = [] {
    auto forWaits = timeForWaits(std::getenv("ZIRUVOD_TEST_TIME_LIMIT"));
    return forWaits ? std::optional(kStarted + *forWaits) : std::nullopt;
  }();
  return end;
}

}  // namespace

std::optional<Clock::duration> timeForWaits(const char* limitSeconds) {
  if (limitSeconds == nullptr || *limitSeconds == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long seconds = std::strtol(limitSeconds, &end, 10);
  // errno catches a number too big for long, and *end catches trailing text as in "12s". The cap
  // of one day keeps the multiplications below from overflowing.
  if (errno != 0 || *end != '\0' || seconds <= 0 || seconds > 24 * 3600) return std::nullopt;
  // Milliseconds come first so that the division keeps fractions: "1" gives 1000 * 4 / 5 = 800 ms.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(seconds * 1000) * 4 /
                                                     5);
}

Clock::time_point waitDeadline(Clock::duration limit) {
  const Clock::time_point wanted = Clock::now() + limit;
  auto end = testEnd();
  return end ? std::min(wanted, *end) : wanted;
}

std::chrono::milliseconds waitLimit(std::chrono::milliseconds limit) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(waitDeadline(limit) - Clock::now());
  // Never negative, which calls such as poll would take as waiting forever.
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace testing_support
