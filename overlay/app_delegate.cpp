/*
 * Creates the overlay's sign-in controller once the application has launched, then shows its
 * window straight away.
 */
#include "overlay/app_delegate.h"

namespace duzevizuvu {

void CheckAD::run() {
  signIn.emplace(mainThread_, background_, daemon_, loginSwitch_);
  signIn->showWindow();
}

void AppDelegate::applicationDidFinishLaunching() {
  checkAD_ = std::make_unique<CheckAD>(mainThread_, background_, daemon_, loginSwitch_);
  checkAD_->run();
}

}  // namespace duzevizuvu
