/*
 * Exercises the JSON helpers at their edges: broken text, values of the wrong type, an integer too
 * large for int64_t and invalid UTF-8. The reader test draws on one document with members of
 * several kinds, so a reader can be pointed at a member meant for another.
 */
#include "platform/base/json.h"

#include <gtest/gtest.h>

namespace {

namespace json = platform::json;

TEST(Json, ParsesWithoutThrowing) {
  EXPECT_FALSE(json::parse("{").has_value());
  EXPECT_FALSE(json::parse("").has_value());
  EXPECT_FALSE(json::parse("\xff").has_value());
  EXPECT_TRUE(json::parse("[1]").has_value());
  EXPECT_FALSE(json::parseObject("[1]").has_value());
  EXPECT_TRUE(json::parseObject(R"({"a":1})").has_value());
}

TEST(Json, StrictReadersNeverMixTypes) {
  // Dereferenced unchecked, so this literal has to stay a valid JSON object.
  auto o = *json::parseObject(
      R"({"s":"x","t":true,"i":7,"n":-2,"d":1.5,"big":18446744073709551615,"o":{},"a":[]})");
  EXPECT_EQ(json::getString(o, "s"), "x");
  EXPECT_EQ(json::getString(o, "i"), std::nullopt);
  EXPECT_EQ(json::getBool(o, "t"), true);
  EXPECT_EQ(json::getBool(o, "i"), std::nullopt);  // a number is never a boolean
  EXPECT_EQ(json::getInt(o, "t"), std::nullopt);   // a boolean is never a number
  EXPECT_EQ(json::getNumber(o, "t"), std::nullopt);
  EXPECT_EQ(json::getInt(o, "i"), 7);
  EXPECT_EQ(json::getInt(o, "n"), -2);
  EXPECT_EQ(json::getInt(o, "d"), std::nullopt);
  EXPECT_EQ(json::getInt(o, "big"), std::nullopt);  // does not fit
  EXPECT_EQ(json::getNumber(o, "d"), 1.5);
  EXPECT_NE(json::getObject(o, "o"), nullptr);
  EXPECT_EQ(json::getObject(o, "a"), nullptr);
  EXPECT_NE(json::getArray(o, "a"), nullptr);
  EXPECT_EQ(json::getString(o, "missing"), std::nullopt);
  // A document that is not an object at all must read as a missing key.
  EXPECT_EQ(json::getString(json::Json::array(), "s"), std::nullopt);
}

TEST(Json, DumpRepairsInvalidUtf8) {
  json::Json o = {{"k", std::string("a\xff")}};
  // EF BF BD is U+FFFD in UTF-8, so the one bad byte becomes three.
  EXPECT_EQ(json::dump(o), "{\"k\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
