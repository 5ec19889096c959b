/*
 * Checks fixed values and the polling status conversions against literals and build macros. The
 * status tests go both ways between the enum and its raw text. The constant tests build their
 * hosts and expected text from the domain macros, so they follow the configured domain instead of
 * a fixed one. No test depends on state left by another.
 */
#include "plugin/frame/legacy/constant.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unordered_set>

#include "legacy_build_settings.h"

namespace varovuruz {
namespace {

TEST(SigninPollingStatus, MadeOnlyFromAnExactRawValue) {
  const struct {
    std::string_view text;
    std::optional<SigninPollingStatus> expected;
  } cases[] = {
      {"TIMEOUT", SigninPollingStatus::TIMEOUT},
      {"IN_PROGRESS", SigninPollingStatus::IN_PROGRESS},
      {"GROUP_RECOVERY_CONFIGURATION_MISSING",
       SigninPollingStatus::GROUP_RECOVERY_CONFIGURATION_MISSING},
      {"timeout", std::nullopt},
      {"TIMEOUT ", std::nullopt},
      {" TIMEOUT", std::nullopt},
      {"", std::nullopt},
      {"GROUP_RECOVERY", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signinPollingStatus(c.text), c.expected) << "'" << c.text << "'";
  }
}

TEST(SigninPollingStatus, EveryCaseRoundTripsThroughItsRawValueAndHashesApart) {
  // This list is written by hand, so a status added to the enum is covered only once it is added
  // here too.
  const SigninPollingStatus all[] = {SigninPollingStatus::IN_PROGRESS,
                                     SigninPollingStatus::COMPLETED,
                                     SigninPollingStatus::FAILED,
                                     SigninPollingStatus::TIMEOUT,
                                     SigninPollingStatus::GROUP_RECOVERY_APPROVAL_REQUIRED,
                                     SigninPollingStatus::GROUP_RECOVERY_APPROVED,
                                     SigninPollingStatus::GROUP_RECOVERY_CONFIGURATION_MISSING};
  std::unordered_set<SigninPollingStatus> seen;
  for (SigninPollingStatus status : all) {
    EXPECT_EQ(signinPollingStatus(rawValue(status)), status) << rawValue(status);
    // The hash must be that of the raw text seen as a string_view, not that of the enum's number.
    EXPECT_EQ(std::hash<SigninPollingStatus>{}(status),
              std::hash<std::string_view>{}(rawValue(status)));
    seen.insert(status);
  }
  // Equal statuses would collapse in the set, so a full count shows that all entries differ.
  EXPECT_EQ(seen.size(), std::size(all));
}

TEST(Constant, DomainPatternAcceptsOnlyWholeHostNamesUnderTheCloudDomain) {
  const std::regex pattern{std::string(Constant::domainRegex)};
  const std::string domain = VAROVURUZ_CLOUD_DOMAIN;
  // With each dot turned into an "x", the host still matches a pattern that leaves its dots
  // unescaped, so that case catches a missing escape.
  std::string dotless = domain;
  for (char& c : dotless) {
    if (c == '.') c = 'x';
  }
  const struct {
    std::string host;
    bool matches;
  } cases[] = {
      {"tenant." + domain, true},
      {"a.b." + domain, true},
      {domain, false},
      {"." + domain, false},
      {"tenantx" + domain, false},
      {"tenant." + dotless, false},
      {"tenant." + domain + ".attacker.test", false},
      {"https://tenant." + domain + "/", false},
  };
  for (const auto& c : cases) {
    // regex_match must consume the whole host, so text before or after the domain fails even
    // without anchors in the pattern.
    EXPECT_EQ(std::regex_match(c.host, pattern), c.matches) << c.host;
  }
}

TEST(Constant, AboutTextIsFourParagraphsEndingInTheWebDomain) {
  const std::string about{Constant::Message::aboutText};
  size_t emptyLines = 0;
  // The search resumes after both line breaks, so three in a row count once; the separate search
  // for a triple break covers that case.
  for (size_t at = about.find("\n\n"); at != std::string::npos; at = about.find("\n\n", at + 2)) {
    ++emptyLines;
  }
  // Three separators make four paragraphs.
  EXPECT_EQ(emptyLines, 3u);
  EXPECT_EQ(about.find("\n\n\n"), std::string::npos);
  EXPECT_TRUE(about.starts_with("Welcome to Ziruvod Identity!\n\n"));
  EXPECT_TRUE(about.ends_with("\n\nLearn more at " VAROVURUZ_WEB_DOMAIN)) << about;
}

TEST(Constant, ColoursAreMadeOnce) {
  // Equal addresses show that both calls return a reference to the same object.
  EXPECT_EQ(&Constant::defaulBackgroundColor(), &Constant::defaulBackgroundColor());
  EXPECT_EQ(Constant::defaulBackgroundColor().rgba(), qRgba(100, 150, 255, 128));
  EXPECT_EQ(Constant::mouseHoverButtonColor().rgba(), qRgba(255, 255, 255, 51));
}

}  // namespace
}  // namespace varovuruz
