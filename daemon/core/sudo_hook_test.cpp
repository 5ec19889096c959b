// The sudo PAM lines, the repair of the stock sudo file, the hook state and the application of a
// configuration, under a temporary system root with the real `security` and `defaults` stand-ins.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "daemon/core/auth_setup.h"
#include "daemon/core/auth_setup_test_fixture.h"

namespace zuzudaz::auth_test {
namespace {

using platform::log::Level;
namespace fs = std::filesystem;

// Runs AuthSetup's static methods against files in a throwaway system root, then compares the
// resulting bytes, owner, mode and inode with expected texts. Most groups are tables: a case
// struct gives the starting state and the outcome, and one parameterized body sets up the root,
// makes the call and checks. Expected texts are written with the production module path and
// translated by underRoot just before comparison. The fixture's root and logs are shared by the
// helpers and bodies, so a module, file or OS version must be in place before the AuthSetup call
// that reads it.
const std::string kHeader =
    "# sudo_local: local config file which survives system update and is included for sudo";
// The lines as a production system ("/" as the system root) has them; under a test root the daemon
// names the module under that root (see SudoHookTest::underRoot).
const std::string kModule = "/usr/local/lib/pam/pam_ziruvod.so.2";
// The spacing has to match pamLine exactly, because whole files are compared: "auth" plus 7 blanks
// fills 11 columns, and "sufficient" plus 5 fills the next 15, so the module starts at column 26
// counted from zero.
const std::string kHook = "auth       sufficient     " + kModule;
// Expected only when the password fallback is off, and then directly after kHook: a declined
// approval falls through the "sufficient" line and is stopped by this "requisite" one.
const std::string kGate = "auth       requisite      " + kModule + " gate";
const std::string kTouchId = "auth       sufficient     pam_tid.so";
// Has no active line at all. The Touch ID line starts with "#", so it is not an insertion point
// and the hook goes to the end of the file.
const std::string kStockSudoLocal =
    kHeader + "\n# uncomment following line to enable Touch ID for sudo\n#" + kTouchId + "\n";
// Must equal stockSudo(false) byte for byte; the 14 text below must equal stockSudo(true), which
// differs only by the include line.
const std::string kStockSudo13 =
    "# sudo: auth account password session\n"
    "auth       sufficient     pam_smartcard.so\n"
    "auth       required       pam_opendirectory.so\n"
    "account    required       pam_permit.so\n"
    "password   required       pam_deny.so\n"
    "session    required       pam_permit.so\n";
const std::string kStockSudo14 =
    "# sudo: auth account password session\n"
    "auth       include        sudo_local\n"
    "auth       sufficient     pam_smartcard.so\n"
    "auth       required       pam_opendirectory.so\n"
    "account    required       pam_permit.so\n"
    "password   required       pam_deny.so\n"
    "session    required       pam_permit.so\n";
// The tail of the error setSudoHook logs; tests put "cannot write " and the full path of
// sudo_local in front of it.
const std::string kCannotWrite =
    ": grant Zuzudaz Full Disk Access or deploy the Ziruvod PPPC profile";

// With these three fields set and the rest at their defaults, login is switched on and prompts
// stay off, as the LoginOnly case shows. Emptying AppKey alone turns everything off.
AppConfig completeConfig() {
  AppConfig config;
  config.AccountURL = "https://acme.example";
  config.AppId = "app";
  config.AppKey = "key";
  return config;
}

// Adds the mode that makes promptsZiruvod() true, which the sudo hook depends on. The fallback is
// a string because apply compares it literally with "false"; other values keep the password
// fallback.
AppConfig promptsConfig(const std::string& sudoFallback = "true") {
  AppConfig config = completeConfig();
  config.AuthMode = "ziruvod";
  config.SudoFallback = sudoFallback;
  return config;
}

class SudoHookTest : public AuthSetupFixture {
 protected:
  void writeSudoLocal(const std::string& text, mode_t mode = 0444) {
    root.writeFile("/etc/pam.d/sudo_local", text, static_cast<int>(mode));
  }
  // Treats any name starting with a dot in the PAM directory as the leftover of an atomic write,
  // so tests must not place dot files there themselves.
  bool noTemporaryFiles() const {
    for (const auto& entry : fs::directory_iterator(root.path("/etc/pam.d"))) {
      if (entry.path().filename().string().starts_with(".")) return false;
    }
    return true;
  }
  // A text the daemon writes, with the module named under the test's system root.
  std::string underRoot(std::string text) const {
    std::string module = root.path(kModule);
    // The replacement is kModule below another root and so contains kModule again: under /tmp/r it
    // becomes /tmp/r/usr/local/lib/pam/pam_ziruvod.so.2. Resuming after the whole inserted path
    // keeps the loop from matching its own output forever.
    for (size_t at = text.find(kModule); at != std::string::npos;
         at = text.find(kModule, at + module.size())) {
      text.replace(at, kModule.size(), module);
    }
    return text;
  }
  // Keeps "no file" distinct from an empty file, so the result can be compared directly with what
  // pamFile returns.
  std::optional<std::string> underRoot(const std::optional<std::string>& text) const {
    if (!text) return std::nullopt;
    return underRoot(*text);
  }
  // Checks text and metadata together, since a rewrite must also leave the file read-only and
  // owned by root. The ASSERT ends only this helper, not the test that called it.
  void expectPamFile(const std::string& name, const std::string& text) {
    EXPECT_EQ(pamFile(name), underRoot(text));
    auto info = infoOf(pamPath(name));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode, 0444u);
    EXPECT_EQ(info->uid, 0u);
    EXPECT_EQ(info->gid, 0u);
    EXPECT_TRUE(noTemporaryFiles());
  }
};

// --- setSudoHook -------------------------------------------------------------------------------

struct HookCase {
  // Becomes part of the generated test name, so it must be unique in its table and hold only
  // characters googletest accepts there, such as letters and digits.
  const char* name;
  // May hold kHook with the production path although the daemon writes the path under the test
  // root: old lines are recognised by the marker pam_ziruvod anywhere in them, not by the full
  // path.
  std::optional<std::string> before;  // none: no file
  bool enabled;
  bool passwordFallback;
  std::optional<std::string> after;  // none: no file
};

class SetSudoHookTest : public SudoHookTest, public ::testing::WithParamInterface<HookCase> {};

// Three outcomes are told apart: no file, an untouched file, and a rewritten one. Untouched is
// expected only when the hook is off and the text is unchanged, because switching it on always
// writes.
TEST_P(SetSudoHookTest, GivesTheExpectedFile) {
  const HookCase& c = GetParam();
  if (c.before) writeSudoLocal(*c.before);
  auto inodeBefore = infoOf(pamPath("sudo_local"));

  AuthSetup::setSudoHook(c.enabled, c.passwordFallback);

  if (!c.after) {
    EXPECT_FALSE(infoOf(pamPath("sudo_local")));
  } else if (c.before == c.after && !c.enabled) {
    // Left alone: the very same file, not a rewrite.
    EXPECT_EQ(pamFile("sudo_local"), c.after);
    // Equal text alone would also pass after a rewrite with the same content; the inode shows that
    // no new file took its place. The text is compared without underRoot because the test itself
    // wrote it.
    EXPECT_EQ(infoOf(pamPath("sudo_local"))->inode, inodeBefore->inode);
  } else {
    expectPamFile("sudo_local", *c.after);
  }
  EXPECT_FALSE(logs.contains("cannot write"));
}

// Text that is not UTF-8 reads as missing: switching on starts afresh from the header, switching
// off returns early. In OnDropsBlankLinesAndTrims the blank lines go, and the final trim strips
// the indent before "# top"; the blanks after pam_permit.so stay because the hook line follows
// them. Switching off deletes the file when nothing but comments remains, which includes nothing
// at all, as in OffWithOnlyOurLinesDeletes. Without a marker it returns before any cleanup, so
// even the blank lines survive.
INSTANTIATE_TEST_SUITE_P(
    Files, SetSudoHookTest,
    ::testing::Values(
        HookCase{"MissingOnWithoutFallback", std::nullopt, true, false,
                 kHeader + "\n" + kHook + "\n" + kGate + "\n"},
        HookCase{"MissingOnWithFallback", std::nullopt, true, true, kHeader + "\n" + kHook + "\n"},
        HookCase{"StockCommentsOnly", kStockSudoLocal, true, true, kStockSudoLocal + kHook + "\n"},
        HookCase{"ActiveTouchIdLine", kHeader + "\n" + kTouchId + "\n", true, false,
                 kHeader + "\n" + kHook + "\n" + kGate + "\n" + kTouchId + "\n"},
        HookCase{"IndentedAuthCounts", "# x\n\t  auth  optional  pam_x.so\n", true, true,
                 "# x\n" + kHook + "\n\t  auth  optional  pam_x.so\n"},
        HookCase{"CommentedAuthDoesNotCount", "# x\n#auth sufficient pam_tid.so\n", true, true,
                 "# x\n#auth sufficient pam_tid.so\n" + kHook + "\n"},
        HookCase{"FallbackSwitchedOnDropsTheGateOnly",
                 kHeader + "\n" + kHook + "\n" + kGate + "\n" + kTouchId + "\n", true, true,
                 kHeader + "\n" + kHook + "\n" + kTouchId + "\n"},
        HookCase{"FallbackSwitchedOffAddsTheGate", kHeader + "\n" + kHook + "\n" + kTouchId + "\n",
                 true, false, kHeader + "\n" + kHook + "\n" + kGate + "\n" + kTouchId + "\n"},
        HookCase{"OnDropsBlankLinesAndTrims",
                 "\n\n  # top\n\n   \t\naccount required pam_permit.so   \n\n", true, true,
                 "# top\naccount required pam_permit.so   \n" + kHook + "\n"},
        HookCase{"OnOverAnOldOrMovedHookLine",
                 kHeader + "\n" + kTouchId + "\n# pam_ziruvod was here\n" + kHook + " old\n", true,
                 true, kHeader + "\n" + kHook + "\n" + kTouchId + "\n"},
        HookCase{"OnOverTextThatIsNotUtf8", "# \xff\xfe\nauth x\n", true, true,
                 kHeader + "\n" + kHook + "\n"},
        HookCase{"OffWithOnlyCommentsLeftDeletes", kStockSudoLocal + kHook + "\n" + kGate + "\n",
                 false, true, std::nullopt},
        HookCase{"OffWithOnlyOurLinesDeletes", kHook + "\n\n", false, false, std::nullopt},
        HookCase{"OffWithAnActiveLineRewrites",
                 kHeader + "\n\n" + kHook + "\n" + kGate + "\n\n" + kTouchId + "\n", false, true,
                 kHeader + "\n" + kTouchId + "\n"},
        HookCase{"OffWithoutOurLineLeavesTheFile", kHeader + "\n\n\n" + kTouchId + "\n\n", false,
                 true, kHeader + "\n\n\n" + kTouchId + "\n\n"},
        HookCase{"OffOverTextThatIsNotUtf8LeavesTheFile", "\xff " + kHook + "\n", false, true,
                 "\xff " + kHook + "\n"},
        HookCase{"OffWithoutFile", std::nullopt, false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SudoHookTest, PamFilesAreReplacedWholeAndNeverRewrittenInPlace) {
  // A reader that opened the old file (here: a second link to it) must keep seeing it whole.
  writeSudoLocal(kHeader + "\n" + kHook + "\n", 0644);
  // Gives the old file a foreign owner and, above, mode 0644, so the later check for root and 0444
  // proves that the new file gets its own metadata instead of inheriting it.
  ASSERT_EQ(chown(pamPath("sudo_local").c_str(), 65534, 65534), 0);
  // A hard link shares the inode, so an in-place write would show through it, while a replacement
  // leaves the link on the old content.
  ASSERT_EQ(link(pamPath("sudo_local").c_str(), root.path("/old-sudo_local").c_str()), 0);
  // The marker alone makes repairLegacySudo replace this file, without regard to its other
  // contents.
  root.writeFile("/etc/pam.d/sudo", "auth sufficient pam_ziruvod.so\n", 0644);
  ASSERT_EQ(link(pamPath("sudo").c_str(), root.path("/old-sudo").c_str()), 0);

  AuthSetup::setSudoHook(true, false);
  AuthSetup::repairLegacySudo();

  expectPamFile("sudo_local", kHeader + "\n" + kHook + "\n" + kGate + "\n");
  expectPamFile("sudo", kStockSudo14);
  EXPECT_EQ(root.readFile("/old-sudo_local"), kHeader + "\n" + kHook + "\n");
  EXPECT_EQ(root.readFile("/old-sudo"), "auth sufficient pam_ziruvod.so\n");
}

// The enabled path has no comparison with the current text. The inode differs because the new file
// is created while the old one still exists, so its number cannot be reused.
TEST_F(SudoHookTest, HookOnRewritesTheFileOnEveryCall) {
  AuthSetup::setSudoHook(true, true);
  auto first = infoOf(pamPath("sudo_local"));
  AuthSetup::setSudoHook(true, true);
  auto second = infoOf(pamPath("sudo_local"));

  ASSERT_TRUE(first && second);
  EXPECT_NE(first->inode, second->inode);
  expectPamFile("sudo_local", kHeader + "\n" + kHook + "\n");
}

TEST_F(SudoHookTest, WithoutPamDirectoryTheFailureIsLogged) {
  // With no directory to open, reading gives no text and writing returns false, so the call ends
  // in the logged error instead of creating the directory.
  fs::remove_all(root.path("/etc/pam.d"));

  AuthSetup::setSudoHook(true, true);

  EXPECT_TRUE(
      logs.has(Level::Error, "cannot write " + pamPath("sudo_local") + kCannotWrite, "daemon"));
}

// Linux stands in for the missing Full Disk Access with the kernel refusing the write in
// /etc/pam.d (EACCES or EPERM, or EROFS on a read-only mount). Here a process without root's
// rights tries the write.
TEST_F(SudoHookTest, RefusedPamWriteIsLoggedAndTheStateIsBlocked) {
  // Needed for "blocked": without an installed module sudoHookState would answer "off", whatever
  // the configuration wants.
  installModule();
  writeSudoLocal(kStockSudoLocal);

  // Privileges are dropped in a child because giving up root cannot be undone; the parent keeps it
  // for the checks that follow and for cleaning up.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    // Groups go first and the user last, since after setuid the process may no longer change its
    // groups. Exit code 10 marks a failed setup and cannot be mistaken for the check results 0 to
    // 3.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // The child needs its own capture: after fork its memory is separate, so the parent never sees
    // what it logs.
    platform::log::Capture childLogs;
    AuthSetup::setSudoHook(true, false);
    if (!childLogs.has(Level::Error, "cannot write " + pamPath("sudo_local") + kCannotWrite,
                       "daemon")) {
      code |= 1;
    }
    // Each check has its own bit, so an exit status of 3 means that both the log line and the
    // state were wrong.
    if (AuthSetup::sudoHookState(promptsConfig()) != "blocked") code |= 2;
    // Leaves without running destructors or exit handlers, so the child does not tear down the
    // fixture while the parent still uses the files.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(pamFile("sudo_local"), kStockSudoLocal);
  EXPECT_TRUE(noTemporaryFiles());
  EXPECT_EQ(AuthSetup::sudoHookState(promptsConfig()), "blocked");
  // The file is the same as for "blocked" above; only the wish for prompts is gone, and a hook
  // nobody wants is not reported as blocked.
  EXPECT_EQ(AuthSetup::sudoHookState(completeConfig()), "off");
}

// --- repairLegacySudo --------------------------------------------------------------------------

struct RepairCase {
  const char* name;
  const char* version;
  std::optional<std::string> before;
  std::optional<std::string> after;  // none: left as it was
};

class RepairTest : public SudoHookTest, public ::testing::WithParamInterface<RepairCase> {};

// An expected text means a rewrite and its info line; none means the same content, the same inode
// and no such line.
TEST_P(RepairTest, RewritesOnlyWhatNeedsIt) {
  const RepairCase& c = GetParam();
  setMacOS(c.version);
  if (c.before) root.writeFile("/etc/pam.d/sudo", *c.before, 0444);
  auto before = infoOf(pamPath("sudo"));

  AuthSetup::repairLegacySudo();

  if (c.after) {
    expectPamFile("sudo", *c.after);
    EXPECT_TRUE(logs.has(Level::Info, "restored stock /etc/pam.d/sudo", "daemon"));
  } else {
    EXPECT_EQ(pamFile("sudo"), c.before);
    // Missing14 has no file to compare; there the text check above already shows that none was
    // created.
    if (before) {
      EXPECT_EQ(infoOf(pamPath("sudo"))->inode, before->inode);
    }
    EXPECT_FALSE(logs.contains("restored"));
  }
}

// Names the module without a path or version suffix; the repair looks only for pam_ziruvod in the
// text.
const std::string kLegacyLine = "auth       sufficient     pam_ziruvod.so\n";

// A marker forces the repair on any version, even inside a comment; a missing "sudo_local" does so
// only from 14 on. The file is replaced rather than edited, so CommentMentioningUs13 also loses
// its include line. An unreadable version counts as major 0, so the stock 13 text needs nothing.
// Text that is not UTF-8 is never inspected and stays, marker or not.
INSTANTIATE_TEST_SUITE_P(
    Versions, RepairTest,
    ::testing::Values(
        RepairCase{"Stock13", "13.6.1", kStockSudo13, std::nullopt},
        RepairCase{"Legacy13", "13.6.1", kLegacyLine + kStockSudo13, kStockSudo13},
        RepairCase{"CommentMentioningUs13", "13", "# pam_ziruvod\n" + kStockSudo14, kStockSudo13},
        RepairCase{"Stock14", "14.0", kStockSudo14, std::nullopt},
        RepairCase{"WithoutInclude14", "14.0", kStockSudo13, kStockSudo14},
        RepairCase{"Legacy15", "15.1", kStockSudo14 + kLegacyLine, kStockSudo14},
        RepairCase{"UnreadableVersionCountsAsOld", "garbage", kStockSudo13, std::nullopt},
        RepairCase{"Missing14", "14.0", std::nullopt, std::nullopt},
        RepairCase{"NotUtf8IsLeft", "14.0", "\xff\xfe pam_ziruvod\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- sudoHookState and the module ---------------------------------------------------------------

struct StateCase {
  const char* name;
  std::optional<std::string> sudoLocal;
  std::optional<AppConfig> config;
  const char* version;
  bool module;
  const char* state;
};

class StateTest : public SudoHookTest, public ::testing::WithParamInterface<StateCase> {};

// Calls sudoHookState alone, without apply, so the answer comes purely from the file, version,
// module and configuration set up here.
TEST_P(StateTest, ReportsTheHook) {
  const StateCase& c = GetParam();
  setMacOS(c.version);
  if (c.module) installModule();
  if (c.sudoLocal) writeSudoLocal(*c.sudoLocal);

  EXPECT_EQ(AuthSetup::sudoHookState(c.config), c.state);
}

// Leaves AuthMode at its default, which does not ask for prompts; the name states what matters in
// the table below.
AppConfig defaultPrompts() { return completeConfig(); }

// A marker in sudo_local decides first: OnWithoutConfig is "on" with version 13, no module and no
// configuration. Otherwise "blocked" needs all three of a configuration that wants prompts,
// version 14 or later and an installed module. Each "off" case takes away one of these; version
// "x" counts as major 0.
INSTANTIATE_TEST_SUITE_P(
    States, StateTest,
    ::testing::Values(
        StateCase{"OnWhateverTheConfigSays", kHeader + "\n" + kHook + "\n", defaultPrompts(),
                  "14.0", true, "on"},
        StateCase{"OnWithoutConfig", kHook + "\n", std::nullopt, "13.0", false, "on"},
        StateCase{"BlockedWhenWantedButMissing", kStockSudoLocal, promptsConfig(), "14.0", true,
                  "blocked"},
        StateCase{"BlockedWithoutFile", std::nullopt, promptsConfig("false"), "15.2", true,
                  "blocked"},
        StateCase{"OffOn13", std::nullopt, promptsConfig(), "13.6", true, "off"},
        StateCase{"OffWithoutModule", std::nullopt, promptsConfig(), "14.0", false, "off"},
        StateCase{"OffWithDefaultPrompts", std::nullopt, defaultPrompts(), "14.0", true, "off"},
        StateCase{"OffWithoutConfig", std::nullopt, std::nullopt, "14.0", true, "off"},
        StateCase{"OffWithUnreadableVersion", std::nullopt, promptsConfig(), "x", true, "off"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModuleCase {
  const char* name;
  // Runs after installModule, so each case damages exactly one thing in an otherwise acceptable
  // installation.
  std::function<void(const testing_support::TempRoot&)> spoil;
};

class UnsafeModuleTest : public SudoHookTest, public ::testing::WithParamInterface<ModuleCase> {};

// sudo loads the module as root, so a module that someone else could have put in place or changed
// counts as absent.
TEST_P(UnsafeModuleTest, CountsAsAbsentAndIsLogged) {
  installModule();
  GetParam().spoil(root);
  AppConfig config = promptsConfig();
  // Keeps the login part switched off, so that apply is left with prompts, whose hook depends on
  // the module.
  config.LoginMode = "macos";

  EXPECT_FALSE(AuthSetup::moduleInstalled());
  EXPECT_EQ(AuthSetup::sudoHookState(config), "off");
  // The configuration wants the hook, but the rejected module makes apply pass enabled=false, so
  // no sudo_local may appear.
  AuthSetup::apply(config);

  EXPECT_FALSE(infoOf(pamPath("sudo_local")));
  EXPECT_EQ(AuthSetup::sudoHookState(config), "off");
  bool logged = false;
  // Several calls check the module, and each logs the problem again, so one matching line is
  // enough. Only the start is compared because the reason after the path differs by case.
  for (const auto& line : logs.lines()) {
    if (line.level == Level::Error && line.category == "daemon" &&
        line.message.starts_with("not loading " + root.path(std::string(AuthSetup::kModulePath)))) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

void chmodAt(const testing_support::TempRoot& root, const char* path, mode_t mode) {
  ASSERT_EQ(chmod(root.path(path).c_str(), mode), 0);
}
// Uses lchown so the entry itself changes, even if it were a link. Any nonzero user will do: the
// check looks at the owner and at write bits, not at the group id.
void chownAt(const testing_support::TempRoot& root, const char* path) {
  ASSERT_EQ(lchown(root.path(path).c_str(), 501, 0), 0);
}

// 0464 adds write for the group and 0446 for others; either bit is enough. The sticky bit in 01777
// is no excuse, since the write bit for others is still set. WritableSystemRoot passes only
// because the walk upwards checks the root directory itself before it stops.
INSTANTIATE_TEST_SUITE_P(
    Spoilt, UnsafeModuleTest,
    ::testing::Values(
        ModuleCase{"GroupWritableFile",
                   [](const auto& r) { chmodAt(r, "/usr/local/lib/pam/pam_ziruvod.so.2", 0464); }},
        ModuleCase{"WorldWritableFile",
                   [](const auto& r) { chmodAt(r, "/usr/local/lib/pam/pam_ziruvod.so.2", 0446); }},
        ModuleCase{"FileOwnedByAUser",
                   [](const auto& r) { chownAt(r, "/usr/local/lib/pam/pam_ziruvod.so.2"); }},
        ModuleCase{"GroupWritableDirectory",
                   [](const auto& r) { chmodAt(r, "/usr/local/lib/pam", 0775); }},
        ModuleCase{"WorldWritableParent", [](const auto& r) { chmodAt(r, "/usr/local", 01777); }},
        ModuleCase{"ParentOwnedByAUser", [](const auto& r) { chownAt(r, "/usr/local/lib"); }},
        ModuleCase{"WritableSystemRoot", [](const auto& r) { chmodAt(r, "/", 0775); }},
        ModuleCase{"SymbolicLink",
                   [](const auto& r) {
                     std::string module = r.path("/usr/local/lib/pam/pam_ziruvod.so.2");
                     ASSERT_EQ(rename(module.c_str(), r.path("/usr/local/lib/real.so").c_str()), 0);
                     // The link leads to the same, correctly owned file; it is refused because
                     // lstat looks at the link and not at its target.
                     ASSERT_EQ(symlink("../real.so", module.c_str()), 0);
                   }},
        ModuleCase{"LinkedDirectory",
                   [](const auto& r) {
                     ASSERT_EQ(rename(r.path("/usr/local/lib/pam").c_str(),
                                      r.path("/usr/local/pam-real").c_str()),
                               0);
                     // Here the module itself still looks like a regular file, since lstat follows
                     // links in the leading directories. Only the walk over the parents finds that
                     // pam is a link.
                     ASSERT_EQ(symlink("../pam-real", r.path("/usr/local/lib/pam").c_str()), 0);
                   }},
        ModuleCase{"Directory",
                   [](const auto& r) {
                     std::string module = r.path("/usr/local/lib/pam/pam_ziruvod.so.2");
                     ASSERT_EQ(unlink(module.c_str()), 0);
                     // Root owns it and nobody else can write to it, so the file type is the one
                     // thing left to object to.
                     ASSERT_EQ(mkdir(module.c_str(), 0755), 0);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Absence is not a problem to report: moduleProblem returns nothing when lstat fails, and the
// final lstat in moduleInstalled then gives false without a log line.
TEST_F(SudoHookTest, SafeModuleIsInstalledAndAMissingOneIsNotLogged) {
  EXPECT_FALSE(AuthSetup::moduleInstalled());
  installModule();
  EXPECT_TRUE(AuthSetup::moduleInstalled());
  EXPECT_TRUE(logs.lines().empty());
}

// --- apply --------------------------------------------------------------------------------------

struct ApplyCase {
  const char* name;
  std::optional<AppConfig> config;
  const char* version;
  bool console;
  bool fdeDisabled;
  bool authenticate;
  std::optional<std::string> sudoLocal;  // none: no file
};

class ApplyTest : public SudoHookTest, public ::testing::WithParamInterface<ApplyCase> {
 protected:
  // A missing preference file gives no value, which does not equal an expected false. The cases
  // that switch login off therefore require the file to be there.
  std::optional<bool> fdeDisabled() const {
    auto text = platform::readFile(root.path("/Library/Preferences/com.apple.loginwindow.plist"));
    if (!text) return std::nullopt;
    return authz::boolValue(authz::parseXml(*text).get(), "DisableFDEAutoLogin");
  }
};

// Takes the configuration by value and sets the one field that the member pointer selects, so a
// table row can state its single difference from a base configuration.
AppConfig with(AppConfig config, std::string AppConfig::*field, const char* value) {
  config.*field = value;
  return config;
}

TEST_P(ApplyTest, BringsTheSystemInLineWithTheConfiguration) {
  const ApplyCase& c = GetParam();
  installModule();
  // Start from everything switched on, so that every edit has to be undone where not wanted.
  AuthSetup::apply(promptsConfig("false"));
  // Confirms the starting point, as otherwise a case expecting no hook could pass because there
  // never was one. The version changes only afterwards, so PromptsOn13 has to remove a hook that
  // was installed under a newer version.
  ASSERT_EQ(pamFile("sudo_local"), underRoot(kHeader + "\n" + kHook + "\n" + kGate + "\n"));
  setMacOS(c.version);

  AuthSetup::apply(c.config);

  const std::vector<std::string> stockConsole = {"builtin:policy-banner", "loginwindow:login",
                                                 "builtin:authenticate,privileged"};
  const std::vector<std::string> stockAuthenticate = {"builtin:authenticate",
                                                      "builtin:authenticate,privileged"};
  const std::vector<std::string> ourConsole = {"builtin:policy-banner", "Varovuruz:invoke",
                                               "builtin:authenticate,privileged"};
  const std::vector<std::string> ourAuthenticate = {"Varovuruz:invoke",
                                                    "builtin:authenticate,privileged"};
  EXPECT_EQ(storedMechanisms("system.login.console"), c.console ? ourConsole : stockConsole);
  EXPECT_EQ(AuthSetup::consoleUsesZiruvod(), c.console);
  EXPECT_EQ(fdeDisabled(), c.fdeDisabled);
  EXPECT_EQ(storedMechanisms("authenticate"), c.authenticate ? ourAuthenticate : stockAuthenticate);
  EXPECT_EQ(pamFile("sudo_local"), underRoot(c.sudoLocal));
  // In this table a sudo_local file is expected exactly when the hook is, so its presence also
  // gives the state. It is never "blocked", as the writes succeed.
  EXPECT_EQ(AuthSetup::sudoHookState(c.config), c.sudoLocal ? "on" : "off");
  // Expected in every case, even without a configuration, because applyLocked ensures these rights
  // before it looks at the configuration.
  EXPECT_TRUE(storedRule("com.ziruvod.identity.configure"));
  EXPECT_TRUE(storedRule("com.ziruvod.identity.sudo"));
  // After two applications the backups must still hold the stock lists; saving the already changed
  // rules again would lose the way back.
  EXPECT_EQ(authz::stringList(backup("system.login.console").get(), "mechanisms"), stockConsole);
  EXPECT_EQ(authz::stringList(backup("authenticate").get(), "mechanisms"), stockAuthenticate);
}

const std::string kHookOnly = kHeader + "\n" + kHook + "\n";
const std::string kHookAndGate = kHeader + "\n" + kHook + "\n" + kGate + "\n";

// "FALSE" and "" are not exactly "false", so the password fallback stays and no gate is written.
// PromptsOn13 still changes the authenticate rule, since only the hook depends on the version.
// Without a hook just the header comment is left, so the file is deleted.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ApplyTest,
    ::testing::Values(
        ApplyCase{"NoConfiguration", std::nullopt, "14.0", false, false, false, std::nullopt},
        ApplyCase{"LoginOnly", completeConfig(), "14.0", true, true, false, std::nullopt},
        ApplyCase{"LoginAndPrompts", promptsConfig(), "14.0", true, true, true, kHookOnly},
        ApplyCase{"SudoFallbackOff", promptsConfig("false"), "14.0", true, true, true,
                  kHookAndGate},
        ApplyCase{"SudoFallbackCompareIsExact", promptsConfig("FALSE"), "14.0", true, true, true,
                  kHookOnly},
        ApplyCase{"SudoFallbackEmptyKeepsIt", promptsConfig(""), "14.0", true, true, true,
                  kHookOnly},
        ApplyCase{"PromptFallbackDoesNotGateSudo",
                  with(promptsConfig(), &AppConfig::PromptFallback, "false"), "14.0", true, true,
                  true, kHookOnly},
        ApplyCase{"PromptsWithoutLogin", with(promptsConfig(), &AppConfig::LoginMode, "macos"),
                  "14.0", false, false, true, kHookOnly},
        ApplyCase{"LoginModeCompareIsExact", with(promptsConfig(), &AppConfig::LoginMode, "MacOS"),
                  "14.0", true, true, true, kHookOnly},
        ApplyCase{"PromptsOn13", promptsConfig(), "13.6", true, true, true, std::nullopt},
        ApplyCase{"IncompleteConfiguration", with(promptsConfig(), &AppConfig::AppKey, ""), "14.0",
                  false, false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SudoHookTest, ApplyWithoutConfigurationKeepsOtherSudoLocalLines) {
  installModule();
  // The Touch ID line is active, so once the hook is removed the file holds more than comments and
  // is rewritten instead of deleted.
  writeSudoLocal(kHeader + "\n" + kTouchId + "\n");
  AuthSetup::apply(promptsConfig());
  ASSERT_EQ(pamFile("sudo_local"), underRoot(kHeader + "\n" + kHook + "\n" + kTouchId + "\n"));

  AuthSetup::apply(std::nullopt);

  expectPamFile("sudo_local", kHeader + "\n" + kTouchId + "\n");
}

TEST_F(SudoHookTest, ApplyRepairsTheLegacySudoFile) {
  root.writeFile("/etc/pam.d/sudo", kLegacyLine + kStockSudo13, 0444);

  AuthSetup::apply(completeConfig());

  expectPamFile("sudo", kStockSudo14);
}

TEST_F(SudoHookTest, ApplyGoesOnWhenTheSecurityToolFails) {
  installModule();
  // Each run prints an error and exits with 1, so no rule can be read, and no changed rule is
  // written back.
  auto security = fake(tools::kSecurity, "security: broken\nNO (-60008)\n", 1);

  AuthSetup::apply(promptsConfig());

  // Both own rights tried, both rights read; nothing stopped the rest.
  EXPECT_EQ(security->tool.calls().size(), 4u);
  expectPamFile("sudo_local", kHookOnly);
  // The preference is written through a different tool, so it must be set although every security
  // call failed.
  auto prefs = platform::readFile(root.path("/Library/Preferences/com.apple.loginwindow.plist"));
  ASSERT_TRUE(prefs);
  EXPECT_EQ(authz::boolValue(authz::parseXml(*prefs).get(), "DisableFDEAutoLogin"), true);
  EXPECT_TRUE(logs.contains("authorizationdb write com.ziruvod.identity.sudo failed"));
}

TEST_F(SudoHookTest, ApplyInsideTheConfigurationLockRunsWithoutTakingItAgain) {
  // apply notices that this thread already holds the lock and goes straight to applyLocked.
  AuthSetup::withConfigLock([] { AuthSetup::apply(completeConfig()); });

  EXPECT_TRUE(AuthSetup::consoleUsesZiruvod());
}

// Two applications at once must not interleave their edits: each runs whole under the
// configuration lock. The tool here notes any run that starts while another is still going.
TEST_F(SudoHookTest, ConcurrentApplicationsNeverOverlap) {
  std::string dir = root.path("/overlap");
  ensure("/overlap", 0755);
  // mkdir either creates the directory or fails in one atomic step, so it serves as the "running"
  // flag: a second run that finds busy records an overlap. The sleep widens the window in which
  // one could happen. Reading all input lets a caller that pipes a rule finish writing, and the
  // exit status 1 keeps each application to the short failure path.
  std::string script =
      "#!/bin/sh\n"
      "if mkdir '" +
      dir +
      "/busy' 2>/dev/null; then\n"
      "  sleep 0.02\n"
      "  rmdir '" +
      dir +
      "/busy'\n"
      "else\n"
      "  echo overlap >> '" +
      dir +
      "/overlaps'\n"
      "fi\n"
      "echo run >> '" +
      dir +
      "/runs'\n"
      "cat > /dev/null\n"
      "exit 1\n";
  root.writeFile("/overlap/tool", script, 0755);
  tools::ToolTable table;
  // Both tools share one script and one flag, so a preference write that overlaps a security call
  // of another application is noticed too.
  table.set(tools::kSecurity, root.path("/overlap/tool"));
  table.set(tools::kDefaults, root.path("/overlap/tool"));
  // Set up before the threads start and still in place when they are joined, so every application
  // uses the script.
  tools::ScopedToolTable scope(table);

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 3; ++i) AuthSetup::apply(promptsConfig());
    });
  }
  for (auto& thread : threads) thread.join();

  // Each application: two own rights, two rule reads, one preference write.
  EXPECT_EQ(root.readFile("/overlap/runs").size(), std::string("run\n").size() * 5 * 9);
  EXPECT_FALSE(infoOf(dir + "/overlaps")) << root.readFile("/overlap/overlaps");
}

}  // namespace
}  // namespace zuzudaz::auth_test
