/*
 * Checks both base32 alphabets in each direction, then the decoder's tolerance, its refusals and
 * the wrappers for text and data. Tables of cases carry a flag that selects the alphabet. Because
 * a refusal also prints a line, the tests on padding and on bad text capture standard output
 * around each decode and compare it exactly. A capture has to be closed before the next one
 * starts, so each row opens and reads its own.
 */
#include "plugin/frame/legacy/base32.h"

#include <gtest/gtest.h>

#include <string>

namespace varovuruz {
namespace {

// Copies the bytes unchanged; nothing checks that they are ASCII.
Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Digits and "=" stay as they are, so the result is still valid padded text.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

struct Vector {
  const char* plain;
  const char* base32;
  const char* base32hex;
};
// Plain lengths 0 to 6 cover the empty text, every possible size of the last group, and a full
// group followed by a partial one.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "MY======", "CO======"},
    {"fo", "MZXQ====", "CPNG===="},
    {"foo", "MZXW6===", "CPNMU==="},
    {"foob", "MZXW6YQ=", "CPNMUOG="},
    {"fooba", "MZXW6YTB", "CPNMUOJ1"},
    {"foobar", "MZXW6YTBOI======", "CPNMUOJ1E8======"},
};

TEST(Base32, StandardVectorsBothWaysInBothAlphabets) {
  for (const Vector& v : kVectors) {
    const Bytes plain = ascii(v.plain);
    EXPECT_EQ(base32Encode(plain), v.base32) << v.plain;
    EXPECT_EQ(base32HexEncode(plain), v.base32hex) << v.plain;
    EXPECT_EQ(base32Decode(v.base32), plain) << v.base32;
    EXPECT_EQ(base32HexDecode(v.base32hex), plain) << v.base32hex;
    EXPECT_EQ(base32Decode(lower(v.base32)), plain) << lower(v.base32);
    EXPECT_EQ(base32HexDecode(lower(v.base32hex)), plain) << lower(v.base32hex);
  }
}

// The bytes count down from 255, so the short prefixes have their high bits set and would expose a
// lost or misplaced bit. Lengths up to 13 reach two full groups plus each partial size up to three
// bytes; the full 256 bytes leave one over after 51 groups.
TEST(Base32, EveryByteValueAndLengthRoundTrips) {
  Bytes bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(uint8_t(255 - i));
  for (size_t n = 0; n <= 13; ++n) {
    // Iterator offsets are signed, hence the cast from the unsigned counter.
    const Bytes part(bytes.begin(), bytes.begin() + long(n));
    EXPECT_EQ(base32Decode(base32Encode(part)), part) << n;
    EXPECT_EQ(base32HexDecode(base32HexEncode(part)), part) << n;
  }
  EXPECT_EQ(base32Decode(base32Encode(bytes)), bytes);
  EXPECT_EQ(base32HexDecode(base32HexEncode(bytes)), bytes);
}

// Without padding the byte count follows from the characters alone: 2 give one byte, 7 give four,
// and 10 give five plus one.
TEST(Base32, UnpaddedTextAndUnusedBitsDecode) {
  EXPECT_EQ(base32Decode("MY"), Bytes{0x66});
  EXPECT_EQ(base32Decode("MZXW6YTBOI"), ascii("foobar"));
  EXPECT_EQ(base32HexDecode("CPNMUOG"), ascii("foob"));
  // Z and P carry low bits beyond the last byte; they are ignored.
  EXPECT_EQ(base32Decode("MZ"), Bytes{0x66});
  EXPECT_EQ(base32HexDecode("CP======"), Bytes{0x66});
}

// The closing run of "=" is taken off as it stands, whatever length the data has.
TEST(Base32, AClosingRunOfPaddingIsNotMatchedAgainstTheLength) {
  const struct {
    const char* text;
    bool hex;
    Bytes bytes;
  } cases[] = {
      {"=", false, {}},
      {"MY=", false, {0x66}},
      {"MZXW6=", false, ascii("foo")},
      {"MZXW6YTB=", false, ascii("fooba")},
      {"CO=", true, {0x66}},
  };
  for (const auto& c : cases) {
    // Captured to show that odd padding is accepted silently, not merely decoded after a
    // complaint.
    testing::internal::CaptureStdout();
    std::optional<Bytes> decoded = c.hex ? base32HexDecode(c.text) : base32Decode(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.text;
    EXPECT_EQ(decoded, c.bytes) << c.text;
  }
}

// Characters are checked before the length, which decides the expected line: "MY==" keeps a stray
// "=" and is reported as invalid characters, while "MZX=" loses its only "=" and fails on its 3
// remaining characters.
TEST(Base32, RefusesBadTextWithOneLineSaid) {
  const char* kInvalid = "string contains some invalid characters.\n";
  const char* kLength = "string length is invalid.\n";
  const struct {
    const char* text;
    bool hex;
    const char* line;
  } cases[] = {
      {"MY==", false, kInvalid},        // two padding characters
      {"MZXW6=====", false, kInvalid},  // five
      {"MY=Y====", false, kInvalid},    // padding inside the data
      {"M Y=====", false, kInvalid},    // a space
      {"MZXW6===\n", false, kInvalid},  // a line break after the padding
      {"MY\xc3\xa9", false, kInvalid},  // a character outside ASCII
      {"01======", false, kInvalid},    // digits base32 lacks
      {"89======", false, kInvalid},   {"WX======", true, kInvalid},   // letters base32hex lacks
      {"YZ", true, kInvalid},          {"========", false, kInvalid},  // padding alone
      {"MYA", false, kLength},        // 3 characters give no byte count
      {"MZXW6YTBO", false, kLength},  // 9
      {"MZXW6Y", false, kLength},     // 6
      {"M=======", false, kInvalid},  // the run of six leaves a padding character inside
      {"MZX=", false, kLength},        {"MZXW6YTB========", false, kInvalid},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    std::optional<Bytes> decoded = c.hex ? base32HexDecode(c.text) : base32Decode(c.text);
    // Read before the expectations, so that their own failure messages do not end up in the
    // captured text. Comparing the whole text also proves that just one line was printed.
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(decoded, std::nullopt) << c.text;
    EXPECT_EQ(said, c.line) << c.text;
  }
}

TEST(Base32, TextAndDataForms) {
  EXPECT_EQ(base32EncodedString("foobar"), "MZXW6YTBOI======");
  EXPECT_EQ(base32HexEncodedString("fo"), "CPNG====");
  EXPECT_EQ(base32EncodedString("\xc3\xa9"), "YOUQ====");
  EXPECT_EQ(base32EncodedData(ascii("fo")), ascii("MZXQ===="));
  EXPECT_EQ(base32HexEncodedData(ascii("foob")), ascii("CPNMUOG="));
  EXPECT_EQ(base32DecodedData(ascii("mzxw6===")), ascii("foo"));
  EXPECT_EQ(base32HexDecodedData(ascii("CPNMUOJ1")), ascii("fooba"));
  // The byte 0xff cannot occur in UTF-8, so this stops before the two valid characters matter.
  EXPECT_EQ(base32DecodedData(Bytes{0xff, 'M', 'Y'}), std::nullopt);

  EXPECT_EQ(base32DecodedString("MZXW6YTBOI======"), "foobar");
  EXPECT_EQ(base32HexDecodedString("CPNMUOJ1E8"), "foobar");
  EXPECT_EQ(base32DecodedString("YOUQ===="), "\xc3\xa9");
  // The same two bytes pass as UTF-8 in the check above but are both 0x80 or more.
  EXPECT_EQ(base32DecodedString("YOUQ====", StringEncoding::ascii), std::nullopt);
  // "7" is 31 and "4" is 28, so 31 << 3 | 28 >> 2 = 255. The decode works and the text check
  // refuses it.
  EXPECT_EQ(base32DecodedString("74======"), std::nullopt);  // the byte 0xff alone
  // Only keeps the refusal's line out of the test output; its wording is checked elsewhere.
  testing::internal::CaptureStdout();
  EXPECT_EQ(base32DecodedString("MY=="), std::nullopt);
  testing::internal::GetCapturedStdout();

  // Encoded text passes through byte for byte; this function does not decode.
  EXPECT_EQ(dataUsingUTF8StringEncoding("MY======"), ascii("MY======"));
}

}  // namespace
}  // namespace varovuruz
