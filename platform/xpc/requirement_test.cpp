/*
 * Runs requirement texts against identities, then checks that malformed texts are refused. The
 * table built by cases() feeds one parameterized test, which parses each text and compares the
 * verdict with the expected one, so a new rule needs only a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/xpc/identity.h"

namespace platform::xpc {
namespace {

// Ends right after the word identifier, so each case completes it by appending a quoted name.
const std::string kTeamPrefix =
    "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and identifier ";
// The parentheses matter: without them the anchor would bind to the first identifier only, and the
// other two would match under any anchor.
const std::string kAgent =
    "anchor apple and (identifier \"com.apple.SecurityAgentHelper.arm64\" or identifier "
    "\"com.apple.SecurityAgentHelper.x86_64\" or identifier \"com.apple.SecurityAgent\")";

struct Case {
  std::string requirement;
  CodeIdentity identity;
  bool matches;
};

class RequirementTest : public ::testing::TestWithParam<Case> {};

TEST_P(RequirementTest, EvaluatesAgainstIdentity) {
  const Case& c = GetParam();
  auto parsed = Requirement::parse(c.requirement);
  ASSERT_TRUE(parsed.has_value()) << c.requirement;
  EXPECT_EQ(parsed->matches(c.identity), c.matches)
      << c.requirement << " vs " << c.identity.identifier << "/" << c.identity.teamOU << "/"
      << c.identity.anchor;
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (std::string program : {"dudadoza", "diruzivaz", "duzevizuvu", "zuzudaz"}) {
    const std::string id = "com.ziruvod." + program;
    const std::string requirement = kTeamPrefix + "\"" + id + "\"";
    all.push_back({requirement, {id, "D8AV2IZU4D", "developer"}, true});
    // The generic anchor also takes programs anchored at "apple".
    all.push_back({requirement, {id, "D8AV2IZU4D", "apple"}, true});
    all.push_back({requirement, {id, "AAAAAAAAAA", "developer"}, false});  // another team
    all.push_back({requirement, {id, "", "developer"}, false});            // no team
    // Identifiers are compared whole, so a longer name that begins with the required one fails.
    all.push_back({requirement, {id + ".x", "D8AV2IZU4D", "developer"}, false});
    all.push_back({requirement, {"com.ziruvod.other", "D8AV2IZU4D", "developer"}, false});
    all.push_back({requirement, {id, "D8AV2IZU4D", "self"}, false});  // no known anchor
  }
  for (std::string id : {"com.apple.SecurityAgentHelper.arm64",
                         "com.apple.SecurityAgentHelper.x86_64", "com.apple.SecurityAgent"}) {
    all.push_back({kAgent, {id, "", "apple"}, true});
    // `anchor apple` alone does not admit developer-signed programs.
    all.push_back({kAgent, {id, "D8AV2IZU4D", "developer"}, false});
  }
  // The reverse of the suffix case: a name that is only the beginning of two listed ones matches
  // neither.
  all.push_back({kAgent, {"com.apple.SecurityAgentHelper", "", "apple"}, false});
  // and binds tighter than or.
  all.push_back(
      {"identifier \"a\" or identifier \"b\" and anchor apple", {"a", "", "developer"}, true});
  // Grouped, the anchor applies to both names: "a" satisfies the or, but "developer" fails the
  // plain anchor.
  all.push_back(
      {"(identifier \"a\" or identifier \"b\") and anchor apple", {"a", "", "developer"}, false});
  // Read as "b" or ("a" and anchor apple): the left side fails on the name, the right side on the
  // anchor.
  all.push_back(
      {"identifier \"b\" or identifier \"a\" and anchor apple", {"a", "", "developer"}, false});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Texts, RequirementTest, ::testing::ValuesIn(cases()));

// Some of these stop in the tokenizer (the open quote, the backslash, the semicolon); the others
// split into tokens but fit no rule of the parser or leave tokens over.
TEST(RequirementParseTest, RefusesMalformedTexts) {
  const char* malformed[] = {
      "",
      "anchor",
      "anchor google",
      "anchor apple generic and",
      "and identifier \"x\"",
      "identifier x",
      "identifier \"unterminated",
      "identifier \"a\\\"b\"",
      "(identifier \"x\"",
      "identifier \"x\")",
      "certificate leaf[subject.CN] = \"x\"",
      "certificate leaf[subject.OU] \"x\"",
      "certificate root[subject.OU] = \"x\"",
      "identifier \"x\" identifier \"y\"",
      "identifier \"x\" xor identifier \"y\"",
      "identifier \"x\" ; anchor apple",
      "info [CFBundleVersion] = \"1\"",
  };
  for (const char* text : malformed) {
    EXPECT_FALSE(Requirement::parse(text).has_value()) << text;
  }
  // 100 pairs around two words make 202 tokens, under the token bound of 256, so it is the nesting
  // bound of 32 that refuses this text. The double parentheses below show that nesting as such is
  // allowed.
  std::string deep(100, '(');
  deep += "anchor apple" + std::string(100, ')');
  EXPECT_FALSE(Requirement::parse(deep).has_value());
  EXPECT_TRUE(Requirement::parse("((anchor apple))").has_value());
}

}  // namespace
}  // namespace platform::xpc
