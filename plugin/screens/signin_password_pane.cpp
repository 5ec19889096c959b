/*
 * Runs the password form and the hand-over to the stock login. applySettings stores whether
 * passwords are allowed and which of the two roads a click takes, and defaultlogin_click follows
 * it. The hand-over asks the daemon first and falls back to the form when refused. Opening the
 * form pauses the QR and unlock polls, and signInClick gives the typed texts to the window's
 * process_login.
 */
#include "plugin/screens/signin_password_pane.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

void SignInPasswordPane::build(QWidget* tab) {
  username = makeField(tab, "username", "Username", QRect(kFieldX, 20, kFieldWidth, 30), false);
  password = makeField(tab, "password", "Password", QRect(kFieldX, 56, kFieldWidth, 30), true);
  makeButton(tab, "signInBtn", "Proceed", "signInClick:", QRect(kFieldX, 96, kFieldWidth, 32));
  makeButton(tab, "otherUserQrBtn", "Go back to the Passwordless Login",
             "passwordless_click:", QRect(kFieldX, 136, kFieldWidth, 30));
}

void SignInPasswordPane::applySettings(const Status& status) {
  passwordLoginAllowed = status.passwordLogin;
  passwordOnStockScreen = status.passwordOnStockScreen;
  if (!window_.privilegeMode()) applyPasswordLoginSetting();
}

void SignInPasswordPane::applyPasswordLoginSetting() {
  // Buttons are matched by their action property across the whole window, so those on other tabs
  // follow the setting too.
  for (auto* button : window_.frame().window->findChildren<QPushButton*>())
    if (button->property("action").toString() == "defaultlogin_click:")
      button->setHidden(!passwordLoginAllowed);
}

void SignInPasswordPane::defaultlogin_click() {
  // The setting is tested here as well as through the hidden buttons, so a direct call is also
  // held to it.
  if (window_.finished() || !passwordLoginAllowed) return;
  if (passwordOnStockScreen && !window_.privilegeMode())
    handOverToStockLogin();
  else
    showPasswordForm();
}

void SignInPasswordPane::showPasswordForm() {
  if (window_.finished()) return;
  SignInFrame& frame = window_.frame();
  frame.infoMsg->hide();
  window_.qr().stopPolling();
  window_.offline().stopUnlockPoll();
  // Stopping the timer does not reach a poll already queued; doUnlockPoll returns when it sees
  // this flag.
  window_.pollState()->awaitingUserPassword = true;
  window_.openPane();
  frame.offlineImageView->show();
  for (QWidget* hidden : std::initializer_list<QWidget*>{
           frame.onlineImageView, frame.centerQRCodeImageView, frame.circularProgressbarView,
           frame.tabOnline, frame.tabOffline, frame.tabPushNotification, frame.tabUserlogin})
    hidden->hide();
  frame.tabOtherUser->show();
  username->clear();
  password->clear();
  window_.focusField(username);
}

void SignInPasswordPane::signInClick() {
  std::string user = username->text().toStdString();
  std::string pass = password->text().toStdString();
  // The terminator belongs to the value: pw goes on as three bytes, an empty field as one.
  user.push_back('\0');
  pass.push_back('\0');
  window_.process_login(user, pass, platform::directory::PasswordOrigin::typed);
}

void SignInPasswordPane::clearPassword() {
  // The field is null until build has run.
  if (password != nullptr) password->clear();
}

void SignInPasswordPane::handOverToStockLogin() {
  if (window_.finished()) return;
  std::weak_ptr<PollState> weak = window_.pollState();
  const uint64_t generation = window_.paneGeneration();
  window_.pollQueue().async([weak, generation] {
    auto state = weak.lock();
    if (!state) return;
    // A reply without ok set to true counts as a refusal and leads to the form.
    const bool accepted = value(state->call("stockLogin", {{"mode", "login"}}), "ok") == "true";
    toMain(state, [accepted, generation](RorezovSignInEx& window) {
      // The daemon has put the stock login back once it accepts: that hand-over goes on whatever
      // the person did meanwhile; a refusal opens the form only where nothing else was opened.
      if (!accepted) {
        if (generation == window.paneGeneration()) window.passwordPane().showPasswordForm();
        return;
      }
      window.finishHandedOver();
    });
  });
}

}  // namespace varovuruz
