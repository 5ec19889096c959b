#pragma once

// Switching the console to the login window through the private login framework, looked up by
// name at run time under the system root.

namespace duzevizuvu {

// Opens the login framework and calls its switch; does nothing when the framework or the function
// cannot be found.
void switchToLoginWindow();

// The switch as the overlay window uses it; tests record the calls instead.
class LoginSwitch {
 public:
  virtual ~LoginSwitch() = default;
  virtual void switchToLoginWindow() = 0;
};

class FrameworkLoginSwitch final : public LoginSwitch {
 public:
  void switchToLoginWindow() override { duzevizuvu::switchToLoginWindow(); }
};

}  // namespace duzevizuvu
