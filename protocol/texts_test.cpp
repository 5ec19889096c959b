#include "protocol/texts.h"

#include <gtest/gtest.h>

#include <string>

namespace protocol {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(AcceptableText, CountsCharactersAsAPersonDoesAndRefusesControlAndFormatCharacters) {
  struct Case {
    std::string text;
    bool acceptable;
  } cases[] = {
      {"", false},
      {repeat("a", 300), true},
      {repeat("a", 301), false},
      // "e" with a combining acute accent is one character of three bytes.
      {repeat("e\xCC\x81", 300), true},
      {repeat("e\xCC\x81", 301), false},
      {repeat("\xC4\xB0", 300), true},  // İ, two bytes each
      {"two\nlines", true},
      {"tab\there", false},
      {"carriage\rreturn", false},
      {"zero\xE2\x80\x8Dwidth joiner", false},  // U+200D, a format character
      {"soft\xC2\xADhyphen", false},            // U+00AD
      {"zero\xE2\x80\x8Bwidth space", false},   // U+200B
      {"bad \xFF byte", false},
      {std::string("nul\0inside", 10), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptableText(c.text), c.acceptable) << c.text.size() << " bytes: " << c.text;
  }
}

}  // namespace
}  // namespace protocol
