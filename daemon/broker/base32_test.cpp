/*
 * Checks the one-time codes against reference values, and the decoder against several spellings of
 * one secret and the texts it must refuse. The same 20 bytes serve as key and as expected
 * decoding.
 */
#include "daemon/broker/base32.h"

#include <gtest/gtest.h>

namespace {

using zuzudaz::Base32;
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
  // Step 37037036 gives the number 81804, so this also checks that the zero in front is kept.
  EXPECT_EQ(TOTP::code("12345678901234567890", 1111111109 / 30), "081804");
  // A step of -1 becomes a counter with all 64 bits set.
  EXPECT_EQ(TOTP::code("12345678901234567890", -1).size(), 6u);
}

TEST(Base32, LenientDecoding) {
  const std::string canonical = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
  EXPECT_EQ(Base32::decode(canonical), "12345678901234567890");
  const std::string variants[] = {
      "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",        "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
      "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ======",
      "=GEZDGNBVGY3TQOJQ=GEZDGNBVGY3TQOJQ",
  };
  for (const auto& v : variants) EXPECT_EQ(Base32::decode(v), Base32::decode(canonical)) << v;
  // Seven characters carry 35 bits: four bytes and 3 bits left over.
  EXPECT_EQ(Base32::decode("MZXW6YQ="), "foob");
  EXPECT_EQ(Base32::decode("MZXW6YR="), "foob");  // trailing bits need not be zero
}

TEST(Base32, Refusals) {
  // A alone carries 5 bits, too few for a byte, so it is refused like the empty texts.
  const char* bad[] = {"GEZ1", "GEZ0", "GEZ8", "MZXW6\nYQ", "MZ_W", "A", "", "====", "  -  "};
  for (const char* text : bad) EXPECT_FALSE(Base32::decode(text).has_value()) << text;
  EXPECT_EQ(Base32::decode("ME"), "a");  // 10 bits give one byte
}

}  // namespace
