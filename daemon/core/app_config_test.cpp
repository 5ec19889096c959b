/*
 * Checks how a configuration is decoded from JSON text, encoded again, compared and queried, and
 * how a typed account address becomes a base URL. Several tests run a table of inputs through one
 * call and print the input on failure, so a broken row can be told from its neighbours. Settings
 * are reached through member pointers, either named in a table or taken from AppConfig::members(),
 * which ties each JSON name to its field. The tests share no state, so they can run in any order.
 */
#include "daemon/core/app_config.h"

#include <gtest/gtest.h>

namespace zuzudaz {
namespace {

namespace json = platform::json;

TEST(AppConfigTest, DefaultsOfEverySetting) {
  auto config = AppConfig::decode("{}");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, AppConfig{});
  // The rows follow the order of AppConfig::members(), because the loop below pairs the two by
  // index; a new or moved setting has to be placed at the same position here.
  const std::pair<const char*, const char*> expected[] = {{"AccountURL", ""},
                                                          {"AppId", ""},
                                                          {"AppKey", ""},
                                                          {"TenantId", ""},
                                                          {"AuthMode", "default"},
                                                          {"Branding", "false"},
                                                          {"LoginMode", "ziruvod"},
                                                          {"OfflineOnly", "false"},
                                                          {"SudoFallback", "true"},
                                                          {"PromptFallback", "true"},
                                                          {"TouchId", "true"},
                                                          {"PasswordLogin", "true"},
                                                          {"PasswordScreen", "ziruvod"}};
  // This must stop the test when the lengths differ, since the loop indexes members() by the
  // length of this table.
  ASSERT_EQ(AppConfig::members().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(AppConfig::members()[i].name, expected[i].first);
    EXPECT_EQ((*config).*AppConfig::members()[i].field, expected[i].second) << expected[i].first;
  }
  // LoginMode is "ziruvod" by default, yet loginZiruvod() is false: the account address, the app
  // id and the key are still empty, and an incomplete configuration turns both features off.
  EXPECT_FALSE(config->isComplete());
  EXPECT_FALSE(config->loginZiruvod());
  EXPECT_FALSE(config->promptsZiruvod());
}

TEST(AppConfigTest, OnlyAnObjectIsAConfiguration) {
  // Well-formed JSON of another kind is refused just like malformed, empty and cut-off text, so a
  // caller gets no configuration rather than one full of defaults.
  for (const char* text : {"[]", "\"text\"", "42", "null", "true", "not json", "", "{\"a\":"}) {
    EXPECT_FALSE(AppConfig::decode(text)) << text;
  }
}

// A member that is not a JSON string takes its default, silently; a string is taken unchanged.
TEST(AppConfigTest, EachMemberIsTakenOnItsOwn) {
  struct Case {
    const char* json;
    std::string AppConfig::*field;
    const char* expected;
  };
  // An empty string is still a string, so PasswordScreen becomes "" and not "ziruvod", and spaces
  // around an address survive. The last row shows that a wrongly typed Branding does not disturb
  // the TouchId beside it.
  const Case cases[] = {
      {R"({"TouchId": false})", &AppConfig::TouchId, "true"},
      {R"({"SudoFallback": null})", &AppConfig::SudoFallback, "true"},
      {R"({"Branding": 1})", &AppConfig::Branding, "false"},
      {R"({"LoginMode": ["macos"]})", &AppConfig::LoginMode, "ziruvod"},
      {R"({"AuthMode": {"x": "ziruvod"}})", &AppConfig::AuthMode, "default"},
      {R"({"PasswordScreen": ""})", &AppConfig::PasswordScreen, ""},
      {R"({"AccountURL": " https://a.example/ "})", &AppConfig::AccountURL, " https://a.example/ "},
      {R"({"TouchId": "false", "Branding": 1})", &AppConfig::TouchId, "false"},
  };
  for (const auto& c : cases) {
    auto config = AppConfig::decode(c.json);
    ASSERT_TRUE(config) << c.json;
    EXPECT_EQ((*config).*c.field, c.expected) << c.json;
  }
}

TEST(AppConfigTest, DerivedTests) {
  struct Case {
    const char* json;
    bool complete, login, prompts;
  };
  // Completeness needs a non-empty AccountURL, AppId and AppKey; a single space counts as
  // non-empty, and TenantId may be empty. Login is then on unless LoginMode is exactly "macos",
  // while prompts need AuthMode to be exactly "ziruvod". Both comparisons respect case, so "MACOS"
  // leaves login on and "Ziruvod" leaves prompts off.
  const Case cases[] = {
      {R"({"AccountURL":"u","AppId":"i","AppKey":"k"})", true, true, false},
      {R"({"AccountURL":"u","AppId":"i","AppKey":" "})", true, true, false},
      {R"({"AccountURL":"u","AppId":"i","AppKey":"","AuthMode":"ziruvod"})", false, false, false},
      {R"({"AccountURL":"u","AppId":"","AppKey":"k"})", false, false, false},
      {R"({"AccountURL":"","AppId":"i","AppKey":"k"})", false, false, false},
      {R"({"AccountURL":"u","AppId":"i","AppKey":"k","AuthMode":"ziruvod"})", true, true, true},
      {R"({"AccountURL":"u","AppId":"i","AppKey":"k","AuthMode":"Ziruvod"})", true, true, false},
      {R"({"AccountURL":"u","AppId":"i","AppKey":"k","LoginMode":"macos"})", true, false, false},
      {R"({"AccountURL":"u","AppId":"i","AppKey":"k","LoginMode":"MACOS"})", true, true, false},
      {R"({"AccountURL":"u","AppId":"i","AppKey":"k","TenantId":""})", true, true, false},
  };
  for (const auto& c : cases) {
    auto config = AppConfig::decode(c.json);
    ASSERT_TRUE(config) << c.json;
    EXPECT_EQ(config->isComplete(), c.complete) << c.json;
    EXPECT_EQ(config->loginZiruvod(), c.login) << c.json;
    EXPECT_EQ(config->promptsZiruvod(), c.prompts) << c.json;
  }
}

TEST(AppConfigTest, EncodeWritesAllThirteenAndDropsUnknownMembers) {
  // The key decodes to k"ey, so the encoder has to escape the quote again for the text to parse
  // below.
  auto config = AppConfig::decode(
      R"({"AccountURL":"https://acme.example/a/b","AppKey":"k\"ey","Extra":"gone","TouchId":""})");
  ASSERT_TRUE(config);
  std::string text = config->encode();
  // None of the values here contains a space or a line break, so finding one would mean the
  // encoder had added layout.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);

  auto object = json::parseObject(text);
  ASSERT_TRUE(object);
  // Three known settings were given; the other ten are written with their defaults.
  EXPECT_EQ(object->size(), 13u);
  EXPECT_FALSE(json::has(*object, "Extra"));
  for (const auto& member : AppConfig::members()) {
    EXPECT_EQ(json::getString(*object, member.name), (*config).*member.field) << member.name;
  }
  auto again = AppConfig::decode(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *config);
}

TEST(AppConfigTest, EqualityComparesEverySetting) {
  for (const auto& member : AppConfig::members()) {
    AppConfig a, b;
    // Appending changes a field whatever its default is, even an empty one, so a comparison that
    // skipped this field would fail under its name.
    b.*member.field += "x";
    EXPECT_FALSE(a == b) << member.name;
  }
}

TEST(AppConfigTest, NormalizedAccountUrls) {
  struct Case {
    const char* typed;
    std::optional<std::string> base;
  } cases[] = {
      {"  tenant.example.com//  ", "https://tenant.example.com/api"},
      {"https://tenant.example.com/api///", "https://tenant.example.com/api"},
      {"https://tenant.example.com/API", "https://tenant.example.com/API"},
      {"https://tenant.example.com/identity", "https://tenant.example.com/identity/api"},
      {"HTTPS://tenant.example.com", std::nullopt},  // the scheme must be exactly "https"
      {"https://tenant.example.com:8443", "https://tenant.example.com:8443/api"},
      {"http://tenant.example.com", std::nullopt},
      {"HTTP://tenant.example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://", std::nullopt},
      {"\ntenant.example.com\t", "https://tenant.example.com/api"},
      {"https://tenant.example.com\u00A0", "https://tenant.example.com/api"},
      {"\u00A0https://tenant.example.com/api\u00A0", "https://tenant.example.com/api"},
      {"\u2003tenant.example.com/\u2003", "https://tenant.example.com/api"},
      {"\u3000tenant.example.com\u3000", "https://tenant.example.com/api"},
      {"tenant.example.com\u2028", "https://tenant.example.com/api"},
      {"\u00A0\u3000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppConfig::normalize(c.typed), c.base) << c.typed;
  }
}

}  // namespace
}  // namespace zuzudaz
