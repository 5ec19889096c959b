// The login-window overlay against the real daemon: after the login window is handed to the stock
// sign-in its button appears on the next refresh, a click puts the Ziruvod sign-in back, and the
// button goes when the daemon does. The overlay runs as the driver program (its window and daemon
// client, the refresh on a manual clock), listed as the overlay in the code-identity table; and
// as itself, started by the login window's agent supervisor on a virtual display, where a window
// manager's close request leaves its button up.
//
// Whether the click also switches the console to the login window depends on people having
// graphical sessions, which the daemon finds out with `ps`; until that exists here the daemon
// answers "switch" "false", and these tests check the daemon's side of the click.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/system/session_state.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/x_display/x_display.h"
#include "tests/e2e/daemon_e2e_fixture.h"
#include "tests/e2e/overlay_driver.h"

namespace {

using namespace daemon_e2e;
using namespace std::chrono_literals;

constexpr char kShownEnabled[] = "shown=1 enabled=1";
constexpr char kHiddenEnabled[] = "shown=0 enabled=1";

class OverlayE2E : public DaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{OVERLAY_DRIVER_PATH, "com.ziruvod.duzevizuvu", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The macOS password may be typed on the stock sign-in screen, so the plug-in may hand over.
    configure({"password-screen=macos"});
  }

  bool consoleRightIsZiruvods() {
    Outcome read = runProgram({SECURITY_PATH, "authorizationdb", "read", "system.login.console"});
    EXPECT_EQ(read.exit, 0) << read.out;
    return read.out.find("Varovuruz:invoke") != std::string::npos;
  }

  // The hand-over the sign-in window makes when a person picks the macOS password.
  void handOverToTheStockLogin() {
    ASSERT_EQ(agent({{"cmd", "stockLogin"}, {"mode", "login"}}), (Dict{{"ok", "true"}}));
    ASSERT_FALSE(consoleRightIsZiruvods());
  }
};

TEST_F(OverlayE2E, TheButtonBringsTheZiruvodSignInBack) {
  OverlayDriver overlay(OVERLAY_DRIVER_PATH);
  // The Ziruvod sign-in is in place: nothing to show.
  EXPECT_EQ(overlay.launched(), kHiddenEnabled);
  ASSERT_NO_FATAL_FAILURE(handOverToTheStockLogin());
  EXPECT_EQ(overlay.command("tick"), kShownEnabled);
  EXPECT_EQ(overlay.command("tick"), kShownEnabled);

  // The click restores the console right, and the refresh that follows hides the button.
  EXPECT_EQ(overlay.command("click"), kHiddenEnabled);
  EXPECT_TRUE(consoleRightIsZiruvods());
  EXPECT_EQ(overlay.command("tick"), kHiddenEnabled);
}

TEST_F(OverlayE2E, TheButtonGoesWhenTheDaemonDoes) {
  OverlayDriver overlay(OVERLAY_DRIVER_PATH);
  EXPECT_EQ(overlay.launched(), kHiddenEnabled);
  ASSERT_NO_FATAL_FAILURE(handOverToTheStockLogin());
  EXPECT_EQ(overlay.command("tick"), kShownEnabled);
  daemon.reset();
  EXPECT_EQ(overlay.command("tick"), kHiddenEnabled);
  // A click on a daemon that is not there changes nothing and leaves the button usable.
  EXPECT_EQ(overlay.command("click"), kHiddenEnabled);
  EXPECT_FALSE(consoleRightIsZiruvods());
}

TEST_F(OverlayE2E, NoButtonWhileTheLoginWindowIsMeantToUseTheStockSignIn) {
  ASSERT_NO_FATAL_FAILURE(configure({"login=macos"}));
  OverlayDriver overlay(OVERLAY_DRIVER_PATH);
  EXPECT_EQ(overlay.launched(), kHiddenEnabled);
  EXPECT_EQ(overlay.command("tick"), kHiddenEnabled);
  // Clicked anyway: the daemon refuses and the console right stays the stock one.
  EXPECT_EQ(overlay.command("click"), kHiddenEnabled);
  EXPECT_FALSE(consoleRightIsZiruvods());
}

// The overlay program itself, as the login window runs it while the stock login shows (its agent
// supervisor, as root), on a virtual display of the test's own, acted on through the display as a
// window manager and a person would.
class OverlayOnTheDisplayE2E : public OverlayE2E {
 protected:
  static constexpr char kInstalled[] = "/Applications/Duzevizuvu.app/Contents/MacOS/duzevizuvu";

  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{root.path(kInstalled), "com.ziruvod.duzevizuvu", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    OverlayE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::access("/usr/bin/Xvfb", X_OK), 0) << "Xvfb is missing: run scripts/setup";
    const std::string program = root.path(kInstalled);
    std::string folder = root.root();
    for (const char* part : {"/Applications", "/Duzevizuvu.app", "/Contents", "/MacOS"}) {
      folder += part;
      fs::create_directories(folder);
      ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    }
    fs::copy_file(DUZEVIZUVU_PATH, program, fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    root.writeFile("/etc/ziruvod/loginwindow-agents/overlay",
                   std::string("program=") + kInstalled + "\n");
    // The window server has a session: this test stands in for the login window there.
    root.writeFile(std::string(platform::system::kWindowServerFile),
                   "pid=" + std::to_string(getpid()) + "\n", 0644);

    cookie = root.path("/display-cookie");
    std::string error;
    ASSERT_TRUE(testing_support::writeDisplayCookie(cookie, &error)) << error;
    display.emplace(cookie);
    ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
    // What the login window hands its agents: the display and its cookie.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"}) {
      if (const char* value = getenv(name)) saved.emplace_back(name, value);
    }
    setenv("DISPLAY", display->name().c_str(), 1);
    setenv("XAUTHORITY", cookie.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }

  void TearDown() override {
    if (agents) {
      agents->signal(SIGTERM);
      EXPECT_EQ(agents->wait(60s), 0);
      agents.reset();
    }
    for (const char* name : {"DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"}) unsetenv(name);
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    display.reset();
    OverlayE2E::TearDown();
  }

  // The running overlay, started by the login window's agent supervisor.
  std::optional<pid_t> overlayProcess() {
    std::optional<pid_t> found;
    testing_support::waitUntil(
        [&] {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            std::error_code linkError;
            if (fs::read_symlink(entry.path() / "exe", linkError) == root.path(kInstalled)) {
              found = static_cast<pid_t>(std::stol(entry.path().filename().string()));
              return true;
            }
          }
          return false;
        },
        60s);
    return found;
  }
  testing_support::Outcome onScreen(const std::vector<std::string>& args) {
    return testing_support::xInput(X_INPUT_PATH, args, display->name(), cookie);
  }
  // Waits for the window of `pid` to show (or, with `shown` false, to be gone).
  bool windowShows(pid_t pid, bool shown = true) {
    return testing_support::waitUntil(
        [&] {
          return (onScreen({"window", std::to_string(pid)}).exit == 0) == shown;
        },
        60s);
  }

  std::string cookie;
  std::optional<testing_support::VirtualDisplay> display;
  std::unique_ptr<testing_support::ChildProcess> agents;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(OverlayOnTheDisplayE2E, ACloseRequestLeavesTheButtonUpAndItsClickWorks) {
  ASSERT_NO_FATAL_FAILURE(handOverToTheStockLogin());
  agents = std::make_unique<testing_support::ChildProcess>(
      std::vector<std::string>{LOGINWINDOW_SESSION_PATH, "loginwindow"});
  const std::optional<pid_t> overlay = overlayProcess();
  ASSERT_TRUE(overlay) << "the login window's supervisor did not start the overlay";
  ASSERT_TRUE(windowShows(*overlay)) << "the button does not show on the display";
  EXPECT_EQ(onScreen({"window", std::to_string(*overlay)}).out, "24 828 220 48\n")
      << "at the bottom-left of the 1440 x 900 screen";

  // A window manager's close: the button stays, in the same process.
  testing_support::Outcome closed = onScreen({"close", std::to_string(*overlay)});
  ASSERT_EQ(closed.exit, 0) << closed.out;
  // The click comes after the close request; only a window that is still there takes it.
  testing_support::Outcome clicked = onScreen({"click", std::to_string(*overlay)});
  ASSERT_EQ(clicked.exit, 0) << clicked.out << "the button is gone after a close request";
  EXPECT_TRUE(testing_support::waitUntil([&] { return consoleRightIsZiruvods(); }, 60s))
      << "the click did not put the Ziruvod sign-in back";
  EXPECT_EQ(overlayProcess(), overlay) << "the overlay program ended";
  // The refresh after the click hides the button: the Ziruvod sign-in is active again.
  EXPECT_TRUE(windowShows(*overlay, false));
}

}  // namespace
