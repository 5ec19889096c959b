// The sign-in window end to end under a temporary root: the login window asks for
// "system.login.console", authd starts the agent host as the agent account, the installed module
// shows the sign-in window (offscreen), and the UI script root armed acts in it and saves what a
// person sees. The QR road approved at the identity-service stand-in, the password form, and the
// hand-over to the stock login and back. The password is checked by root's password check: the
// agent account cannot read the password file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon_e2e_fixture.h"
#include "platform/system/system_info.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/qr_decode/qr_decode.h"
#include "testing/ui_script/ui_script.h"

namespace {

using namespace daemon_e2e;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::UiScript;
using testing_support::waitUntil;

constexpr uint32_t kAgentUid = 92;
constexpr char kOverlayService[] = "com.ziruvod.identity.overlay";

class SignInWindowE2E : public DaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{AGENT_HOST_PATH, "com.apple.SecurityAgent", "", "apple"},
            {XPC_PEER_PATH, "com.ziruvod.duzevizuvu", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    macAccount("alice", 501, "alice pw");
    macAccount("_securityagent", kAgentUid, "unused");
    fs::create_directories(root.path("/Users/alice"));
    ASSERT_EQ(chown(root.path("/Users/alice").c_str(), 501, 20), 0);
    prepareLoginWindow(root, TEST_AGENT_PATH);
    if (HasFatalFailure()) return;
    installVarovuruz(root, CMAKE_COMMAND_PATH, BUILD_DIR);
    if (HasFatalFailure()) return;
    // alice is linked through the agent service first; enrolment in the window is not tested here.
    serviceUser("alice");
    linkByQR("alice", "alice pw");
    if (HasFatalFailure()) return;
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
    authd.reset();
    DaemonE2E::TearDown();
  }

  // A directory the agent host can save into, and the copy of its screenshots in the build tree.
  std::string shots(const std::string& name) {
    return testing_support::agentDirectory("/var/tmp/ui/" + name, kAgentUid);
  }
  // Keeps a screenshot of the host's among the build's, and gives the kept copy.
  std::string keep(const std::string& shot, const std::string& as) {
    return testing_support::keepScreenshot(shot, std::string(SCREENSHOT_DIR) + "/" + as);
  }

  void start(const UiScript& script, const std::string& answers = "") {
    authd = std::make_unique<testing_support::AuthdProcess>(AUTHD_PATH, answers, script.write());
    ASSERT_TRUE(authd->ready());
    loginwindow = std::make_unique<ChildProcess>(std::vector<std::string>{LOGINWINDOW_PATH});
  }

  std::string consoleFile() const {
    return fs::exists(root.path("/var/run/ziruvod-console-user"))
               ? root.readFile("/var/run/ziruvod-console-user")
               : "";
  }
  bool aliceAtTheConsole() const { return consoleFile() == "alice 501\n"; }

  // The login framework's call that gives the console back to the login window.
  void switchToLoginWindow() { testing_support::switchToLoginWindow(LOGIN_FRAMEWORK_PATH); }

  std::unique_ptr<testing_support::AuthdProcess> authd;
  std::unique_ptr<ChildProcess> loginwindow;
};

TEST_F(SignInWindowE2E, TheQRCodeOfTheSavedPaneIsApprovedAndAliceSignsIn) {
  std::string online = shots("online");
  UiScript script;
  script.wait("tabOnline").save(online).dump(online + "/objects.txt");
  start(script);

  ASSERT_TRUE(waitUntil([&] { return fs::exists(online + "/objects.txt"); }, 120s));
  std::string shot = online + "/RorezovSignInEx.png";
  struct stat st {};
  ASSERT_EQ(stat(shot.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAgentUid) << "the host runs as the agent account";
  QImage pane(QString::fromStdString(keep(shot, "signin-online.png")));
  auto tokens = standin->issuedTokens();
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(testing_support::decodeQr(pane),
            (std::vector<std::string>{"rorezov://passwordless/" + tokens.back() +
                                      "?t=" + standin->options().tenantId +
                                      "&url=" + standin->accountURL() + "/api"}));
  auto objects = testing_support::readUiDump(online + "/objects.txt");
  auto qrHelp = testing_support::findUiObject(objects, "qrHelp");
  ASSERT_TRUE(qrHelp);
  EXPECT_TRUE(qrHelp->visible);

  // The phone approves; the window checks the password through root's check and signs alice in.
  standin->approveSignin(tokens.back(), "alice");
  EXPECT_TRUE(waitUntil([&] { return aliceAtTheConsole(); }, 120s)) << consoleFile();
}

TEST_F(SignInWindowE2E, ThePasswordFormRefusesAWrongPasswordAndSignsInWithTheRightOne) {
  configure({"password-login=true", "password-screen=ziruvod"});
  std::string form = shots("form");
  UiScript script;
  script.wait("DefaultLoginBtn")
      .click("DefaultLoginBtn")
      .wait("username")
      .set("username", "alice")
      .set("password", "not alice's")
      .click("signInBtn")
      .wait("infoMsg")
      .save(form)
      .dump(form + "/wrong.txt")
      .set("password", "alice pw")
      .click("signInBtn");
  start(script);

  ASSERT_TRUE(waitUntil([&] { return fs::exists(form + "/wrong.txt"); }, 120s));
  keep(form + "/RorezovSignInEx.png", "signin-password-wrong.png");
  auto objects = testing_support::readUiDump(form + "/wrong.txt");
  auto info = testing_support::findUiObject(objects, "infoMsg");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text, "Invalid credentials, please try again.");
  EXPECT_TRUE(waitUntil([&] { return aliceAtTheConsole(); }, 120s)) << consoleFile();
}

// The agent hosts alive now under the system root `rootEntry` ("ZIRUVOD_ROOT=<path>"): processes
// running the agent host program with that root.
std::vector<pid_t> agentHosts(const std::string& rootEntry) {
  std::vector<pid_t> hosts;
  const fs::path program = fs::canonical(AGENT_HOST_PATH);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) != program) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable == rootEntry) hosts.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return hosts;
}

// After alice's sign-in the host deactivates the mechanism and authd tells it to end, yet the
// window stays with its ring until her desktop is up, then closes and ends its host.
TEST_F(SignInWindowE2E, TheRingStaysUntilTheDesktopIsUpAndThenTheWindowEndsItsHost) {
  configure({"password-login=true", "password-screen=ziruvod"});
  std::string success = shots("success");
  UiScript script;
  script.wait("DefaultLoginBtn")
      .click("DefaultLoginBtn")
      .wait("username")
      .set("username", "alice")
      .set("password", "alice pw")
      .click("signInBtn")
      .wait("circularProgressbarView")
      .save(success)
      .dump(success + "/objects.txt");
  start(script);

  ASSERT_TRUE(waitUntil([&] { return fs::exists(success + "/objects.txt"); }, 75s));
  auto objects = testing_support::readUiDump(success + "/objects.txt");
  auto ring = testing_support::findUiObject(objects, "circularProgressbarView");
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->visible);
  for (const char* pane : {"tabOtherUser", "tabOnline", "tabOffline"}) {
    auto shown = testing_support::findUiObject(objects, pane);
    ASSERT_TRUE(shown) << pane;
    EXPECT_FALSE(shown->visible) << pane;
  }
  QImage shot(QString::fromStdString(keep(success + "/RorezovSignInEx.png", "signin-success.png")));
  ASSERT_FALSE(shot.isNull());
  int white = 0;
  for (int y = shot.height() / 2 - 40; y < shot.height() / 2 + 40; ++y)
    for (int x = shot.width() / 2 - 40; x < shot.width() / 2 + 40; ++x)
      white += QColor(shot.pixel(x, y)).lightness() > 200;
  EXPECT_GT(white, 20) << "the ring";

  // alice's session puts up her desktop marker; within about a second the window closes and the
  // host ends (on its own: it would linger far longer for a window that never closed).
  const std::string marker = root.path("/var/run/ziruvod-desktop/501");
  ASSERT_TRUE(waitUntil([&] { return fs::exists(marker); }, 120s)) << consoleFile();
  const auto markerSeen = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil([&] { return aliceAtTheConsole(); }, 60s)) << consoleFile();
  const std::string rootEntry = std::string("ZIRUVOD_ROOT=") + getenv("ZIRUVOD_ROOT");
  ASSERT_TRUE(waitUntil([&] { return agentHosts(rootEntry).empty(); }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - markerSeen, 10s);
}

TEST_F(SignInWindowE2E, TheHandOverGoesToTheStockLoginAndTheRestoreBringsTheSignInBack) {
  configure({"password-login=true", "password-screen=macos"});
  std::string handover = shots("handover");
  std::string back = shots("back");
  UiScript script;
  // The Ziruvod window hands the login window over to the stock login.
  script.wait("DefaultLoginBtn")
      .save(handover)
      .click("DefaultLoginBtn")
      // The stock login: the responder answers it.
      .nextHost()
      // The login window once more, after alice's session gave the console back: nobody answers.
      .nextHost()
      // The restore brought the Ziruvod sign-in back.
      .nextHost()
      .wait("tabOnline")
      .save(back)
      .dump(back + "/objects.txt");
  start(script, R"({"answers": [{"action": "ok", "user": "alice", "password": "alice pw"}]})");

  // The mechanism ended with user-cancelled and the stock login signed alice in.
  ASSERT_TRUE(waitUntil([&] { return aliceAtTheConsole(); }, 120s)) << consoleFile();
  keep(handover + "/RorezovSignInEx.png", "signin-before-handover.png");
  // Once someone is signed in, the daemon puts the Ziruvod sign-in back on its own (within its
  // three-second restore); waiting for it keeps what the switch below shows the same every run.
  EXPECT_TRUE(waitUntil(
      [&] {
        return peerRequest(kOverlayService, {{"cmd", "state"}}) ==
               Dict{{"ok", "true"}, {"ziruvod", "true"}, {"active", "true"}};
      },
      60s));

  // The console goes back to the login window, then the overlay's restore starts its request
  // again under the Ziruvod sign-in.
  switchToLoginWindow();
  ASSERT_TRUE(waitUntil([&] { return consoleFile() == "loginwindow 0\n"; }, 60s)) << consoleFile();
  auto restored = peerRequest(kOverlayService, {{"cmd", "restoreLogin"}});
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["ok"], "true");
  ASSERT_TRUE(waitUntil([&] { return fs::exists(back + "/objects.txt"); }, 120s));
  keep(back + "/RorezovSignInEx.png", "signin-restored.png");
  auto objects = testing_support::readUiDump(back + "/objects.txt");
  auto online = testing_support::findUiObject(objects, "tabOnline");
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->visible);
}

}  // namespace
