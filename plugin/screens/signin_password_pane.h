#pragma once

// The password road: the form for a name and password, or, where the settings say so, the hand-over
// to the stock login window; and the setting that hides every password button.

class QLineEdit;
class QWidget;

namespace varovuruz {

class RorezovSignInEx;
namespace signin {
struct Status;
}

class SignInPasswordPane {
 public:
  explicit SignInPasswordPane(RorezovSignInEx& window) : window_(window) {}

  // The name and password fields, the sign-in button and the way back, in `tab`.
  void build(QWidget* tab);
  void applySettings(const signin::Status& status);
  void defaultlogin_click();
  void showPasswordForm();
  void signInClick();
  void handOverToStockLogin();
  bool allowed() const { return passwordLoginAllowed; }
  // The typed password leaves the form once the sign-in has it.
  void clearPassword();

 private:
  void applyPasswordLoginSetting();

  RorezovSignInEx& window_;
  bool passwordLoginAllowed = true;
  bool passwordOnStockScreen = false;
  QLineEdit *username = nullptr, *password = nullptr;
};

}  // namespace varovuruz
