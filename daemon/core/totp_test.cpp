/*
 * Checks the code generator against fixed values for steps 0 to 9 and for two times, plus one
 * negative step.
 */
#include "daemon/core/totp.h"

#include <gtest/gtest.h>

namespace {

using zuzudaz::TOTP;

TEST(TOTP, MatchesTheHotpReferenceValues) {
  const std::string key = "12345678901234567890";
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (int step = 0; step < 10; ++step) EXPECT_EQ(TOTP::code(key, step), expected[step]) << step;
}

TEST(TOTP, MatchesTheTimeBasedReferenceAndNegativeSteps) {
  // RFC 6238 SHA-1 vector at T = 59 s, last six digits.
  EXPECT_EQ(TOTP::code("12345678901234567890", 59 / 30), "287082");
  // Integer division gives step 37037036; the expected code also shows that a leading zero is
  // kept.
  EXPECT_EQ(TOTP::code("12345678901234567890", 1111111109 / 30), "081804");
  EXPECT_EQ(TOTP::code("12345678901234567890", -1).size(), 6u);
}

}  // namespace
