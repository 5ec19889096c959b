#include "platform/base/base64.h"

#include <gtest/gtest.h>

namespace {

using platform::base64::decode;
using platform::base64::encode;

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>(i * 37));
    auto back = decode(encode(bytes));
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("\xff\xfe"), "//4=");
}

TEST(Base64, RejectsAnythingNotStrict) {
  const char* bad[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Z===",      // too much padding
      "Zm9v\n",    // white space
      " Zm9v",     //
      "Zm=v",      // padding inside
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm9v-_==",  // url alphabet
      "Zg==Zg==",  // padding before the end
  };
  for (const char* text : bad) EXPECT_FALSE(decode(text).has_value()) << text;
  EXPECT_EQ(decode("").value(), "");
}

}  // namespace
