#include "platform/base/ascii.h"

#include <gtest/gtest.h>

namespace platform::ascii {
namespace {

TEST(Ascii, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(lower("Content-TYPE: X-1_z"), "content-type: x-1_z");
  // Bytes of other scripts (here the UTF-8 of "İ" and "Ä") are left exactly as they are.
  EXPECT_EQ(lower("\xc4\xb0\xc3\x84"), "\xc4\xb0\xc3\x84");
  EXPECT_EQ(lower("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
}

TEST(Ascii, ComparisonsIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal, starts, ends;
  } cases[] = {
      {"HTTPS://host/API", "https://host/api", true, true, true},
      {"https://host/api", "HTTPS://", false, true, false},
      {"logo.PNG", ".png", false, false, true},
      {"", "", true, true, true},
      {"ab", "abc", false, false, false},
      {"a@", "A`", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(startsWithIgnoringCase(c.a, c.b), c.starts) << c.a << " " << c.b;
    EXPECT_EQ(endsWithIgnoringCase(c.a, c.b), c.ends) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace platform::ascii
