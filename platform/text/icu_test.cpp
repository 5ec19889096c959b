/*
 * Checks the wrappers against the ICU libraries actually installed. The ASCII shortcuts are
 * compared with the library's answers, other code points with a table of expected properties, and
 * the conversions with literal texts. The last test calls the internationalisation table directly,
 * following ICU's order of open, use and close.
 */
#include "platform/text/icu.h"

#include <gtest/gtest.h>

namespace {

namespace icu = platform::text::icu;

// The answers given for ASCII without the library are the library's own.
TEST(Icu, AsciiPropertiesAreTheLibrarys) {
  const icu::Common& library = icu::common();
  // Calls through the table bypass the shortcut, so all 128 ASCII values are compared with ICU
  // itself. An edit to the fixed ranges that disagrees with it shows up here with the code point.
  for (UChar32 c = 0; c < 0x80; ++c) {
    EXPECT_EQ(icu::charType(c), library.charType(c)) << c;
    EXPECT_EQ(icu::isWhiteSpace(c), library.isWhiteSpace(c) != 0) << c;
    EXPECT_EQ(icu::isBlank(c), library.isBlank(c) != 0) << c;
    EXPECT_EQ(icu::isControl(c), library.isControl(c) != 0) << c;
  }
}

TEST(Icu, OtherCodePointsAskTheLibrary) {
  struct Case {
    UChar32 c;
    UCharCategory type;
    bool whiteSpace, blank, control;
  } cases[] = {
      {0x85, U_CONTROL_CHAR, true, false, true},              // next line
      {0xA0, U_SPACE_SEPARATOR, true, true, false},           // no-break space
      {0x2028, U_LINE_SEPARATOR, true, false, true},          // line separator
      {0x200B, U_FORMAT_CHAR, false, false, true},            // zero width space
      {0x0661, U_DECIMAL_DIGIT_NUMBER, false, false, false},  // Arabic-Indic one
      {0xE9, U_LOWERCASE_LETTER, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icu::charType(c.c), c.type) << c.c;
    EXPECT_EQ(icu::isWhiteSpace(c.c), c.whiteSpace) << c.c;
    EXPECT_EQ(icu::isBlank(c.c), c.blank) << c.c;
    EXPECT_EQ(icu::isControl(c.c), c.control) << c.c;
  }
}

TEST(Icu, ConvertsBetweenUtf8AndUtf16) {
  EXPECT_EQ(icu::utf16(""), u"");
  // One, two and four bytes become one, one and two units: seven bytes in, four units out.
  EXPECT_EQ(icu::utf16("a\xc3\xa9\xf0\x9f\x98\x80"), u"a\u00e9\U0001F600");
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffb" would
  // be read as a single escape.
  EXPECT_EQ(icu::utf16("a\xff"
                       "b"),
            u"a\ufffdb");
  EXPECT_EQ(icu::utf8(u"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
  // One unit becomes three bytes, the full size utf8() reserves for it.
  EXPECT_EQ(icu::utf8(std::u16string(1, u'\xd800')), "\xef\xbf\xbd");  // unpaired surrogate
}

TEST(Icu, TheInternationalisationLibraryLoads) {
  const icu::I18n* i18n = icu::i18n();
  ASSERT_NE(i18n, nullptr);
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = i18n->collatorOpen("", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  // Secondary strength leaves case out of the comparison, which is why "A" and "a" are equal
  // below, while "a" and "B" still differ as letters.
  i18n->collatorSetStrength(collator, UCOL_SECONDARY);
  EXPECT_EQ(i18n->collatorCompareUTF8(collator, "a", 1, "B", 1, &status), UCOL_LESS);
  EXPECT_EQ(i18n->collatorCompareUTF8(collator, "A", 1, "a", 1, &status), UCOL_EQUAL);
  i18n->collatorClose(collator);
}

}  // namespace
