// The UI script's lines and parts, and the file root arms it from.

#include "platform/authorization/ui_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/authorization/agent_launcher.h"
#include "testing/support/temp_root.h"

namespace platform::authorization {
namespace {

using Kind = UiStep::Kind;

TEST(UiScript, EveryStepReadsWithItsArguments) {
  std::string error;
  auto steps = parseUiScript(
      "# the sign-in\n"
      "wait RorezovSignInEx\n"
      "\n"
      "  wait infoMsg 2.5\n"
      "set UserLogin_txtPassword  two  spaces and a trailing one \n"
      "set username\n"
      "click DefaultLoginBtn\n"
      "key password Return\n"
      "save /tmp/shots dir\n"
      "dump /tmp/shots/objects.txt\r\n",
      &error);
  ASSERT_TRUE(steps) << error;
  // ASSERT rather than EXPECT, as the indexing below would run past the end of a shorter list.
  ASSERT_EQ(steps->size(), 8u);
  const std::vector<UiStep>& s = *steps;
  EXPECT_EQ(s[0].kind, Kind::Wait);
  EXPECT_EQ(s[0].target, "RorezovSignInEx");
  EXPECT_EQ(s[0].seconds, kUiWaitSeconds);
  EXPECT_EQ(s[0].line, 2);
  EXPECT_EQ(s[1].seconds, 2.5);
  EXPECT_EQ(s[1].line, 4);
  EXPECT_EQ(s[2].kind, Kind::Set);
  EXPECT_EQ(s[2].target, "UserLogin_txtPassword");
  // Exactly one space separates the name from the text. The input has two, so the second opens the
  // argument, and the trailing space stays as well.
  EXPECT_EQ(s[2].argument, " two  spaces and a trailing one ") << "the text is kept as it stands";
  EXPECT_EQ(s[3].kind, Kind::Set);
  EXPECT_EQ(s[3].argument, "") << "an empty text clears the field";
  EXPECT_EQ(s[4].kind, Kind::Click);
  EXPECT_EQ(s[4].target, "DefaultLoginBtn");
  EXPECT_EQ(s[5].kind, Kind::Key);
  EXPECT_EQ(s[5].argument, "Return");
  EXPECT_EQ(s[6].kind, Kind::Save);
  // The path is the rest of the line, so a space inside it doesn't end it.
  EXPECT_EQ(s[6].target, "/tmp/shots dir");
  EXPECT_EQ(s[7].kind, Kind::Dump);
  // This line ended in "\r\n", and the carriage return must not become part of the path.
  EXPECT_EQ(s[7].target, "/tmp/shots/objects.txt");
}

// Unlike set, shows loses the blank at the end of its text: "Identity app of " is read as
// "Identity app of". The line has no place for a deadline, so the step carries the default of 60
// seconds.
TEST(UiScript, ShowsTakesTheRestOfTheLineAsItsText) {
  std::string error;
  auto steps = parseUiScript("shows pushDetail Identity app of \n", &error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ((*steps)[0].kind, Kind::Shows);
  EXPECT_EQ((*steps)[0].target, "pushDetail");
  EXPECT_EQ((*steps)[0].argument, "Identity app of");
  EXPECT_EQ((*steps)[0].seconds, kUiWaitSeconds);
}

// The seconds are optional here too: the first line falls back to the default, the second gives a
// fraction.
TEST(UiScript, FreshReadsAsWaitDoes) {
  std::string error;
  auto steps = parseUiScript("fresh PrivilegePrompt\nfresh fallbackField 7.5\n", &error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].kind, Kind::Fresh);
  EXPECT_EQ((*steps)[0].target, "PrivilegePrompt");
  EXPECT_EQ((*steps)[0].seconds, kUiWaitSeconds);
  EXPECT_EQ((*steps)[1].kind, Kind::Fresh);
  EXPECT_EQ((*steps)[1].target, "fallbackField");
  EXPECT_EQ((*steps)[1].seconds, 7.5);
  EXPECT_EQ((*steps)[1].line, 2);
}

// One refused script: `text` goes to the parser whole and `error` is the complete message
// expected. `name` becomes the suffix of the test's name, so it must be unique within the suite
// and made of letters, digits or underscores.
struct BadLine {
  const char* name;
  const char* text;
  const char* error;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadLine.
// Without it a failure would print the struct's raw bytes.
void PrintTo(const BadLine& value, std::ostream* os) { *os << value.name; }

class UiScriptBadLines : public ::testing::TestWithParam<BadLine> {};

// The message is compared in full, so rewording one in the parser means changing its row below.
TEST_P(UiScriptBadLines, AreRefusedWithTheirLine) {
  std::string error;
  EXPECT_FALSE(parseUiScript(GetParam().text, &error));
  EXPECT_EQ(error, GetParam().error);
}

// The deadline rows cover both ends of the range: -1 and 0 are too small, and 1e9 is a well-formed
// number but above 3600. UnknownStep puts a good line first, to show that the number is that of
// the failing line and not always 1.
INSTANTIATE_TEST_SUITE_P(
    Lines, UiScriptBadLines,
    ::testing::Values(
        BadLine{"UnknownStep", "wait a\nscroll a\n", "line 2: unknown step \"scroll\""},
        BadLine{"WaitWithoutName", "wait\n", "line 1: a step names a widget"},
        BadLine{"WaitNotANumber", "wait a soon\n",
                "line 1: the deadline of wait is a number of seconds up to 3600"},
        BadLine{"WaitNegative", "wait a -1\n",
                "line 1: the deadline of wait is a number of seconds up to 3600"},
        BadLine{"WaitForever", "wait a 1e9\n",
                "line 1: the deadline of wait is a number of seconds up to 3600"},
        BadLine{"FreshWithoutName", "fresh\n", "line 1: a step names a widget"},
        BadLine{"FreshNotANumber", "fresh a later\n",
                "line 1: the deadline of fresh is a number of seconds up to 3600"},
        BadLine{"FreshZero", "fresh a 0\n",
                "line 1: the deadline of fresh is a number of seconds up to 3600"},
        BadLine{"ClickTwoNames", "click a b\n", "line 1: click takes one name"},
        BadLine{"KeyWithoutKey", "key a\n", "line 1: key takes a name and one key"},
        BadLine{"SaveRelative", "save shots\n", "line 1: save takes an absolute path"},
        BadLine{"DumpNowhere", "dump\n", "line 1: dump takes an absolute path"},
        BadLine{"SetWithoutName", "set \n", "line 1: a step names a widget"},
        BadLine{"ShowsWithoutText", "shows pushDetail\n", "line 1: shows takes a name and a text"}),
    [](const auto& info) { return std::string(info.param.name); });

// A separator may be indented, as the second one is. Nothing but an empty line stands between the
// two, yet that part is kept, since dropping it would shift the later parts to the wrong hosts.
TEST(UiScript, PartsSplitAtTheirLinesAndEachMustRead) {
  std::string error;
  auto parts = splitUiScript("wait a\n---\n\n  ---\nclick b\n", &error);
  ASSERT_TRUE(parts) << error;
  EXPECT_EQ(*parts, (std::vector<std::string>{"wait a\n", "\n", "click b\n"}));
  EXPECT_FALSE(splitUiScript("wait a\n---\nclick\n", &error));
  EXPECT_EQ(error, "part 2, line 1: a step names a widget");
}

// One file to load: `mode` and `owner` are applied to a script that is itself valid, `link` has it
// opened through a symbolic link, and `loads` tells whether it may arm.
struct ScriptFile {
  const char* name;
  mode_t mode;
  uid_t owner;
  bool link;
  bool loads;
};
void PrintTo(const ScriptFile& value, std::ostream* os) { *os << value.name; }

class UiScriptFiles : public ::testing::TestWithParam<ScriptFile> {};

TEST_P(UiScriptFiles, OnlyRootOnlyFilesArmAScript) {
  // Only root may give a file to another user, as the NotRoots row needs.
  if (geteuid() != 0) GTEST_SKIP() << "owners are given as root";
  testing_support::TempRoot root;
  const ScriptFile& file = GetParam();
  root.writeFile("/etc/ui-script", "wait a\n---\nclick b\n", 0600);
  std::string path = root.path("/etc/ui-script");
  // Mode and owner are set explicitly, so neither the umask nor the way the file was written
  // decides the outcome.
  ASSERT_EQ(chmod(path.c_str(), file.mode), 0);
  ASSERT_EQ(chown(path.c_str(), file.owner, 0), 0);
  // The link's target is a file that would load by itself, so a refusal can only come from the
  // link.
  if (file.link) {
    ASSERT_EQ(symlink(path.c_str(), root.path("/etc/link").c_str()), 0);
    path = root.path("/etc/link");
  }
  std::string error;
  auto script = UiScript::load(path, &error);
  // Stops on a mismatch, so the script is not dereferenced below when loading returned null.
  ASSERT_EQ(script != nullptr, file.loads) << error;
  if (!file.loads) {
    // A link fails already at opening, with the system's text for ELOOP, while a wrong owner or
    // mode is reported by the loader's own message.
    EXPECT_EQ(error,
              file.link
                  ? "cannot open the UI script " + path + ": Too many levels of symbolic links"
                  : "the UI script " + path + " must be a root-owned file only root can read");
    return;
  }
  // Each call hands out the next part without its separator line. After the last one the result
  // stays distinct from an empty part: nullopt, not "".
  EXPECT_EQ(script->next(), "wait a\n");
  EXPECT_EQ(script->next(), "click b\n");
  EXPECT_EQ(script->next(), std::nullopt) << "hosts started later run none";
}

// Each refused row differs from RootOnly in one respect: a read bit for others, a read bit for the
// group, the owner, or the link.
INSTANTIATE_TEST_SUITE_P(Files, UiScriptFiles,
                         ::testing::Values(ScriptFile{"RootOnly", 0600, 0, false, true},
                                           ScriptFile{"OthersRead", 0604, 0, false, false},
                                           ScriptFile{"GroupReads", 0640, 0, false, false},
                                           ScriptFile{"NotRoots", 0600, 92, false, false},
                                           ScriptFile{"ThroughALink", 0600, 0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One bad line refuses the whole file, although the step before it is valid. The message puts the
// path in front of the part and line that splitUiScript reports.
TEST(UiScript, AScriptThatDoesNotReadIsNotArmed) {
  testing_support::TempRoot root;
  root.writeFile("/etc/ui-script", "wait a\nsmile\n", 0600);
  std::string error;
  EXPECT_EQ(UiScript::load(root.path("/etc/ui-script"), &error), nullptr);
  EXPECT_EQ(error, "the UI script " + root.path("/etc/ui-script") +
                       " does not parse: part 1, line 2: unknown step \"smile\"");
}

}  // namespace
}  // namespace platform::authorization
