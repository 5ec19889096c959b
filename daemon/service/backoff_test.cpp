#include "daemon/service/backoff.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(BackoffTest, DoublesUpToTheCapAndNeverOverflows) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t base, failures, cap, expected;
  } cases[] = {
      // Asset downloads: 600 s doubled per failure, at most 6 hours.
      {600, 0, 21600, 600},
      {600, 1, 21600, 1200},
      {600, 5, 21600, 19200},
      {600, 6, 21600, 21600},
      {600, 63, 21600, 21600},
      {600, 64, 21600, 21600},
      {600, 1000, 21600, 21600},
      {600, kMax, 21600, 21600},
      // Audit type lookups: 1 tick doubled, at most 64.
      {1, 6, 64, 64},
      {1, 5, 64, 32},
      // A cap near the top of the range.
      {3, 70, kMax, kMax},
      {kMax / 2 + 1, 1, kMax, kMax},
      // Odd inputs.
      {600, -5, 21600, 600},
      {0, kMax, 21600, 0},
      {50000, 0, 21600, 21600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zuzudaz::backoffDelay(c.base, c.failures, c.cap), c.expected)
        << c.base << " " << c.failures << " " << c.cap;
  }
}

}  // namespace
