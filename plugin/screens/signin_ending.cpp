/*
 * Polls once a second for the desktop, then closes the sign-in window and ends the host.
 */
#include "plugin/screens/signin_ending.h"

#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

SignInEnding::SignInEnding(RorezovSignInEx& window, platform::ui::MainThread& main,
                           LoginSystem& login)
    : window_(window), main_(main), login_(login) {}

void SignInEnding::waitForDesktop() {
  // A second call replaces the running timer instead of adding another.
  stopTimer(main_, authEndTimer);
  authEndTimer = main_.repeat(seconds(1.0), [this] { closeWindow(); });
}

void SignInEnding::closeWindow() {
  // Until the desktop is up each tick ends here.
  if (!login_.desktopLoaded()) return;
  window_.close();
  login_.endHost();
}

void SignInEnding::stop() { stopTimer(main_, authEndTimer); }

}  // namespace varovuruz
