#include "testing/support/time_limit.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

TEST(TimeForWaits, IsFourFifthsOfTheTestsLimit) {
  struct Case {
    const char* limit;
    std::optional<std::chrono::steady_clock::duration> forWaits;
  };
  const Case cases[] = {
      {"120", 96s},
      {"300", 240s},
      {"1", 800ms},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"12s", std::nullopt},
      {"999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit == nullptr ? "(none)" : c.limit);
    EXPECT_EQ(testing_support::timeForWaits(c.limit), c.forWaits);
  }
}

// The build gives this test its limit too: a wait longer than the test may last is cut to what is
// left of it, a short one is not.
TEST(WaitLimit, EndsInsideTheTestsOwnLimit) {
  auto forWaits = testing_support::timeForWaits(std::getenv("ZIRUVOD_TEST_TIME_LIMIT"));
  ASSERT_TRUE(forWaits) << "the build sets ZIRUVOD_TEST_TIME_LIMIT for every test";
  EXPECT_LE(testing_support::waitLimit(1h), *forWaits);
  EXPECT_GT(testing_support::waitLimit(1h), 0ms);
  EXPECT_GT(testing_support::waitLimit(2s), 1s);
  EXPECT_LE(testing_support::waitLimit(2s), 2s);
  EXPECT_LE(testing_support::waitDeadline(1h), std::chrono::steady_clock::now() + *forWaits);
}

}  // namespace
