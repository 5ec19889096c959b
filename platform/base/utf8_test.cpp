/*
 * Runs each input through valid and repair, comparing the results with the expected ones.
 */
#include "platform/base/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidatesAndRepairs) {
  // std::string fields keep an embedded NUL. The literal after \xff is split because a following b
  // would be read as another hex digit.
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xc3\xa7\xc4\xb1", true, "\xc3\xa7\xc4\xb1"},  // çı
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},  // emoji
      {"a\xff"
       "b",
       false,
       "a\xef\xbf\xbd"
       "b"},                                                            // stray byte
      {"\xc3", false, "\xef\xbf\xbd"},                                  // cut sequence
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::utf8::valid(c.in), c.valid) << c.in;
    EXPECT_EQ(platform::utf8::repair(c.in), c.repaired) << c.in;
    // Whatever the input, repaired text must itself be valid.
    EXPECT_TRUE(platform::utf8::valid(platform::utf8::repair(c.in)));
  }
}

}  // namespace
