/*
 * Checks the one-time codes against known values and the hex helpers against hand-written bytes.
 * The generator is tested directly for digit counts that HOTP and TOTP refuse, and those two are
 * then tested for their narrower range. Time handling is checked by comparing TOTP codes with HOTP
 * codes for the expected step, so those cases need no literal codes. The keys below are shared by
 * the tests and never changed.
 */
#include "plugin/frame/legacy/otp.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <string>

namespace varovuruz {
namespace {

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The keys are the ASCII digits repeated to 20, 32 and 64 bytes, the output lengths of SHA-1,
// SHA-256 and SHA-512.
const Bytes kSha1Key = ascii("12345678901234567890");
const Bytes kSha256Key = ascii("12345678901234567890123456789012");
const Bytes kSha512Key = ascii("1234567890123456789012345678901234567890123456789012345678901234");

TEST(HOTP, MatchesTheCounterCodeVectors) {
  // The position in the array is the counter.
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  std::optional<HOTP> hotp = HOTP::make(kSha1Key);
  ASSERT_TRUE(hotp);
  for (uint64_t counter = 0; counter < std::size(expected); ++counter) {
    EXPECT_EQ(hotp->generate(counter), expected[counter]) << "counter " << counter;
  }
}

// The 31-bit values behind those codes give every digit count, leading zeros included.
TEST(Generator, AnyDigitCountFromOneToNine) {
  // Counter 7 shows the truncation: "082162583" with 9 digits, "2162583" with 7 and "162583" with
  // 6. The 9-digit code also needs a leading zero.
  const struct {
    uint64_t counter;
    int64_t digits;
    const char* code;
  } cases[] = {
      {0, 9, "284755224"}, {7, 9, "082162583"}, {2, 9, "137359152"}, {0, 1, "4"},
      {7, 6, "162583"},    {7, 7, "2162583"},   {5, 8, "68254676"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Generator::shared().generateOTP(kSha1Key, OTPAlgorithm::sha1, c.counter, c.digits),
              c.code)
        << c.counter << "/" << c.digits;
  }
  // Values on both sides of the range from 1 to 9, given straight to the generator because make
  // would refuse them first.
  for (int64_t digits : {0, -1, 10, 20}) {
    EXPECT_EQ(Generator::shared().generateOTP(kSha1Key, OTPAlgorithm::sha1, 0, digits),
              std::nullopt)
        << digits;
  }
}

TEST(TOTP, MatchesTheTimeCodeVectorsForEveryAlgorithm) {
  // 59 is the last second of step 1. 1111111109 and 1111111111 are two seconds apart but lie in
  // steps 37037036 and 37037037, so their codes differ. 20000000000 does not fit in 32 bits.
  const struct {
    int64_t seconds;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  } cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  const struct {
    OTPAlgorithm algorithm;
    const Bytes* key;
    const char* name;
  } algorithms[] = {{OTPAlgorithm::sha1, &kSha1Key, "sha1"},
                    {OTPAlgorithm::sha256, &kSha256Key, "sha256"},
                    {OTPAlgorithm::sha512, &kSha512Key, "sha512"}};
  for (const auto& a : algorithms) {
    // The tables hold 8 digits; the shorter codes are their last 7 or 6, so "94287082" also gives
    // "4287082" and "287082".
    for (int64_t digits : {8, 7, 6}) {
      std::optional<TOTP> totp = TOTP::make(*a.key, digits, 30, a.algorithm);
      ASSERT_TRUE(totp);
      for (const auto& c : cases) {
        std::string code = a.algorithm == OTPAlgorithm::sha1     ? c.sha1
                           : a.algorithm == OTPAlgorithm::sha256 ? c.sha256
                                                                 : c.sha512;
        // A shorter code is the same number taken modulo a smaller power of ten.
        code = code.substr(8 - size_t(digits));
        EXPECT_EQ(totp->generate(c.seconds), code) << a.name << " " << digits << " " << c.seconds;
      }
    }
  }
}

TEST(TOTP, OnlySixToEightDigitsAndOnlyTimesAfter1970) {
  // 5 and 9 are digit counts the generator itself would compute, so make has to be the one that
  // refuses them.
  for (int64_t digits : {5, 9, 0, -6}) {
    EXPECT_FALSE(HOTP::make(kSha1Key, digits)) << digits;
    EXPECT_FALSE(TOTP::make(kSha1Key, digits)) << digits;
  }
  std::optional<TOTP> totp = TOTP::make(kSha1Key);
  ASSERT_TRUE(totp);
  EXPECT_EQ(totp->digits(), 6);
  EXPECT_EQ(totp->timeInterval(), 30);
  std::optional<HOTP> hotp = HOTP::make(kSha1Key);
  ASSERT_TRUE(hotp);

  EXPECT_EQ(totp->generate(int64_t{0}), std::nullopt);
  EXPECT_EQ(totp->generate(int64_t{-1}), std::nullopt);
  // Step boundaries with the default 30 seconds: 59 is still step 1, 60 begins step 2 and 29
  // belongs to step 0.
  EXPECT_EQ(totp->generate(int64_t{59}), hotp->generate(1));
  EXPECT_EQ(totp->generate(int64_t{60}), hotp->generate(2));
  EXPECT_EQ(totp->generate(int64_t{29}), hotp->generate(0));

  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // Fractions are dropped: 29.9 seconds counts as 29, and 59.999 as 59. Rounding to the nearest
  // second would move both into the next step.
  EXPECT_EQ(totp->generate(epoch + milliseconds(29900)), hotp->generate(0));
  EXPECT_EQ(totp->generate(epoch + milliseconds(59999)), hotp->generate(1));
  // Half a second after 1970 floors to 0, which is refused like any earlier time.
  EXPECT_EQ(totp->generate(epoch + milliseconds(500)), std::nullopt);
  EXPECT_EQ(totp->generate(epoch - seconds(30)), std::nullopt);

  for (int64_t step : {0, -30}) {
    std::optional<TOTP> broken = TOTP::make(kSha1Key, 6, step);
    // An interval that is not positive passes make, so the object exists and the refusal shows
    // only in generate.
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->generate(int64_t{59}), std::nullopt) << step;
  }
}

TEST(Hex, TextToBytesPairsDigitsAndRefusesAnythingElse) {
  // Bad text and empty text both give no bytes. "abc" and "0x0A0" end in an unpaired digit that
  // becomes its own byte, and in "0x0x12" only the first prefix is dropped, so the second "x"
  // spoils the text.
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"0x0AfF", {0x0a, 0xff}},
      {"00ff10", {0x00, 0xff, 0x10}},
      {"0xabCD", {0xab, 0xcd}},
      {"abc", {0xab, 0x0c}},
      {"0x0A0", {0x0a, 0x00}},
      {"f", {0x0f}},
      {"abg", {}},
      {"ab c", {}},
      {"0X12", {}},
      {"0a ff", {}},
      {"0g", {}},
      {"0x0x12", {}},
      {"0\xc3\xa9", {}},
      {"", {}},
      {"0x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytesFromHex(c.text), c.bytes) << "'" << c.text << "'";
  }
}

TEST(Hex, BytesToTextAndSmallConversions) {
  EXPECT_EQ(toHexString(Bytes{0x0a, 0xff}), "0aff");
  EXPECT_EQ(toHexString(Bytes{0x00, 0x01, 0x10, 0xab}), "000110ab");
  EXPECT_EQ(toHexString(Bytes{}), "");
  // Going to text and back must return the same 64 bytes.
  EXPECT_EQ(bytesFromHex(toHexString(kSha512Key)), kSha512Key);

  // The helper keeps the machine's byte order, so the expected bytes are chosen by that order and
  // the test holds on both kinds of machine.
  const Bytes expectedOrder = std::endian::native == std::endian::little
                                  ? Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}
                                  : Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(uint64Data(0x0102030405060708ull), expectedOrder);

  EXPECT_TRUE(bytesWithReservedCapacity(-5).empty());
  Bytes room = bytesWithReservedCapacity(40);
  EXPECT_TRUE(room.empty());
  // reserve may allocate more than asked for, so only a lower bound can be checked.
  EXPECT_GE(room.capacity(), 40u);
}

}  // namespace
}  // namespace varovuruz
