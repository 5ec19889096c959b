// The login-window overlay against the real daemon: after the login window is handed to the stock
// sign-in its button appears on the next refresh, a click puts the Ziruvod sign-in back, and the
// button goes when the daemon does. The overlay runs as the driver program (its window and daemon
// client, the refresh on a manual clock), listed as the overlay in the code-identity table.
//
// Whether the click also switches the console to the login window depends on people having
// graphical sessions, which the daemon finds out with `ps`; until that exists here the daemon
// answers "switch" "false", and these tests check the daemon's side of the click.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/authd_support/authd_test_support.h"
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

}  // namespace
