#pragma once

// The end of a sign-in: the success ring stays until the person's desktop is up, then the window
// closes and the host ends.

#include "platform/ui/main_thread.h"
#include "plugin/screens/login_system.h"

namespace varovuruz {

class RorezovSignInEx;

class SignInEnding {
 public:
  SignInEnding(RorezovSignInEx& window, platform::ui::MainThread& main, LoginSystem& login);

  // Checks every second for the desktop.
  void waitForDesktop();
  void closeWindow();
  bool waiting() const { return authEndTimer != 0; }
  void stop();

 private:
  RorezovSignInEx& window_;
  platform::ui::MainThread& main_;
  LoginSystem& login_;
  platform::ui::MainThread::TimerId authEndTimer = 0;
};

}  // namespace varovuruz
