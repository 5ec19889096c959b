// The module on real Linux-PAM stacks: the daemon writes sudo_local (with and without the password
// fallback), the test's "sudo" includes it and ends with a module whose distinctive result proves
// that the rest of the stack ran. A stand-in for `sudo` runs the transaction as a set-uid `sudo`
// would (real uid the user's, effective uid root) against a scripted engine, and every test
// asserts what the engine was asked as well as what PAM answered.

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/core/auth_setup.h"
#include "platform/authorization/authorization.h"
#include "platform/directory/directory_node.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/pam_fake_engine/pam_fake_engine.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::PamFakeEngine;

constexpr const char* kModule = "/usr/local/lib/pam/pam_ziruvod.so.2";
// What the rest of the stack answers: no module of ours ever returns it.
constexpr int kRestOfStack = PAM_CRED_INSUFFICIENT;
constexpr const char* kApproved = "pam [default] sudo approved with Ziruvod Identity";
constexpr const char* kGateRefused =
    "pam [default] Ziruvod approval not given; password fallback is turned off";

std::string notGiven(OSStatus status) {
  return "pam [default] Ziruvod approval not given (" + std::to_string(status) + ")";
}

// The frames of one request for the sudo right, as the engine must see them.
const std::vector<std::string> kOneRequest = {
    "op=create", "op=copyRights right=com.ziruvod.identity.sudo flags=3", "op=free flags=8"};

std::vector<std::vector<std::string>> asked(PamFakeEngine& engine) {
  std::vector<std::vector<std::string>> connections;
  for (const auto& connection : engine.connections()) {
    std::vector<std::string> frames;
    for (const auto& frame : connection.frames) frames.push_back(testing_support::describe(frame));
    connections.push_back(frames);
  }
  return connections;
}

// One run of the `sudo` stand-in.
struct Sudo {
  std::vector<int> results;  // of each pam_authenticate
  std::vector<std::string> logs;
  int threads = -1;
  std::optional<int> exit;
};

struct SudoOptions {
  std::optional<std::string> user = "alice";  // none: PAM starts without a user
  std::optional<uid_t> ruid = 501;            // none: the real uid stays root
  int calls = 1;
  int tries = 0;  // more than none: tries as `sudo` does, in place of the calls
};

class PamStack : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "sudo authenticates as root";
    for (const char* dir : {"/usr", "/usr/local", "/usr/local/lib", "/usr/local/lib/pam", "/etc",
                            "/etc/pam.d", "/var", "/var/run", "/var/run/ziruvod-audit"}) {
      fs::create_directories(root.path(dir));
      chmod(root.path(dir).c_str(), 0755);
    }
    fs::copy_file(PAM_MODULE_PATH, root.path(kModule));
    chmod(root.path(kModule).c_str(), 0444);
    // Debian's Linux-PAM looks for a relative include in /etc/pam.d even under a configuration
    // directory of the application's, so the include names sudo_local by its full path.
    root.writeFile("/etc/pam.d/sudo",
                   "auth       include        " + root.path("/etc/pam.d/sudo_local") +
                       "\n"
                       "auth       required       pam_debug.so auth=cred_insufficient\n");
    testing_support::addUser(directory, "alice", 501, 20, "alice pw", true);
    testing_support::addUser(directory, "bob", 502, 20, "bob pw", false);
    console("alice 501");
    session("auid=501\nflags=0x10\n");
  }

  void console(const std::string& line) {
    root.writeFile("/var/run/ziruvod-console-user", line + "\n", 0644);
  }
  std::string sessionFile() const {
    return root.path("/var/run/ziruvod-audit/" + std::to_string(getsid(0)));
  }
  // The audit session of this process's session, which the `sudo` stand-in inherits.
  void session(const std::string& text) {
    root.writeFile("/var/run/ziruvod-audit/" + std::to_string(getsid(0)), text, 0644);
  }

  // sudo_local as the daemon writes it.
  void hook(bool passwordFallback) { zuzudaz::AuthSetup::setSudoHook(true, passwordFallback); }

  Sudo sudo(const SudoOptions& options = {}, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    if (argv.empty()) argv.push_back(PAM_SUDO_DRIVER_PATH);
    argv.insert(argv.end(), {"--confdir", root.path("/etc/pam.d")});
    if (options.user) argv.insert(argv.end(), {"--user", *options.user});
    if (options.ruid) argv.insert(argv.end(), {"--ruid", std::to_string(*options.ruid)});
    if (options.tries > 0) {
      argv.insert(argv.end(), {"--tries", std::to_string(options.tries)});
    } else {
      for (int i = 0; i < options.calls; ++i) argv.push_back("authenticate");
    }

    ChildProcess driver(argv, {"ZIRUVOD_LOG_STDERR=1"});
    Sudo run;
    while (auto line = driver.readLine()) {
      if (line->rfind("authenticate=", 0) == 0) {
        run.results.push_back(std::stoi(line->substr(13)));
      } else if (line->rfind("threads=", 0) == 0) {
        run.threads = std::stoi(line->substr(8));
      } else if (line->rfind("pam ", 0) == 0) {
        run.logs.push_back(*line);
      }
    }
    run.exit = driver.wait();
    return run;
  }

  testing_support::TempRoot root;
  platform::directory::LocalDirectoryNode directory;
};

// --- outcomes of the request ---------------------------------------------------------------

struct Outcome {
  const char* name;
  std::optional<OSStatus> engine;  // none: no engine to reach
  bool passwordFallback;
  int result;
  std::vector<std::string> logs;
};
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class PamOutcomeTest : public PamStack, public ::testing::WithParamInterface<Outcome> {};

TEST_P(PamOutcomeTest, EngineStatusGivesTheOutcome) {
  const Outcome& o = GetParam();
  hook(o.passwordFallback);
  std::unique_ptr<PamFakeEngine> engine;
  if (o.engine) {
    engine = std::make_unique<PamFakeEngine>(std::vector<OSStatus>{*o.engine});
    ASSERT_TRUE(engine->ready());
  }

  Sudo run = sudo();

  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.results, std::vector<int>{o.result});
  EXPECT_EQ(run.logs, o.logs);
  if (engine) {
    EXPECT_EQ(asked(*engine), std::vector<std::vector<std::string>>{kOneRequest});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, PamOutcomeTest,
    ::testing::Values(
        Outcome{"ApprovedWithFallback", 0, true, PAM_SUCCESS, {kApproved}},
        Outcome{"ApprovedWithoutFallback", 0, false, PAM_SUCCESS, {kApproved}},
        Outcome{"DeniedWithFallback", -60005, true, kRestOfStack, {notGiven(-60005)}},
        Outcome{
            "DeniedWithoutFallback", -60005, false, PAM_AUTH_ERR, {notGiven(-60005), kGateRefused}},
        Outcome{"CancelledWithFallback", -60006, true, kRestOfStack, {notGiven(-60006)}},
        Outcome{"CancelledWithoutFallback",
                -60006,
                false,
                PAM_AUTH_ERR,
                {notGiven(-60006), kGateRefused}},
        Outcome{"InternalErrorWithoutFallback", -60008, false, kRestOfStack, {notGiven(-60008)}},
        Outcome{"InteractionNotAllowedWithoutFallback",
                -60007,
                false,
                kRestOfStack,
                {notGiven(-60007)}},
        Outcome{"UnreachableWithFallback", std::nullopt, true, kRestOfStack, {notGiven(-60008)}},
        Outcome{
            "UnreachableWithoutFallback", std::nullopt, false, kRestOfStack, {notGiven(-60008)}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- preconditions ---------------------------------------------------------------------------

// Each failing precondition falls through to the rest of the stack, even without the fallback,
// before anything is asked of an engine that would approve.
struct Precondition {
  const char* name;
  std::function<void(PamStack&, SudoOptions&)> spoil;
};
void PrintTo(const Precondition& p, std::ostream* os) { *os << p.name; }

class PamPreconditionTest : public PamStack, public ::testing::WithParamInterface<Precondition> {};

TEST_P(PamPreconditionTest, FallsThroughWithoutAsking) {
  hook(false);
  PamFakeEngine engine({errAuthorizationSuccess});
  ASSERT_TRUE(engine.ready());
  SudoOptions options;
  GetParam().spoil(*this, options);

  Sudo run = sudo(options);

  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.results, std::vector<int>{kRestOfStack});
  EXPECT_EQ(run.logs, std::vector<std::string>{});
  EXPECT_TRUE(asked(engine).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PamPreconditionTest,
    ::testing::Values(
        Precondition{"NoUser", [](auto&, auto& o) { o.user.reset(); }},
        Precondition{"EmptyUser", [](auto&, auto& o) { o.user = ""; }},
        Precondition{"UnknownUser", [](auto&, auto& o) { o.user = "mallory"; }},
        Precondition{"NoAuditSession",
                     [](auto& t, auto&) { ASSERT_TRUE(fs::remove(t.sessionFile())); }},
        Precondition{"SessionWithoutGraphicAccess",
                     [](auto& t, auto&) { t.session("auid=501\nflags=0x602f\n"); }},
        Precondition{"SessionOfAnotherUser",
                     [](auto& t, auto&) { t.session("auid=502\nflags=0x10\n"); }},
        Precondition{"SessionFileTheUserCouldHaveWritten",
                     [](auto& t, auto&) { ASSERT_EQ(chown(t.sessionFile().c_str(), 501, 20), 0); }},
        Precondition{"SessionFileOthersCanWrite",
                     [](auto& t, auto&) { ASSERT_EQ(chmod(t.sessionFile().c_str(), 0666), 0); }},
        Precondition{"RealUidOfAnotherUser", [](auto&, auto& o) { o.ruid = 502; }},
        Precondition{"RealUidRoot", [](auto&, auto& o) { o.ruid.reset(); }},
        // The person at the console would approve as themselves: never for another user's sudo.
        Precondition{"AnotherUserAtTheConsole", [](auto& t, auto&) { t.console("bob 502"); }},
        Precondition{"NoOneAtTheConsole", [](auto& t, auto&) { t.console("loginwindow 0"); }},
        Precondition{"SwitchedUserInAnotherUsersSession",
                     [](auto& t, auto& o) {
                       // bob runs sudo as himself from a terminal of alice's session.
                       o.user = "bob";
                       o.ruid = 502;
                       t.console("bob 502");
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- one transaction, several attempts ------------------------------------------------------

TEST_F(PamStack, EveryAttemptAsksAgain) {
  hook(false);
  PamFakeEngine engine({errAuthorizationSuccess});
  ASSERT_TRUE(engine.ready());

  Sudo run = sudo({.calls = 2});

  EXPECT_EQ(run.results, (std::vector<int>{PAM_SUCCESS, PAM_SUCCESS}));
  EXPECT_EQ(asked(engine), (std::vector<std::vector<std::string>>{kOneRequest, kOneRequest}));
  // The module started nothing that would outlive it once PAM unloads it.
  EXPECT_EQ(run.threads, 1);
}

// A refusal is asked once and stays refused for the rest of the transaction: later attempts ask
// nothing, however the engine would answer them, and without the fallback stop at the gate.
class PamDeclinedTest : public PamStack, public ::testing::WithParamInterface<bool> {};

TEST_P(PamDeclinedTest, DeclinedMarkerLastsForTheTransaction) {
  const bool fallback = GetParam();
  hook(fallback);
  PamFakeEngine engine({errAuthorizationDenied, errAuthorizationSuccess, errAuthorizationSuccess});
  ASSERT_TRUE(engine.ready());

  Sudo run = sudo({.calls = 3});

  const int later = fallback ? kRestOfStack : PAM_AUTH_ERR;
  EXPECT_EQ(run.results, (std::vector<int>{later, later, later}));
  EXPECT_EQ(asked(engine), std::vector<std::vector<std::string>>{kOneRequest});
  std::vector<std::string> logs{notGiven(errAuthorizationDenied)};
  if (!fallback) logs.insert(logs.end(), 3, kGateRefused);
  EXPECT_EQ(run.logs, logs);
}

INSTANTIATE_TEST_SUITE_P(Fallback, PamDeclinedTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "WithFallback" : "WithoutFallback");
});

// The stand-in tries as `sudo` does: it names the invoking user to PAM, tries again after a
// failure `sudo` takes for a wrong password, and stops at any other.
TEST_F(PamStack, SudoStandInTriesAsSudoDoes) {
  const std::string ruserIsAlice =
      "auth       requisite      pam_succeed_if.so quiet ruser = alice\n";
  root.writeFile("/etc/pam.d/sudo",
                 ruserIsAlice + "auth       required       pam_debug.so auth=perm_denied\n");
  Sudo wrong = sudo({.tries = 3});
  EXPECT_EQ(wrong.results, (std::vector<int>{PAM_PERM_DENIED, PAM_PERM_DENIED, PAM_PERM_DENIED}));
  EXPECT_EQ(wrong.exit, 1);

  root.writeFile("/etc/pam.d/sudo",
                 ruserIsAlice + "auth       required       pam_debug.so auth=cred_insufficient\n");
  Sudo other = sudo({.tries = 3});
  EXPECT_EQ(other.results, std::vector<int>{PAM_CRED_INSUFFICIENT});
  EXPECT_EQ(other.exit, 1);
}

TEST_F(PamStack, NewTransactionStartsWithoutTheMarker) {
  hook(false);
  PamFakeEngine engine({errAuthorizationCanceled, errAuthorizationInternal});
  ASSERT_TRUE(engine.ready());

  EXPECT_EQ(sudo().results, std::vector<int>{PAM_AUTH_ERR});
  EXPECT_EQ(sudo().results, std::vector<int>{kRestOfStack});
}

// --- whom the module trusts ------------------------------------------------------------------

TEST_F(PamStack, EngineThatIsNotRootIsNeverAsked) {
  hook(false);
  PamFakeEngine engine({errAuthorizationSuccess}, uid_t{65534});
  ASSERT_TRUE(engine.ready());

  Sudo run = sudo();

  EXPECT_EQ(run.results, std::vector<int>{kRestOfStack});
  EXPECT_EQ(run.logs, std::vector<std::string>{notGiven(errAuthorizationInternal)});
  for (const auto& frames : asked(engine)) EXPECT_TRUE(frames.empty());
}

// A set-uid `sudo` takes nothing from its user's environment: the system root that this test
// points at (where everything would approve) is not where the module looks.
TEST_F(PamStack, SetUidSudoIgnoresTheUsersEnvironment) {
  hook(false);
  testing_support::addUser(directory, "pat", 65534, 65534, "pat pw", false);
  console("pat 65534");
  session("auid=65534\nflags=0x10\n");
  PamFakeEngine engine({errAuthorizationSuccess});
  ASSERT_TRUE(engine.ready());
  std::string setUidSudo = root.path("/usr/bin/sudo");
  fs::create_directories(root.path("/usr/bin"));
  fs::copy_file(PAM_SUDO_DRIVER_PATH, setUidSudo);
  ASSERT_EQ(chmod(setUidSudo.c_str(), 04755), 0);

  // Started by pat through its set-uid bit: the module must not take the root from pat.
  Sudo setUid = sudo({.user = "pat", .ruid = std::nullopt},
                     {PAM_SUDO_DRIVER_PATH, "--exec-as", "65534", setUidSudo});
  EXPECT_EQ(setUid.exit, 0);
  EXPECT_EQ(setUid.results, std::vector<int>{kRestOfStack});
  EXPECT_TRUE(asked(engine).empty());

  // The same user and files without the set-uid start: here the module is meant to read them.
  Sudo plain = sudo({.user = "pat", .ruid = 65534});
  EXPECT_EQ(plain.results, std::vector<int>{PAM_SUCCESS});
  EXPECT_EQ(asked(engine), std::vector<std::vector<std::string>>{kOneRequest});
}

}  // namespace
