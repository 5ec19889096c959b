#include "plugin/screens/signin_ending.h"

#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

SignInEnding::SignInEnding(RorezovSignInEx& window, platform::ui::MainThread& main,
                           std::function<bool()> desktopLoaded, std::function<void()> terminate)
    : window_(window),
      main_(main),
      desktopLoaded_(std::move(desktopLoaded)),
      terminate_(std::move(terminate)) {}

void SignInEnding::waitForDesktop() {
  stopTimer(main_, authEndTimer);
  authEndTimer = main_.repeat(seconds(1.0), [this] { closeWindow(); });
}

void SignInEnding::closeWindow() {
  if (!desktopLoaded_ || !desktopLoaded_()) return;
  window_.close();
  if (terminate_) terminate_();
}

void SignInEnding::stop() { stopTimer(main_, authEndTimer); }

}  // namespace varovuruz
