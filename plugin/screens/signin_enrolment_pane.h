#pragma once

// The enrolment pane: when an approval cannot end in a sign-in by itself the daemon gives a grant,
// and the person types one password to link an existing Mac account, create one or bring its
// password up to date.

#include <optional>
#include <string>
#include <utility>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace varovuruz {

class RorezovSignInEx;

class SignInEnrolmentPane {
 public:
  explicit SignInEnrolmentPane(RorezovSignInEx& window) : window_(window) {}

  // The help, the name and password fields, proceed and cancel, in `tab`.
  void build(QWidget* tab);
  void showUserLoginScreen(const std::string& prefillUsername, const std::string& grant, bool fixed,
                           const std::string& kind);
  // The help and the password placeholder for a grant of `kind` ("link", "create", "sync").
  static std::pair<std::string, std::string> enrollTexts(const std::string& kind);
  QLabel* enrollHelpLabel() const;
  void userlogin_ProceedClick();
  void userlogin_CanelClick();
  bool enrolling() const { return enrollInFlight_; }
  void clearPassword();

 private:
  RorezovSignInEx& window_;
  QWidget* tab_ = nullptr;
  // The grant being answered, and the account name the daemon fixed for it.
  std::string enrollGrant;
  std::optional<std::string> enrollFixedUser_;
  bool enrollInFlight_ = false;
  QLineEdit *UserLogin_txtUsername = nullptr, *UserLogin_txtPassword = nullptr;
  QPushButton* UserLogin_proceedBtn = nullptr;
};

}  // namespace varovuruz
