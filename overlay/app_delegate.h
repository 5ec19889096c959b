#pragma once

// The overlay program's start: one CheckAD for the life of the process, which opens the overlay
// window.

#include <memory>
#include <optional>

#include "overlay/rorezovoverlay.h"

namespace duzevizuvu {

class CheckAD {
 public:
  CheckAD(platform::ui::MainThread& mainThread, Background& background, DaemonChannel& daemon,
          LoginSwitch& loginSwitch)
      : mainThread_(mainThread),
        background_(background),
        daemon_(daemon),
        loginSwitch_(loginSwitch) {}
  // Creates the overlay window's controller, keeps it and shows its window.
  void run();

  std::optional<rorezovoverlay> signIn;

 private:
  platform::ui::MainThread& mainThread_;
  Background& background_;
  DaemonChannel& daemon_;
  LoginSwitch& loginSwitch_;
};

class AppDelegate {
 public:
  AppDelegate(platform::ui::MainThread& mainThread, Background& background, DaemonChannel& daemon,
              LoginSwitch& loginSwitch)
      : mainThread_(mainThread),
        background_(background),
        daemon_(daemon),
        loginSwitch_(loginSwitch) {}
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}

  CheckAD* checkAD() { return checkAD_.get(); }

 private:
  platform::ui::MainThread& mainThread_;
  Background& background_;
  DaemonChannel& daemon_;
  LoginSwitch& loginSwitch_;
  // Kept by the delegate, which lives as long as the program's event loop, so the window goes
  // before the application object does.
  std::unique_ptr<CheckAD> checkAD_;
};

}  // namespace duzevizuvu
