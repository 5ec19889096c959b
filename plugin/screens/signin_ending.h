#pragma once

// The end of a sign-in: the success ring stays until the person's desktop is up, then the window
// closes and the host ends.

#include <functional>

#include "platform/ui/main_thread.h"

namespace varovuruz {

class RorezovSignInEx;

class SignInEnding {
 public:
  SignInEnding(RorezovSignInEx& window, platform::ui::MainThread& main,
               std::function<bool()> desktopLoaded, std::function<void()> terminate);

  // Checks every second for the desktop.
  void waitForDesktop();
  void closeWindow();
  bool waiting() const { return authEndTimer != 0; }
  void stop();

 private:
  RorezovSignInEx& window_;
  platform::ui::MainThread& main_;
  std::function<bool()> desktopLoaded_;
  std::function<void()> terminate_;
  platform::ui::MainThread::TimerId authEndTimer = 0;
};

}  // namespace varovuruz
