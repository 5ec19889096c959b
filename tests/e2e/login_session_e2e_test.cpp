// People's sessions with the real login window, authd and agent host: a sign-in at the stock
// login starts the person's session (its audit record accepted by the PAM module, its desktop
// marker, its agents running as the person), the daemon's session check and `ps` see it for as
// long as it lives, the login-window agents run only while the stock login shows, and `pkill`
// makes the login window ask again under the rule as it now is. The agents are the test agent
// program; waits are bounded waits for another process's event.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "daemon/core/local_accounts.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/files.h"
#include "platform/directory/directory_node.h"
#include "platform/system/session_state.h"
#include "platform/system/system_info.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::waitUntil;

constexpr const char* kModule = "/usr/local/lib/pam/pam_ziruvod.so.2";

class LoginSessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the login window and authd run as root";
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (const char* dir :
         {"/usr", "/usr/libexec", "/usr/local", "/usr/local/lib", "/usr/local/lib/pam", "/etc",
          "/etc/ziruvod", "/etc/pam.d", "/etc/ziruvod/session-agents",
          "/etc/ziruvod/loginwindow-agents", "/var", "/var/tmp", "/Users"}) {
      fs::create_directories(root.path(dir));
      ASSERT_EQ(chmod(root.path(dir).c_str(), 0755), 0);
    }
    ASSERT_NO_FATAL_FAILURE(testing_support::makeRecordFolder());
    testing_support::addUser(directory, "alice", 501, 20, "alice pw", true);
    testing_support::addUser(directory, "bob", 502, 20, "bob pw", false);
    testing_support::addUser(directory, "_securityagent", 92, 92, "unused pw", false);
    for (auto [name, uid] : {std::pair{"alice", 501}, std::pair{"bob", 502}}) {
      fs::create_directories(root.path(std::string("/Users/") + name));
      ASSERT_EQ(chown(root.path(std::string("/Users/") + name).c_str(), uid, 20), 0);
    }
    testing_support::installPlugin("TestPlugin", TEST_PLUGIN_PATH);
    root.writeFile("/etc/ziruvod/test-plugin", "username=bob\npassword=bob pw\n");

    install(TEST_AGENT_PATH, "/usr/libexec/test-agent", 0755);
    install(PAM_MODULE_PATH, kModule, 0444);
    root.writeFile("/etc/pam.d/sudo", "auth sufficient " + root.path(kModule) +
                                          "\nauth required pam_debug.so auth=cred_insufficient\n");
    testing_support::writeRule(rights, "com.ziruvod.identity.sudo",
                               "<key>class</key><string>allow</string>");
    // In every session: a probe reporting how it runs, and alice's `sudo` (her real uid).
    root.writeFile("/etc/ziruvod/session-agents/probe",
                   "program=/usr/libexec/test-agent\nargument=report\n");
    root.writeFile("/etc/ziruvod/session-agents/sudo",
                   "program=/usr/libexec/test-agent\nargument=sudo-report\nargument=--then\n"
                   "argument=" PAM_SUDO_DRIVER_PATH "\nargument=--confdir\nargument=" +
                       root.path("/etc/pam.d") +
                       "\nargument=--user\nargument=alice\nargument=authenticate\n");
    // Arguments are passed as they stand: the report goes under the test's root.
    root.writeFile(
        "/etc/ziruvod/loginwindow-agents/overlay",
        "program=/usr/libexec/test-agent\nargument=" + root.path("/var/tmp/overlay-report") + "\n");
  }

  void TearDown() override {
    if (loginwindow) {
      loginwindow->signal(SIGTERM);
      EXPECT_EQ(loginwindow->wait(60s), 0);
    }
    if (authd) {
      EXPECT_EQ(authd->stop(), 0);
    }
  }

  void install(const std::string& from, const std::string& to, mode_t mode) {
    fs::copy_file(from, root.path(to), fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(root.path(to).c_str(), mode), 0);
  }

  // The lines "key=value" of a report once it is there (none after the wait).
  std::multimap<std::string, std::string> report(const std::string& path) {
    std::multimap<std::string, std::string> lines;
    if (!waitUntil([&] { return fs::exists(root.path(path)); }, 60s)) return lines;
    // The person's own folder: a link or a FIFO put there is read as no report.
    std::istringstream in(platform::readFile(root.path(path)).value_or(""));
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      lines.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return lines;
  }
  static std::string value(const std::multimap<std::string, std::string>& lines,
                           const std::string& key) {
    auto it = lines.find(key);
    return it == lines.end() ? "<none>" : it->second;
  }
  static bool gone(pid_t pid) {
    return waitUntil([&] { return kill(pid, 0) != 0; }, 60s);
  }
  // What pam_authenticate gave in the `sudo` a report ran.
  static std::string authenticated(const std::multimap<std::string, std::string>& lines) {
    for (auto [it, end] = lines.equal_range("then"); it != end; ++it) {
      if (it->second.rfind("authenticate=", 0) == 0) return it->second.substr(13);
    }
    return "<none>";
  }
  bool consoleIs(const std::string& name) const {
    auto user = platform::system::LocalSystemInfo().consoleUser();
    return user && user->name == name;
  }
  std::string ps() {
    ChildProcess ps({PS_PATH, "-axo", "uid=,comm="});
    std::string out;
    while (auto line = ps.readLine()) out += *line + "\n";
    EXPECT_EQ(ps.wait(), 0);
    return out;
  }
  bool psShowsSessionOf(uint32_t uid) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "%5u ", uid);
    return ps().find(std::string(expected) +
                     "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n") !=
           std::string::npos;
  }
  void switchToLoginWindow() { testing_support::switchToLoginWindow(LOGIN_FRAMEWORK_PATH); }

  testing_support::TempRoot root;
  platform::directory::LocalDirectoryNode directory;
  platform::authorization::RightsDatabase rights;
  std::unique_ptr<testing_support::AuthdProcess> authd;
  std::unique_ptr<ChildProcess> loginwindow;
};

TEST_F(LoginSessionE2E, SignInStartsTheSessionAndPkillAsksAgainUnderTheNewRule) {
  // The stock login is answered once, for alice; later it waits for a person.
  authd = std::make_unique<testing_support::AuthdProcess>(
      AUTHD_PATH, R"({"answers": [{"action": "ok", "user": "alice", "password": "alice pw"}]})");
  ASSERT_TRUE(authd->ready());
  loginwindow = std::make_unique<ChildProcess>(std::vector<std::string>{LOGINWINDOW_PATH});
  ASSERT_TRUE(waitUntil([&] { return consoleIs("alice"); }, 60s));
  EXPECT_TRUE(platform::system::windowServerSessionPresent());

  // alice's session: her agents run as her, in a graphical audit session of hers.
  auto probe = report("/Users/alice/report");
  EXPECT_EQ(value(probe, "uid"), "501");
  EXPECT_EQ(value(probe, "groups"), "20,80");
  EXPECT_EQ(value(probe, "audit"), "501 16");
  EXPECT_EQ(value(probe, "fds"), "0,1,2");
  std::string sid = value(probe, "sid");
  EXPECT_EQ(root.readFile("/var/run/ziruvod-audit/" + sid), "auid=501\nflags=0x10\n");
  EXPECT_TRUE(waitUntil([] { return platform::system::desktopLoaded(501); }, 60s));
  // Her `sudo` passes the PAM module's checks and reaches the engine, which grants the right.
  auto sudo = report("/Users/alice/sudo-report");
  EXPECT_EQ(authenticated(sudo), "0");
  EXPECT_EQ(value(sudo, "sid"), sid);

  EXPECT_TRUE(psShowsSessionOf(501));
  EXPECT_TRUE(zuzudaz::LocalAccounts::hasUserSessions());

  // Back at the login window the stock login shows again: the login-window agents run, as root.
  fs::remove(root.path("/var/tmp/overlay-report"));  // from the first sign-in's login window
  switchToLoginWindow();
  auto overlay = report("/var/tmp/overlay-report");
  EXPECT_EQ(value(overlay, "uid"), "0");
  EXPECT_EQ(value(overlay, "audit"), "error " + std::to_string(ENOSYS));
  pid_t overlayPid = std::stoi(value(overlay, "pid"));

  // The rule changes to a plug-in's; pkill makes the login window ask again under it at once.
  testing_support::writeRule(
      rights, "system.login.console",
      testing_support::mechanismsRule({"TestPlugin:allow", "builtin:authenticate,privileged"}, 3));
  ChildProcess pkill({PKILL_PATH, "-U", "0", "-x", "loginwindow"});
  EXPECT_EQ(pkill.wait(), 0);
  EXPECT_TRUE(waitUntil([&] { return consoleIs("bob"); }, 60s));
  EXPECT_TRUE(gone(overlayPid)) << "the stock login no longer shows";

  // bob's session runs beside alice's; alice's `sudo` from his session is not hers to approve.
  auto bobSudo = report("/Users/bob/sudo-report");
  EXPECT_EQ(value(bobSudo, "uid"), "502");
  EXPECT_EQ(authenticated(bobSudo), "8") << "PAM_CRED_INSUFFICIENT from the next line";
  EXPECT_EQ(value(bobSudo, "then-status"), "0");

  // alice's processes end: so does her session, with its files.
  ASSERT_EQ(kill(std::stoi(value(probe, "pid")), SIGTERM), 0);
  ASSERT_EQ(kill(std::stoi(value(sudo, "pid")), SIGTERM), 0);
  EXPECT_TRUE(waitUntil([&] { return !psShowsSessionOf(501); }, 60s));
  EXPECT_FALSE(fs::exists(root.path("/var/run/ziruvod-audit/" + sid)));
  EXPECT_FALSE(platform::system::desktopLoaded(501));
  EXPECT_TRUE(zuzudaz::LocalAccounts::hasUserSessions()) << "bob's session still runs";

  auto bobProbe = report("/Users/bob/report");
  ASSERT_EQ(kill(std::stoi(value(bobProbe, "pid")), SIGTERM), 0);
  ASSERT_EQ(kill(std::stoi(value(bobSudo, "pid")), SIGTERM), 0);
  EXPECT_TRUE(waitUntil([] { return !zuzudaz::LocalAccounts::hasUserSessions(); }, 60s));
}

TEST_F(LoginSessionE2E, APersonsAgentsHoldNoDescriptorOfTheLoginWindows) {
  // The login window writes its log lines to its standard error: a file only root may write.
  fs::create_directories(root.path("/var/log/system"));
  ASSERT_EQ(chmod(root.path("/var/log/system").c_str(), 0700), 0);
  const std::string log = root.path("/var/log/system/loginwindow.log");
  authd = std::make_unique<testing_support::AuthdProcess>(
      AUTHD_PATH, R"({"answers": [{"action": "ok", "user": "alice", "password": "alice pw"}]})");
  ASSERT_TRUE(authd->ready());
  loginwindow = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", LOGINWINDOW_PATH, log},
      std::vector<std::string>{"ZIRUVOD_LOG_STDERR=1"});
  auto probe = report("/Users/alice/report");
  ASSERT_EQ(value(probe, "uid"), "501");
  const pid_t agent = std::stoi(value(probe, "pid"));
  // Seen from outside: what each descriptor of a process is open on.
  auto held = [](pid_t pid) {
    std::map<int, std::string> targets;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code error;
      targets[std::stoi(entry.path().filename().string())] =
          fs::read_symlink(entry, error).string();
    }
    return targets;
  };
  // The session program that leads the session and started the agent is root's: it keeps the log.
  EXPECT_EQ(held(std::stoi(value(probe, "sid")))[2], log);

  EXPECT_EQ(held(agent),
            (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}));
}

TEST_F(LoginSessionE2E, EndingTheLoginWindowEndsItsAgentsAndSessions) {
  root.writeFile("/etc/ziruvod/test-plugin", "username=alice\npassword=alice pw\n");
  testing_support::writeRule(
      rights, "system.login.console",
      testing_support::mechanismsRule({"TestPlugin:allow", "builtin:authenticate,privileged"}, 3));
  authd = std::make_unique<testing_support::AuthdProcess>(AUTHD_PATH);
  ASSERT_TRUE(authd->ready());
  loginwindow = std::make_unique<ChildProcess>(std::vector<std::string>{LOGINWINDOW_PATH});
  auto probe = report("/Users/alice/report");
  ASSERT_EQ(value(probe, "uid"), "501");
  EXPECT_FALSE(fs::exists(root.path("/var/tmp/overlay-report")))
      << "no login-window agent runs while the plug-in's sign-in shows";

  loginwindow->signal(SIGTERM);
  EXPECT_EQ(loginwindow->wait(60s), 0);
  loginwindow.reset();
  EXPECT_TRUE(gone(std::stoi(value(probe, "pid"))));
  EXPECT_FALSE(fs::exists(root.path("/var/run/ziruvod-audit/" + value(probe, "sid"))));
  EXPECT_FALSE(platform::system::desktopLoaded(501));
  EXPECT_FALSE(platform::system::windowServerSessionPresent());
}

}  // namespace
