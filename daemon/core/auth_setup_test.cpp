// Tool runs, the authorization rules and the configuration lock, against the real `security` and
// `defaults` stand-ins under a temporary system root, and recording fakes where a test needs to
// see what was sent or to make a tool fail.
#include "daemon/core/auth_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "daemon/core/auth_setup_test_fixture.h"
#include "platform/base/random.h"
#include "platform/keychain/fake_keychain.h"

namespace zuzudaz::auth_test {
namespace {

using platform::log::Level;

using Mechanisms = std::vector<std::string>;
// These two lists match the rules that the temporary database holds before a test changes
// anything, so they serve both as the starting point and as the expected result of switching off.
const Mechanisms kStockConsole = {"builtin:policy-banner", "loginwindow:login",
                                  "builtin:authenticate,privileged"};
const Mechanisms kStockAuthenticate = {"builtin:authenticate", "builtin:authenticate,privileged"};

class AuthRulesTest : public AuthSetupFixture {};

// --- run ---------------------------------------------------------------------------------------

TEST_F(AuthRulesTest, RunPassesArgumentsWithoutAShell) {
  auto security = fake(tools::kSecurity, "done\n", 0);
  std::string marker = root.path("/touched");
  // Each argument means something to a shell: a space, a command substitution, a wildcard and a
  // command separator. Had a shell seen them, the words would be split or expanded and the marker
  // file would exist.
  std::vector<std::string> args = {"a b", "$(touch " + marker + ")", "*", "; touch " + marker};

  auto result = AuthSetup::run(tools::kSecurity, args);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "done\n");
  auto calls = security->tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  // run() puts the tool's own path in front of the arguments, and the fake reports that path as
  // its first word.
  Mechanisms expected = {"/usr/bin/security"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(calls[0].argv, expected);
  EXPECT_FALSE(infoOf(marker));
}

TEST_F(AuthRulesTest, RunGivesTheToolNoDescriptorsAndAFixedEnvironment) {
  auto security = fake(tools::kSecurity);
  int inherited = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // A number below 3 would mean the file had landed on a standard descriptor, and the check for
  // exactly 0, 1 and 2 below would then prove nothing.
  ASSERT_GE(inherited, 3);
  // The name starts with ZIRUVOD_ on purpose. The prefix test in the loop below would accept it,
  // so the loop also compares the full name.
  setenv("ZIRUVOD_TEST_LEAK", "must-not-reach-the-tool", 1);

  AuthSetup::run(tools::kSecurity, {"x"}, "input");

  unsetenv("ZIRUVOD_TEST_LEAK");
  close(inherited);
  auto calls = security->tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(calls[0].input, "input");
  EXPECT_EQ(calls[0].env.at("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(calls[0].env.at("ZIRUVOD_ROOT"), root.root());
  for (const auto& [name, value] : calls[0].env) {
    EXPECT_TRUE(name == "PATH" || name.starts_with("ZIRUVOD_")) << name;
    EXPECT_NE(name, "ZIRUVOD_TEST_LEAK");
  }
}

TEST_F(AuthRulesTest, RunFeedsLargeInputWhileReadingLargeOutput) {
  // `cat` writes back while it still reads: a runner that wrote all input first would stall
  // once both pipes were full.
  tools::ToolTable table;
  table.set(tools::kSecurity, "/bin/cat");
  tools::ScopedToolTable scope(table);
  // 8 MiB is far more than a pipe holds, so neither side can finish without the other one reading.
  std::string input(8u << 20, 'x');
  // Marks the start of every 4096-byte block: offset 0 gets 'a', 4096 gets 'o' (4096 % 26 is 14)
  // and 8192 gets 'c'. Neighbouring blocks differ, so a lost or swapped block changes the text and
  // not just its length.
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);

  auto result = AuthSetup::run(tools::kSecurity, {}, input);

  EXPECT_EQ(result.status, 0);
  // Compared as a plain condition so that a failure prints the size instead of two texts of 8 MiB.
  EXPECT_TRUE(result.output == input) << "output of " << result.output.size() << " bytes";
}

TEST_F(AuthRulesTest, RunWithoutInputGivesTheNullDevice) {
  tools::ToolTable table;
  table.set(tools::kSecurity, "/bin/cat");
  tools::ScopedToolTable scope(table);

  // `cat` exits once its input ends. If run() let the tool inherit the test's own standard input,
  // this call could wait for someone to type.
  auto result = AuthSetup::run(tools::kSecurity, {});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
}

TEST_F(AuthRulesTest, RunCombinesOutputAndErrorAndGivesTheStatus) {
  tools::ToolTable table;
  table.set(tools::kSecurity, "/bin/sh");
  tools::ScopedToolTable scope(table);

  // The shell finishes the first echo before it starts the second, so on one shared pipe the order
  // of the two lines is fixed. The status 3 must come through as it is, not reduced to success or
  // failure.
  auto result = AuthSetup::run(tools::kSecurity, {"-c", "echo out; echo err >&2; exit 3"});

  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, "out\nerr\n");
}

TEST_F(AuthRulesTest, RunOfAToolThatCannotStartGivesMinusOneAndADescription) {
  tools::ToolTable table;
  table.set(tools::kSecurity, root.path("/usr/bin/no-such-tool"));
  tools::ScopedToolTable scope(table);

  // Covers two ways of failing to start: an entry whose program does not exist, and a tool path
  // that this test never entered in the table. Callers can tell both from a tool that ran, because
  // the status is -1.
  for (std::string_view tool : {tools::kSecurity, std::string_view("/usr/bin/unlisted")}) {
    auto result = AuthSetup::run(tool, {"x"});
    EXPECT_EQ(result.status, -1) << tool;
    EXPECT_FALSE(result.output.empty()) << tool;
  }
}

TEST_F(AuthRulesTest, RunUnderATableLockStopsADebugBuild) {
#ifdef NDEBUG
  // Without assertions lockRuleBroken() does nothing, so there would be no abort to observe.
  GTEST_SKIP() << "the check is part of debug builds";
#else
  // The threadsafe style starts the test program afresh for the child process instead of
  // continuing in a fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KeychainInterface::ForbiddenScope tableLock;
        AuthSetup::run(tools::kSecurity, {"authorizationdb", "read", "authenticate"});
      },
      "tool run under a table lock");
#endif
}

// --- readRule / writeRule ----------------------------------------------------------------------

TEST_F(AuthRulesTest, ReadRuleGivesTheStoredDictionary) {
  // The tool's whole path is used here: the read command, the cut-out of the XML and the parser. A
  // right that the database does not know makes the result empty, not a dictionary without
  // entries.
  auto rule = AuthSetup::readRule("system.login.console");

  ASSERT_TRUE(rule);
  EXPECT_EQ(authz::stringList(rule.get(), "mechanisms"), kStockConsole);
  EXPECT_EQ(authz::stringValue(rule.get(), "class"), "evaluate-mechanisms");
  EXPECT_FALSE(AuthSetup::readRule("com.example.no-such-right"));
}

// One answer of the tool and whether readRule() should make a rule of it. The name becomes part of
// the test's name, so it is limited to letters and digits.
struct ReadCase {
  const char* name;
  std::string output;
  int status;
  bool dictionary;
};

class ReadRuleOutputTest : public AuthSetupFixture,
                           public ::testing::WithParamInterface<ReadCase> {};

// The status is looked at before the output. The ToolFailed case shows why this matters: its
// output holds a perfectly good dictionary, but with status 1 it must not be used.
TEST_P(ReadRuleOutputTest, OnlyADictionaryFromASuccessfulRunIsARule) {
  auto security = fake(tools::kSecurity, GetParam().output, GetParam().status);

  auto rule = AuthSetup::readRule("authenticate");

  EXPECT_EQ(static_cast<bool>(rule), GetParam().dictionary);
  ASSERT_EQ(security->tool.calls().size(), 1u);
  EXPECT_EQ(security->tool.calls()[0].argv,
            (Mechanisms{"/usr/bin/security", "authorizationdb", "read", "authenticate"}));
  // Each case that is expected to succeed uses the same dictionary, so one value is enough to show
  // that the content arrived.
  if (rule) {
    EXPECT_EQ(authz::stringValue(rule.get(), "class"), "rule");
  }
}

// The valid answer shared by several cases, which then differ only in the verdict after it or in
// the exit status.
const std::string kDictXml = plistXml("<key>class</key><string>rule</string>");

// A binary list of {class: "rule…"} whose text holds a NUL after "rule".
std::string binaryWithNul() {
  authz::Plist dict(plist_new_dict());
  // The X only keeps a place. libplist takes a C string, which would end at a NUL, so the NUL is
  // patched in after encoding; as one byte replaces another, the lengths and offsets inside the
  // binary list stay right.
  plist_dict_set_item(dict.get(), "class", plist_new_string("ruleXwith a tail"));
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict.get(), &data, &length);
  // The length is passed because binary data may hold NUL bytes, and the copy is made before
  // libplist's buffer is released.
  std::string out(data, length);
  plist_to_bin_free(data);
  // Four bytes after the start of "ruleX" is the X itself.
  out[out.find("ruleX") + 4] = '\0';
  return out;
}

// The same trap in XML. A reader that stopped at the NUL would see the class "rule", the very
// value the valid cases expect, so such text has to be refused as a whole.
std::string xmlWithNul() {
  std::string xml = plistXml("<key>class</key><string>ruleXwith a tail</string>");
  xml[xml.find("ruleX") + 4] = '\0';
  return xml;
}

// The verdict after the list does no harm, because the text is cut off behind the last "</plist>".
// BrokenXml also has that closing tag, so it passes the cut and must fail in the parser. The array
// and the string parse well but are no dictionaries. The binary case has no XML in it and reaches
// the other branch through its "bplist00" start.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ReadRuleOutputTest,
    ::testing::Values(
        ReadCase{"DictionaryThenVerdict", kDictXml + "YES (0)\n", 0, true},
        ReadCase{"DictionaryAlone", kDictXml, 0, true},
        ReadCase{"NotAPropertyList", "this is not a rule\nYES (0)\n", 0, false},
        ReadCase{"Empty", "", 0, false},
        ReadCase{"BrokenXml", "<?xml version=\"1.0\"?><plist><dict><key>class</plist>\n", 0, false},
        ReadCase{"ArrayAtTheTop",
                 "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><array><string>x</string>"
                 "</array></plist>\nYES (0)\n",
                 0, false},
        ReadCase{"StringAtTheTop",
                 "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><string>x</string></plist>\n", 0,
                 false},
        ReadCase{"ToolFailed", kDictXml + "NO (-60005)\n", 1, false},
        ReadCase{"BinaryWithANulInsideAString", binaryWithNul(), 0, false},
        ReadCase{"XmlWithANulInsideAString", xmlWithNul() + "YES (0)\n", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthRulesTest, WriteRuleSendsTheRuleWithoutTimestamps) {
  auto security = fake(tools::kSecurity, "", 0);
  // Holds a real, a string, an array, an integer and a boolean, so the checks below show both that
  // the two timestamps are gone and that the other values keep their types on the way to the tool.
  authz::Plist rule = authz::parseXml(plistXml(
      "<key>class</key><string>evaluate-mechanisms</string>"
      "<key>created</key><real>700000000.5</real><key>modified</key><real>700000001.5</real>"
      "<key>mechanisms</key><array><string>a</string></array>"
      "<key>tries</key><integer>3</integer><key>shared</key><false/>"));
  ASSERT_TRUE(rule);

  EXPECT_TRUE(AuthSetup::writeRule("authenticate", rule.get()));

  auto calls = security->tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv,
            (Mechanisms{"/usr/bin/security", "authorizationdb", "write", "authenticate"}));
  // The rule travels on standard input, not as an argument, so the fake's recorded input is what
  // the database would have been given.
  authz::Plist sent = authz::parseXml(calls[0].input);
  ASSERT_TRUE(sent);
  EXPECT_EQ(plist_dict_get_item(sent.get(), "created"), nullptr);
  EXPECT_EQ(plist_dict_get_item(sent.get(), "modified"), nullptr);
  EXPECT_EQ(authz::integerValue(sent.get(), "tries"), 3);
  EXPECT_EQ(authz::boolValue(sent.get(), "shared"), false);
  EXPECT_EQ(authz::stringList(sent.get(), "mechanisms"), Mechanisms{"a"});
  // The caller's dictionary is left as it was.
  EXPECT_NE(plist_dict_get_item(rule.get(), "created"), nullptr);
}

TEST_F(AuthRulesTest, WriteRuleRefusedByTheToolIsLoggedAndFalse) {
  // The output ends in a line break that the expected log text lacks: writeRule() trims the ends
  // before logging, and the break in the middle is shown escaped.
  auto security = fake(tools::kSecurity, "security: only root can change it\nNO (-60005)\n", 1);
  authz::Plist rule = authz::parseXml(plistXml("<key>class</key><string>rule</string>"));

  EXPECT_FALSE(AuthSetup::writeRule("authenticate", rule.get()));

  // The tool's two lines stay on the one line of the log.
  EXPECT_TRUE(logs.has(Level::Error,
                       "authorizationdb write authenticate failed: security: only root can "
                       "change it\\nNO (-60005)",
                       "daemon"));
}

TEST_F(AuthRulesTest, WriteRuleStoresTheRuleInTheDatabase) {
  // No fake is installed in this test, so the rule passes through the tool into the database under
  // the temporary root and is read back from there, with its mechanisms in the same order.
  authz::Plist rule = authz::parseXml(plistXml(mechanismsXml({"x:y", "builtin:authenticate"})));

  EXPECT_TRUE(AuthSetup::writeRule("com.example.right", rule.get()));

  EXPECT_EQ(storedMechanisms("com.example.right"), (Mechanisms{"x:y", "builtin:authenticate"}));
}

// --- ensureCustomRights ------------------------------------------------------------------------

TEST_F(AuthRulesTest, EnsureCustomRightsWritesBothRightsWithTheirTypes) {
  AuthSetup::ensureCustomRights();

  auto configure = storedRule("com.ziruvod.identity.configure");
  ASSERT_TRUE(configure);
  EXPECT_EQ(plist_dict_get_size(configure.get()), 4u + 2u);  // plus created and modified
  EXPECT_EQ(authz::stringValue(configure.get(), "class"), "rule");
  EXPECT_EQ(authz::stringList(configure.get(), "rule"), Mechanisms{"authenticate-admin"});
  EXPECT_EQ(authz::integerValue(configure.get(), "version"), 1);
  EXPECT_EQ(authz::stringValue(configure.get(), "comment"),
            "Change the Ziruvod Identity client configuration.");

  auto sudo = storedRule("com.ziruvod.identity.sudo");
  ASSERT_TRUE(sudo);
  // The six are class, shared, tries, version, mechanisms and comment. Counting them catches an
  // additional key, which the single checks below would not notice.
  EXPECT_EQ(plist_dict_get_size(sudo.get()), 6u + 2u);
  EXPECT_EQ(authz::stringValue(sudo.get(), "class"), "evaluate-mechanisms");
  EXPECT_EQ(authz::boolValue(sudo.get(), "shared"), false);
  EXPECT_EQ(authz::integerValue(sudo.get(), "tries"), 3);
  EXPECT_EQ(authz::integerValue(sudo.get(), "version"), 2);
  // Order counts, as macOS runs mechanisms from first to last: ours comes before the system's
  // privileged authentication.
  EXPECT_EQ(authz::stringList(sudo.get(), "mechanisms"),
            (Mechanisms{"Varovuruz:invoke", "builtin:authenticate,privileged"}));
  EXPECT_EQ(authz::stringValue(sudo.get(), "comment"), "Approve sudo with Ziruvod Identity.");
}

TEST_F(AuthRulesTest, EnsureCustomRightsWritesConfigureFirstAndGoesOnAfterARefusal) {
  // Each write is refused, which shows that the second right is still attempted after the first
  // one failed. The right's name is the last argument because the rule itself goes in as input.
  auto security = fake(tools::kSecurity, "security: refused\n", 1);

  AuthSetup::ensureCustomRights();

  auto calls = security->tool.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv.back(), "com.ziruvod.identity.configure");
  EXPECT_EQ(calls[1].argv.back(), "com.ziruvod.identity.sudo");
}

// --- stockRule ---------------------------------------------------------------------------------

TEST_F(AuthRulesTest, StockRuleRecordsABackupOnFirstUse) {
  // There is no backup yet, so the current rule is read, stripped of its timestamps, saved and
  // returned. The rule does not hold our mechanism, so its list stays as it was.
  auto rule = AuthSetup::stockRule("system.login.console", "Varovuruz:invoke", "loginwindow:login");

  ASSERT_TRUE(rule);
  EXPECT_EQ(authz::stringList(rule.get(), "mechanisms"), kStockConsole);
  EXPECT_EQ(plist_dict_get_item(rule.get(), "created"), nullptr);
  auto saved = backup("system.login.console");
  ASSERT_TRUE(saved);
  EXPECT_EQ(authz::stringList(saved.get(), "mechanisms"), kStockConsole);
  EXPECT_EQ(plist_dict_get_item(saved.get(), "created"), nullptr);
  EXPECT_EQ(plist_dict_get_item(saved.get(), "modified"), nullptr);
  // A value outside the mechanisms shows that the backup holds the whole rule; switching off later
  // writes that rule back in full.
  EXPECT_EQ(authz::integerValue(saved.get(), "tries"), 10000);
  auto info = infoOf(backupPath("system.login.console"));
  ASSERT_TRUE(info);
  // stockRule() sets the mode, the owner and the group itself, so that only root can read or
  // change the record from which the system's rule is restored.
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(info->uid, 0u);
  EXPECT_EQ(info->gid, 0u);
}

TEST_F(AuthRulesTest, StockRuleOfARuleHoldingOursPutsTheStockMechanismBackAndKeepsTheBackup) {
  // Our mechanism appears twice, but only the first one is exchanged: the second entry becomes
  // "loginwindow:login" and the fourth stays. This is the rule as found when no backup was made
  // before our mechanism got in.
  storeRule("system.login.console", mechanismsXml({"builtin:policy-banner", "Varovuruz:invoke",
                                                   "x:y", "Varovuruz:invoke"}));

  auto first =
      AuthSetup::stockRule("system.login.console", "Varovuruz:invoke", "loginwindow:login");
  // The database now says something else, yet the second call must give the same result as the
  // first, because a backup that parses wins over the current rule.
  storeRule("system.login.console", mechanismsXml({"changed:later"}));
  auto second =
      AuthSetup::stockRule("system.login.console", "Varovuruz:invoke", "loginwindow:login");

  const Mechanisms expected = {"builtin:policy-banner", "loginwindow:login", "x:y",
                               "Varovuruz:invoke"};
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(authz::stringList(first.get(), "mechanisms"), expected);
  EXPECT_EQ(authz::stringList(second.get(), "mechanisms"), expected);
  EXPECT_EQ(authz::stringList(backup("system.login.console").get(), "mechanisms"), expected);
}

TEST_F(AuthRulesTest, StockRuleReplacesABackupThatDoesNotParse) {
  // An unreadable backup must not block the right for good: the current rule is used in its place
  // and written over the damaged file.
  root.writeFile(std::string(Paths::authdbBackupDir) + "/authenticate.plist", "not a plist", 0600);

  auto rule = AuthSetup::stockRule("authenticate", "Varovuruz:invoke", "builtin:authenticate");

  ASSERT_TRUE(rule);
  EXPECT_EQ(authz::stringList(rule.get(), "mechanisms"), kStockAuthenticate);
  EXPECT_EQ(authz::stringList(backup("authenticate").get(), "mechanisms"), kStockAuthenticate);
}

TEST_F(AuthRulesTest, StockRuleWithoutBackupOrReadableRuleIsNone) {
  auto security = fake(tools::kSecurity, "security: no such right\nNO (-60005)\n", 1);

  // The call returns before it reaches the backup step. A file left behind here would be taken for
  // the stock rule by each later call.
  EXPECT_FALSE(AuthSetup::stockRule("authenticate", "Varovuruz:invoke", "builtin:authenticate"));
  EXPECT_FALSE(infoOf(backupPath("authenticate")));
}

TEST_F(AuthRulesTest, StockRuleNeverTurnsARightNameIntoAPath) {
  auto security = fake(tools::kSecurity, plistXml(mechanismsXml({"a:b"})), 0);

  // A name with a slash has no backup file, so both looking for one and saving one are skipped,
  // while the rule read from the tool is still returned.
  auto rule = AuthSetup::stockRule("../escaped", "Varovuruz:invoke", "a:b");

  EXPECT_TRUE(rule);
  // This is where the name would lead if it were simply appended to the backup directory.
  EXPECT_FALSE(infoOf(root.path("/Library/Application Support/Ziruvod/Identity/escaped.plist")));
}

// --- setConsole / setAuthenticate / consoleUsesZiruvod ----------------------------------------

struct SwitchCase {
  const char* name;
  bool console;  // system.login.console, else authenticate
  Mechanisms stock;
  // Also the expected list after a second switch to true, as the switch must not add our mechanism
  // again.
  Mechanisms ours;  // after switching to true
};

class SwitchTest : public AuthSetupFixture, public ::testing::WithParamInterface<SwitchCase> {
 protected:
  std::string_view right() const {
    return GetParam().console ? "system.login.console" : "authenticate";
  }
  // Lets one test body drive both switches, which follow the same steps but differ in the
  // mechanism they look for.
  void set(bool ziruvod) {
    GetParam().console ? AuthSetup::setConsole(ziruvod) : AuthSetup::setAuthenticate(ziruvod);
  }
};

// Switching on starts from the backup each time, not from the rule now in force. Take
// ConsoleBannerOnly: the second call again finds the banner without ours behind it and inserts one
// entry; starting from the current rule, it would insert a second one.
TEST_P(SwitchTest, OnPutsOurMechanismOnceAndOffRestoresTheStockRule) {
  // This has to come before the first switch, because that call saves whatever rule it finds as
  // the stock one.
  storeRule(right(), mechanismsXml(GetParam().stock));

  set(true);
  EXPECT_EQ(storedMechanisms(right()), GetParam().ours);
  set(true);
  EXPECT_EQ(storedMechanisms(right()), GetParam().ours);

  set(false);
  EXPECT_EQ(storedMechanisms(right()), GetParam().stock);
  EXPECT_EQ(authz::stringValue(storedRule(right()).get(), "class"), "evaluate-mechanisms");
}

// ConsoleLogin has two login entries and only the first is replaced. Without a login entry ours
// goes right behind the banner, and with neither the rule is written back as it was. For
// "authenticate" the whole name has to match, so "builtin:authenticate,privileged" is passed over
// even when it comes first, and the plain entry is replaced wherever it stands.
INSTANTIATE_TEST_SUITE_P(
    Rules, SwitchTest,
    ::testing::Values(
        SwitchCase{"ConsoleLogin",
                   true,
                   {"builtin:policy-banner", "loginwindow:login", "loginwindow:login", "x:done"},
                   {"builtin:policy-banner", "Varovuruz:invoke", "loginwindow:login", "x:done"}},
        SwitchCase{"ConsoleBannerOnly",
                   true,
                   {"x:first", "builtin:policy-banner", "builtin:authenticate,privileged"},
                   {"x:first", "builtin:policy-banner", "Varovuruz:invoke",
                    "builtin:authenticate,privileged"}},
        SwitchCase{"ConsoleNeither", true, {"x:a", "x:b"}, {"x:a", "x:b"}},
        SwitchCase{"AuthenticateStock",
                   false,
                   kStockAuthenticate,
                   {"Varovuruz:invoke", "builtin:authenticate,privileged"}},
        SwitchCase{"AuthenticatePrivilegedOnly",
                   false,
                   {"builtin:authenticate,privileged", "x:a"},
                   {"builtin:authenticate,privileged", "x:a"}},
        SwitchCase{"AuthenticateSecondPosition",
                   false,
                   {"x:a", "builtin:authenticate,privileged", "builtin:authenticate"},
                   {"x:a", "builtin:authenticate,privileged", "Varovuruz:invoke"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthRulesTest, ConsoleOnTheSeededStockRuleAndConsoleUsesZiruvod) {
  EXPECT_FALSE(AuthSetup::consoleUsesZiruvod());

  AuthSetup::setConsole(true);
  EXPECT_EQ(
      storedMechanisms("system.login.console"),
      (Mechanisms{"builtin:policy-banner", "Varovuruz:invoke", "builtin:authenticate,privileged"}));
  // The answer comes from the database as it is now and not from a remembered setting, so it
  // changes with each switch.
  EXPECT_TRUE(AuthSetup::consoleUsesZiruvod());

  AuthSetup::setConsole(false);
  EXPECT_EQ(storedMechanisms("system.login.console"), kStockConsole);
  EXPECT_FALSE(AuthSetup::consoleUsesZiruvod());
}

TEST_F(AuthRulesTest, ConsoleOffWritesTheBackupOverLaterChangesOfOthers) {
  AuthSetup::setConsole(true);
  // Another program changes the right after the backup was made. Switching off does not merge:
  // "someone:else" is lost and the stock rule returns with its other values, such as tries.
  storeRule("system.login.console", mechanismsXml({"someone:else", "Varovuruz:invoke"}));

  AuthSetup::setConsole(false);

  EXPECT_EQ(storedMechanisms("system.login.console"), kStockConsole);
  auto rule = storedRule("system.login.console");
  EXPECT_EQ(authz::integerValue(rule.get(), "tries"), 10000);
  EXPECT_EQ(authz::boolValue(rule.get(), "shared"), false);
}

TEST_F(AuthRulesTest, SwitchesWithoutAReadableRuleOrBackupWriteNothing) {
  auto security = fake(tools::kSecurity, "security: broken\n", 1);

  for (bool on : {true, false}) {
    AuthSetup::setConsole(on);
    AuthSetup::setAuthenticate(on);
  }

  // Word 0 is the tool, word 1 "authorizationdb" and word 2 the action.
  for (const auto& call : security->tool.calls()) EXPECT_EQ(call.argv[2], "read");
  // Two switches in two directions, each giving up after its one failed read.
  EXPECT_EQ(security->tool.calls().size(), 4u);
}

// A stock rule without a usable list of mechanisms, and whether a switch in the given direction
// may still write it.
struct NoListCase {
  const char* name;
  std::string rule;  // the body of the stock rule dictionary
  bool on;
  bool written;
};

class StockWithoutMechanismsTest : public AuthSetupFixture,
                                   public ::testing::WithParamInterface<NoListCase> {};

// The system's rules always carry mechanisms; one that does not is never given an empty list.
TEST_P(StockWithoutMechanismsTest, NeverWritesAnEmptyList) {
  // The fake gives this same answer to each call, so both rights appear to have this rule. Its
  // status 0 also lets writes succeed, which leaves the switches themselves as the only thing that
  // can hold a write back.
  auto security = fake(tools::kSecurity, plistXml(GetParam().rule), 0);

  AuthSetup::setConsole(GetParam().on);
  AuthSetup::setAuthenticate(GetParam().on);

  size_t writes = 0;
  for (const auto& call : security->tool.calls()) {
    if (call.argv[2] != "write") continue;
    ++writes;
    auto sent = authz::parseXml(call.input);
    auto mechanisms = authz::stringList(sent.get(), "mechanisms");
    // A missing list is acceptable in what is sent, an empty one is not.
    EXPECT_TRUE(!mechanisms || !mechanisms->empty());
  }
  // Two writes, one for each right. The log must say that the rule was left alone exactly when
  // nothing was written.
  EXPECT_EQ(writes, GetParam().written ? 2u : 0u);
  EXPECT_EQ(logs.contains("has no mechanisms to change"), !GetParam().written);
}

// Switching on needs a list to edit, so a missing, empty or non-text one ends the attempt.
// Switching off only returns what was there: a rule that never had the key goes back unchanged,
// and just the empty list is held back.
INSTANTIATE_TEST_SUITE_P(
    Rules, StockWithoutMechanismsTest,
    ::testing::Values(NoListCase{"NoKeyOn", "<key>class</key><string>user</string>", true, false},
                      NoListCase{"NoKeyOffWritesTheStockBack",
                                 "<key>class</key><string>user</string>", false, true},
                      NoListCase{"EmptyListOn", "<key>mechanisms</key><array/>", true, false},
                      NoListCase{"EmptyListOff", "<key>mechanisms</key><array/>", false, false},
                      NoListCase{"NotTextOn",
                                 "<key>mechanisms</key><array><integer>1</integer></array>", true,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthRulesTest, ConsoleUsesZiruvodIsFalseWhenTheRuleCannotBeTrusted) {
  // Our mechanism's name occurs in each of these answers, so a plain text search would say yes.
  // They fail for different reasons: the exit status, a number among the strings, a string in
  // place of the array, and text that is no property list.
  struct Case {
    std::string output;
    int status;
  } cases[] = {
      {plistXml(mechanismsXml({"Varovuruz:invoke"})) + "NO (-60008)\n", 1},
      {plistXml("<key>mechanisms</key><array><string>Varovuruz:invoke</string>"
                "<integer>1</integer></array>"),
       0},
      {plistXml("<key>mechanisms</key><string>Varovuruz:invoke</string>"), 0},
      {"Varovuruz:invoke\n", 0},
  };
  for (const Case& c : cases) {
    auto security = fake(tools::kSecurity, c.output, c.status);
    EXPECT_FALSE(AuthSetup::consoleUsesZiruvod()) << c.output;
  }
  // The counterpart to the cases above: with a proper answer the result is true, so the fake was
  // not the cause of the refusals. Ours is second in the list, which shows that its position does
  // not matter.
  auto security = fake(tools::kSecurity, plistXml(mechanismsXml({"a:b", "Varovuruz:invoke"})), 0);
  EXPECT_TRUE(AuthSetup::consoleUsesZiruvod());
  EXPECT_EQ(security->tool.calls().at(0).argv,
            (Mechanisms{"/usr/bin/security", "authorizationdb", "read", "system.login.console"}));
}

// --- setFDEAutoLogin ---------------------------------------------------------------------------

TEST_F(AuthRulesTest, FDEAutoLoginSetsTheBooleanAndKeepsOtherKeys) {
  // The daemon passes this path without ".plist"; the `defaults` tool adds the ending.
  const std::string prefs = "/Library/Preferences/com.apple.loginwindow.plist";
  // The other key shows that the tool changes one entry and does not replace the file.
  root.writeFile(prefs, plistXml("<key>SHOWFULLNAME</key><true/>"), 0644);

  // The second round finds the key already set, so this covers overwriting as well as adding.
  for (bool disabled : {true, false}) {
    AuthSetup::setFDEAutoLogin(disabled);
    auto plist = authz::parseXml(root.readFile(prefs));
    ASSERT_TRUE(plist) << root.readFile(prefs);
    EXPECT_EQ(authz::boolValue(plist.get(), "DisableFDEAutoLogin"), disabled);
    EXPECT_EQ(authz::boolValue(plist.get(), "SHOWFULLNAME"), true);
  }
}

TEST_F(AuthRulesTest, FDEAutoLoginArgumentsAndFailuresAreNotReported) {
  // setFDEAutoLogin() drops the result of the run, so a failing tool leaves no trace, not even in
  // the log.
  auto defaults = fake(tools::kDefaults, "defaults: cannot write\n", 1);

  AuthSetup::setFDEAutoLogin(true);
  AuthSetup::setFDEAutoLogin(false);

  auto calls = defaults->tool.calls();
  ASSERT_EQ(calls.size(), 2u);
  // "-bool" makes the tool store a boolean; without a type, YES would be stored as a string.
  const Mechanisms prefix = {"/usr/bin/defaults", "write",
                             "/Library/Preferences/com.apple.loginwindow", "DisableFDEAutoLogin",
                             "-bool"};
  Mechanisms yes = prefix, no = prefix;
  yes.push_back("YES");
  no.push_back("NO");
  EXPECT_EQ(calls[0].argv, yes);
  EXPECT_EQ(calls[1].argv, no);
  EXPECT_TRUE(logs.lines().empty());
}

// --- the configuration lock --------------------------------------------------------------------

TEST(ConfigLockTest, OneHolderAtATime) {
  // The number of threads inside the lock right now; `most` keeps the highest number ever seen.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  long counter = 0;  // changed only under the lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        AuthSetup::withConfigLock([&] {
          int now = ++inside;
          int seen = most.load();
          // Raises the maximum without a lock of its own. A failed exchange reloads `seen`, so the
          // loop ends once the value is stored or another thread has stored one at least as high.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Reading and writing are kept apart with a yield between them, which invites other
          // threads in. If two of them overlapped, both would write the same value and the total
          // would fall short of 16000.
          long value = counter;
          std::this_thread::yield();
          counter = value + 1;
          --inside;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(counter, 8 * 2000);
}

TEST(ConfigLockTest, HeldOnlyInsideAndGivesTheResult) {
  // The flag belongs to the thread. It is set after the mutex is taken and cleared before it is
  // released, so it is true only while this thread really holds the lock.
  EXPECT_FALSE(AuthSetup::configLockHeldByThisThread());
  int result = AuthSetup::withConfigLock([] {
    EXPECT_TRUE(AuthSetup::configLockHeldByThisThread());
    return 7;
  });
  // The value of the function passes through withConfigLock(), and the lock is released on the way
  // out, as the next check confirms.
  EXPECT_EQ(result, 7);
  EXPECT_FALSE(AuthSetup::configLockHeldByThisThread());
}

TEST(ConfigLockTest, NeverTakenUnderTheStoreLockOrTwice) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is part of debug builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TempRoot root;
  platform::keychain::FakeKeychain keychain;
  platform::ManualClock clock;
  Store store(keychain, clock, platform::Random::system(), root.root());
  // The store calls this function while its own lock is held. Allowing the configuration lock here
  // would permit the two locks to be taken in opposite orders by two threads, and each could then
  // wait for the other.
  EXPECT_DEATH(store.withState([](const DaemonState&) { AuthSetup::withConfigLock([] {}); }),
               "configuration lock taken under a table lock");
  // The check runs before the mutex is touched. Locking a std::mutex again on the thread that owns
  // it is undefined and commonly hangs, which would be far harder to notice than an abort.
  EXPECT_DEATH(AuthSetup::withConfigLock([] { AuthSetup::withConfigLock([] {}); }),
               "configuration lock taken twice on one thread");
#endif
}

}  // namespace
}  // namespace zuzudaz::auth_test
