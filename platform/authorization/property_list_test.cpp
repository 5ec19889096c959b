#include "platform/authorization/property_list.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::authorization {
namespace {

std::string nested(int depth) {
  std::string xml = "<plist><dict><key>k</key>";
  for (int i = 0; i < depth; ++i) xml += "<array>";
  for (int i = 0; i < depth; ++i) xml += "</array>";
  return xml + "</dict></plist>";
}

TEST(PropertyList, ParsesOnlyWholeXmlPropertyLists) {
  struct Case {
    const char* name;
    std::string xml;
    bool parses;
  };
  const std::string valid =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>k</key>"
      "<string>v</string><key>t</key><true/></dict></plist>\n";
  const Case cases[] = {
      {"valid", valid, true},
      {"empty", "", false},
      {"text", "class = rule", false},
      {"truncated", valid.substr(0, valid.size() / 2), false},
      {"nesting a rule never needs, still allowed", nested(20), true},
      {"nesting too deep", nested(40), false},
      {"nesting that would exhaust the parser's stack", nested(200000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseXml(c.xml) != nullptr, c.parses);
  }
}

TEST(PropertyList, TypedMembersKeepTheirTypes) {
  Plist dict = parseXml(
      "<plist><dict>"
      "<key>s</key><string>a &lt;b&gt;</string>"
      "<key>list</key><array><string>x</string><string>y</string></array>"
      "<key>mixed</key><array><string>x</string><integer>1</integer></array>"
      "<key>i</key><integer>3</integer>"
      "<key>neg</key><integer>-2</integer>"
      "<key>b</key><false/>"
      "</dict></plist>");
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(stringValue(dict.get(), "s"), "a <b>");
  EXPECT_EQ(stringValue(dict.get(), "i"), std::nullopt);
  EXPECT_EQ(stringValue(dict.get(), "absent"), std::nullopt);
  EXPECT_EQ(stringList(dict.get(), "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(stringList(dict.get(), "mixed"), std::nullopt);
  EXPECT_EQ(stringList(dict.get(), "s"), std::nullopt);
  EXPECT_EQ(integerValue(dict.get(), "i"), 3);
  EXPECT_EQ(integerValue(dict.get(), "neg"), -2);
  EXPECT_EQ(integerValue(dict.get(), "b"), std::nullopt);
  EXPECT_EQ(boolValue(dict.get(), "b"), false);
  EXPECT_EQ(boolValue(dict.get(), "i"), std::nullopt);

  plist_t list = plist_dict_get_item(dict.get(), "list");
  EXPECT_EQ(stringValue(list, "s"), std::nullopt) << "a list is not a dictionary";
}

TEST(PropertyList, XmlRoundTrip) {
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "comment", plist_new_string("x <&> y"));
  plist_dict_set_item(dict.get(), "tries", plist_new_uint(3));
  std::optional<std::string> xml = toXml(dict.get());
  ASSERT_TRUE(xml);
  Plist back = parseXml(*xml);
  EXPECT_EQ(stringValue(back.get(), "comment"), "x <&> y");
  EXPECT_EQ(integerValue(back.get(), "tries"), 3);
  EXPECT_EQ(toXml(nullptr), std::nullopt);
}

}  // namespace
}  // namespace platform::authorization
