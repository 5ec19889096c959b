/*
 * Checks what the Base32 decoder forgives and what it refuses.
 */
#include "platform/base/base32.h"

#include <gtest/gtest.h>

namespace {

using platform::Base32;

TEST(Base32, LenientDecoding) {
  const std::string canonical = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
  EXPECT_EQ(Base32::decode(canonical), "12345678901234567890");
  const std::string variants[] = {
      "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",        "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
      "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ======",
      "=GEZDGNBVGY3TQOJQ=GEZDGNBVGY3TQOJQ",
  };
  for (const auto& v : variants) EXPECT_EQ(Base32::decode(v), Base32::decode(canonical)) << v;
  EXPECT_EQ(Base32::decode("MZXW6YQ="), "foob");
  // Seven characters carry 35 bits, four bytes and three spare bits. Q is 16 and R is 17, so they
  // differ only in a spare bit.
  EXPECT_EQ(Base32::decode("MZXW6YR="), "foob");  // trailing bits need not be zero
}

TEST(Base32, Refusals) {
  // The digits 0, 1 and 8 are outside the alphabet, and a newline is not a skipped separator. "A"
  // holds only five bits, too few for a byte.
  const char* bad[] = {"GEZ1", "GEZ0", "GEZ8", "MZXW6\nYQ", "MZ_W", "A", "", "====", "  -  "};
  for (const char* text : bad) EXPECT_FALSE(Base32::decode(text).has_value()) << text;
  EXPECT_EQ(Base32::decode("ME"), "a");  // 10 bits give one byte
}

}  // namespace
