// The daemon and the real login window together: a person signed in at the stock login has a
// session the daemon's check sees, and the overlay's "restoreLogin" puts the Ziruvod sign-in back,
// restarts the login window's request (which then runs the plug-in's mechanism) and says whether
// to switch. The plug-in is the test stand-in that signs in as scripted; the overlay is the peer
// program; waits are bounded waits for another process's event.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "daemon_e2e_fixture.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/files.h"
#include "platform/system/system_info.h"
#include "testing/authd_support/authd_test_support.h"

namespace {

using namespace daemon_e2e;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::waitUntil;

constexpr char kOverlayService[] = "com.ziruvod.identity.overlay";

std::optional<Dict> overlay(const std::string& cmd) {
  return peerRequest(kOverlayService, {{"cmd", cmd}});
}

class LoginWindowDaemonE2E : public DaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{XPC_PEER_PATH, "com.ziruvod.duzevizuvu", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    macAccount("alice", 501, "alice-mac");
    macAccount("_securityagent", 92, "unused");
    fs::create_directories(root.path("/Users/alice"));
    ASSERT_EQ(chown(root.path("/Users/alice").c_str(), 501, 20), 0);
    prepareLoginWindow(root, TEST_AGENT_PATH);
    if (HasFatalFailure()) return;
    root.writeFile(
        "/etc/ziruvod/loginwindow-agents/overlay",
        "program=/usr/libexec/test-agent\nargument=" + root.path("/var/tmp/overlay-report") + "\n");
    testing_support::installPlugin("Varovuruz", PAM_TEST_PLUGIN_PATH);
    root.writeFile("/etc/ziruvod/pam-test-plugin", "username=alice\npassword=alice-mac\n");

    // The login window is handed to the stock sign-in.
    configure({"password-screen=macos"});
    if (HasFatalFailure()) return;
    ASSERT_EQ(agent({{"cmd", "stockLogin"}, {"mode", "login"}}), (Dict{{"ok", "true"}}));
    ASSERT_EQ(overlay("state"), (Dict{{"ok", "true"}, {"ziruvod", "true"}, {"active", "false"}}));
    ASSERT_EQ(platform::authorization::RightsDatabase().read("system.login.console", stockRule),
              platform::authorization::DbStatus::Ok);
  }

  void TearDown() override {
    if (loginwindow) {
      loginwindow->signal(SIGTERM);
      EXPECT_EQ(loginwindow->wait(60s), 0);
      loginwindow.reset();
    }
    if (authd) {
      EXPECT_EQ(authd->stop(), 0);
    }
    DaemonE2E::TearDown();
  }

  std::map<std::string, std::string> report(const std::string& path) {
    std::map<std::string, std::string> lines;
    if (!waitUntil([&] { return fs::exists(path); }, 60s)) return lines;
    // The person's own folder: a link or a FIFO put there is read as no report.
    std::istringstream in(platform::readFile(path).value_or(""));
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (line.compare(0, eq, "env") != 0) lines[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return lines;
  }
  std::vector<std::string> pluginInvocations() const {
    std::vector<std::string> lines;
    std::ifstream in(root.path("/var/log/pam-test-plugin.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void switchToLoginWindow() { testing_support::switchToLoginWindow(LOGIN_FRAMEWORK_PATH); }
  static bool consoleIsAlice() {
    auto user = platform::system::LocalSystemInfo().consoleUser();
    return user && user->name == "alice";
  }

  std::unique_ptr<testing_support::AuthdProcess> authd;
  std::unique_ptr<ChildProcess> loginwindow;
  // The login right as the hand-over to the stock login leaves it.
  platform::authorization::Plist stockRule;
};

TEST_F(LoginWindowDaemonE2E, RestoreLoginRestartsTheLoginWindowUnderTheZiruvodSignIn) {
  // alice signs in at the stock login (answered once); her session starts.
  authd = std::make_unique<testing_support::AuthdProcess>(
      AUTHD_PATH, R"({"answers": [{"action": "ok", "user": "alice", "password": "alice-mac"}]})");
  ASSERT_TRUE(authd->ready());
  loginwindow = std::make_unique<ChildProcess>(std::vector<std::string>{LOGINWINDOW_PATH});
  ASSERT_TRUE(waitUntil(consoleIsAlice, 60s));
  auto probe = report(root.path("/Users/alice/report"));
  ASSERT_EQ(probe["uid"], "501");
  // Once someone is signed in, the daemon puts the Ziruvod sign-in back on its own.
  EXPECT_TRUE(waitUntil(
      [&] {
        return overlay("state") == Dict{{"ok", "true"}, {"ziruvod", "true"}, {"active", "true"}};
      },
      60s));
  // The login window is handed to the stock login again while alice keeps the console (as the
  // sign-in's hand-over does, without the daemon's restore that follows a hand-over), so that it
  // shows the stock login, with its agents, when she switches to it.
  platform::authorization::RightsDatabase rights;
  ASSERT_EQ(rights.write("system.login.console", stockRule.get()),
            platform::authorization::DbStatus::Ok);
  fs::remove(root.path("/var/tmp/overlay-report"));
  switchToLoginWindow();
  auto overlayAgent = report(root.path("/var/tmp/overlay-report"));
  ASSERT_EQ(overlayAgent["uid"], "0");
  EXPECT_TRUE(pluginInvocations().empty());

  // The overlay's button: the Ziruvod sign-in is back and alice's session is there to switch to.
  EXPECT_EQ(overlay("restoreLogin"), (Dict{{"ok", "true"}, {"switch", "true"}}));
  EXPECT_EQ(overlay("state"), (Dict{{"ok", "true"}, {"ziruvod", "true"}, {"active", "true"}}));
  // The login window dropped the stock request and asked again: the plug-in's mechanism ran.
  ASSERT_TRUE(waitUntil([&] { return !pluginInvocations().empty(); }, 60s));
  EXPECT_EQ(pluginInvocations()[0].rfind(
                std::string("invoke right=system.login.console client=") + LOGINWINDOW_PATH, 0),
            0u)
      << pluginInvocations()[0];
  EXPECT_TRUE(waitUntil([&] { return kill(std::stoi(overlayAgent["pid"]), 0) != 0; }, 60s))
      << "the login-window agents end with the stock login";
  EXPECT_TRUE(waitUntil(consoleIsAlice, 60s)) << "alice is back in her own session";

  // Her session ends with her last process: nothing to switch to any more.
  ASSERT_EQ(kill(std::stoi(probe["pid"]), SIGTERM), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        return overlay("restoreLogin") == Dict{{"ok", "true"}, {"switch", "false"}};
      },
      60s));
}

}  // namespace
