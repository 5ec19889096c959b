#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, NumericCharactersKeepsEveryKindOfNumber) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"123 456", "123456"},
      {"12-34-56", "123456"},
      {"abc", ""},
      {"\xd9\xa1\xd9\xa2", "\xd9\xa1\xd9\xa2"},  // Arabic-Indic digits are numbers too
      {"12\xc2\xbd", "12\xc2\xbd"},              // "½" is a number (category No)
      {"1\xff"
       "2",
       "12"},  // broken bytes are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::numericCharacters(c.in), c.out) << c.in;
}

TEST(Text, CharacterCountCountsGraphemes) {
  EXPECT_EQ(platform::text::characterCount(""), 0u);
  EXPECT_EQ(platform::text::characterCount("ABC"), 3u);
  EXPECT_EQ(platform::text::characterCount("e\xcc\x81"), 1u);  // e + combining acute
  EXPECT_EQ(platform::text::characterCount("\xf0\x9f\x87\xb9\xf0\x9f\x87\xb7"), 1u);  // flag
}

TEST(Text, CharacterCountTakesClustersOfManyCodePointsAndBrokenBytes) {
  struct Case {
    std::string in;
    size_t count;
  } cases[] = {
      // woman, ZWJ, woman, ZWJ, girl: one family
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},
      {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 1},  // Hangul jamo L V T: one syllable
      {"a\r\nb", 3},                                // CR LF is one character
      {"a\xff"
       "b",
       3},                        // a broken byte counts as one character
      {"\xe2\x82", 1},            // so does a sequence cut short
      {"e\xcc\x81\xcc\x82x", 2},  // two marks stay with their letter
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::characterCount(c.in), c.count) << c.in;
}

TEST(Text, LowercasedUsesTheRootRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Alice", "alice"},
      {"\xc3\x84LICE", "\xc3\xa4lice"},  // ÄLICE
      {"IRMAK", "irmak"},                // no Turkish dotless i
      // İ grows to i and a combining dot: longer than what came in
      {"\xc4\xb0\xc4\xb0\xc4\xb0", "i\xcc\x87i\xcc\x87i\xcc\x87"},
      {"A\xff", "a\xef\xbf\xbd"},  // a broken byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::lowercased(c.in), c.out) << c.in;
}

}  // namespace

namespace {

TEST(Text, TrimWhiteSpaceTrimsUnicodeSpaceAndLineBreaksOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  alice \n", "alice"},
      {"\xe2\x80\x89"
       "bob\xc2\xa0",
       "bob"},  // thin space, no-break space
      {"a b", "a b"},
      {"\t\r\n", ""},
      {"\xff x", "\xff x"},                // an ill-formed byte stops the trim
      {" x\xe2\x80 ", "x\xe2\x80"},        // at the end too, a sequence cut short
      {"x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // line and paragraph separators
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::trimWhiteSpace(c.in), c.out) << c.in;
}

TEST(Text, NamesCompareByCaseFoldingInCodePointOrder) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"alice", "ALICE", 0}, {"Straße", "STRASSE", 0}, {"İ", "i̇", 0},           {"a", "B", -1},
      {"B", "c", -1},        {"bob", "Alice", 1},      {"alice", "alicex", -1}, {"", "", 0},
      {"Ägir", "zed", 1},
  };
  for (const Case& c : cases) {
    const int got = platform::text::compareIgnoringCase(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " / " << c.b;
    EXPECT_EQ(platform::text::equalIgnoringCase(c.a, c.b), c.sign == 0) << c.a << " / " << c.b;
  }
}

}  // namespace
