#pragma once

// The sign-in window at the login window: it asks the daemon for the state of the machine, shows
// the QR code the phone app scans (renewed every 140 s, polled every second on the poll queue)
// or the offline pane, and ends the evaluation once: the context written and the result allow
// after a successful sign-in. Widgets live on the GUI thread only; the poll queue sees nothing
// but the guarded poll state and never waits for the window, nor the window for it.

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/authorization/authorization_plugin.h"
#include "platform/directory/password_check.h"
#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/request_queue.h"
#include "plugin/frame/tenant_branding.h"
#include "plugin/screens/login_system.h"
#include "plugin/screens/mechanism_view.h"
#include "plugin/screens/screens.h"
#include "plugin/screens/signin_backdrop.h"
#include "plugin/screens/signin_ending.h"
#include "plugin/screens/signin_enrolment_pane.h"
#include "plugin/screens/signin_frame.h"
#include "plugin/screens/signin_offline_pane.h"
#include "plugin/screens/signin_password_pane.h"
#include "plugin/screens/signin_push_pane.h"
#include "plugin/screens/signin_qr_pane.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace varovuruz {

namespace signin {
struct PollState;
struct Status;
}  // namespace signin

// What the window needs of the world, built once by the plug-in's entry; tests give fakes. All of
// it outlives every window.
struct SignInEnvironment {
  platform::ui::MainThread& main;
  DaemonChannel& daemon;
  TenantBranding& branding;
  LoginSystem& login;
  const Screens& screens;
};

// The recipients a push can go to, from the status reply's "pushUsers": (local, name) pairs.
std::vector<std::pair<std::string, std::string>> parsePushUsers(const std::string& json);

// The sign-in window the host creates: it owns the panes, the backdrop and what they share (the
// poll queue and its state, the pane generation, the status read from the daemon) and ends the
// evaluation once, in `process_login`.
class RorezovSignInEx final : public SignInController {
 public:
  static constexpr double kPollInterval = 1.0;
  static constexpr double kStartDelay = 0.5;
  static constexpr double kReachabilityInterval = 5.0;
  static constexpr double kOfflineRetry = 10.0;
  static constexpr double kQrLifetime = 140.0;
  static constexpr double kInfoShown = 6.0;

  explicit RorezovSignInEx(SignInEnvironment environment);
  ~RorezovSignInEx() override;

  void setPrivilegeMode(bool on) override { isPrivilegeMode = on; }
  void setMechCallbacks(const AuthorizationCallbacks& callbacks) override {
    mechCallbacks = callbacks;
  }
  void setMechEngine(AuthorizationEngineRef engine) override { mechEngine = engine; }
  void setMechView(EXNameAndPasswordEx* view) override { mechEXNameAndPasswordEx = view; }
  void showWindow() override;
  void close() override;
  bool closed() const override { return closed_; }
  // After a sign-in the ring stays until the person's desktop is up.
  bool outlivesMechanism() const override { return finished_ && ending_.waiting() && !closed_; }

  // `origin`: typed into the form, or handed back by the daemon on one of the other roads.
  void process_login(const std::string& userName, const std::string& passWord,
                     platform::directory::PasswordOrigin origin);
  void showInfo(const std::string& text);

  // The roads, as the buttons and the tests reach them.
  void InitQRCodeEx() { qr_.InitQRCodeEx(); }
  void SetOnLineMode() { qr_.SetOnLineMode(); }
  void passwordless_click() { qr_.passwordless_click(); }
  void defaultlogin_click() { password_.defaultlogin_click(); }
  void showPasswordForm() { password_.showPasswordForm(); }
  void pushRecipientChanged(int index) { push_.pushRecipientChanged(index); }
  void sendPushNotification_click() { push_.sendPushNotification_click(); }
  void cancelPush_click() { push_.cancelPush_click(); }
  void offline_submitClick() { offline_.offline_submitClick(); }
  void showUserLoginScreen(const std::string& prefillUsername, const std::string& grant, bool fixed,
                           const std::string& kind) {
    enrolment_.showUserLoginScreen(prefillUsername, grant, fixed, kind);
  }
  QLabel* enrollHelpLabel() const { return enrolment_.enrollHelpLabel(); }
  void userlogin_CanelClick() { enrolment_.userlogin_CanelClick(); }

  // The window and its parts, for the host and for inspection.
  QWidget* window() const { return frame_.window; }
  QWidget* outlet(const char* name) const { return frame_.outlet(name); }
  const std::vector<QPointer<QWidget>>& backdrops() const { return backdrop_.backdrops(); }
  bool finished() const { return finished_; }
  bool servicePolling() const { return qr_.polling(); }
  bool pushPolling() const { return push_.polling(); }
  bool unlockPolling() const { return offline_.polling(); }
  bool enrolling() const { return enrolment_.enrolling(); }
  bool sendingOfflineCode() const { return offline_.sending(); }
  bool lockedPending() const;
  const std::string& currentPushId() const { return push_.currentPushId(); }
  QComboBox* chooser() const { return push_.chooser(); }
  QLineEdit* accountField() const { return push_.accountField(); }
  QPushButton* cancelButton() const { return push_.cancelButton(); }
  std::string qrId() const { return qr_.qrId(); }
  // Every daemon request of the window runs here, one at a time.
  RequestQueue& pollQueue() { return *requests_; }

  // What the panes share.
  platform::ui::MainThread& mainThread() { return main_; }
  const std::shared_ptr<signin::PollState>& pollState() const { return poll_; }
  bool privilegeMode() const { return isPrivilegeMode; }
  SignInFrame& frame() { return frame_; }
  SignInQrPane& qr() { return qr_; }
  SignInPasswordPane& passwordPane() { return password_; }
  SignInPushPane& push() { return push_; }
  SignInOfflinePane& offline() { return offline_; }
  SignInEnrolmentPane& enrolment() { return enrolment_; }
  // Moved on by every pane the person opens and every way back; a reply whose request left
  // before that changes no pane, unless it signs the person in.
  uint64_t paneGeneration() const { return paneGeneration_; }
  uint64_t openPane() { return ++paneGeneration_; }
  // Moves a field into focus once the window is in front again.
  void focusField(QWidget* field);
  static signin::Status readStatus(const DaemonClient::Reply& reply);
  // The first status: its settings, then the pane for the state it found.
  void applyStatus(const signin::Status& status, bool online);
  // The daemon was away at the start and has answered now.
  void applyLateStatus(const signin::Status& status);
  // The service pane for the state the daemon is in, with its polls running again.
  void resumeServicePane(bool online);
  void restartPolls();
  // The roads that poll the daemon for an approval.
  enum class Road { qr, push, unlock };
  // An approved answer names the person and carries the password, and the sign-in goes on with
  // them whatever pane shows. `askedAt`: the pane generation when `answered` asked. Where no pane
  // was opened since, that road ends: it stops before the check and stays stopped if the check
  // fails. Every other poll runs on, so that a failed check leaves the pane on show working,
  // whoever switched to it.
  void signInWith(const DaemonClient::Reply& reply, Road answered, uint64_t askedAt);
  // An approval that needs the Mac password to link, make or update the account: the linking
  // pane opens with its grant, whatever pane shows.
  void enrolWith(const DaemonClient::Reply& reply);
  // The sign-in with the name and password a reply hands back.
  void loginWith(const DaemonClient::Reply& reply);
  // The daemon put the stock login back: this evaluation ends without a sign-in.
  void finishHandedOver();

 private:
  void buildLayout();
  void connectActions();
  void prepareUI();
  void applyStatusSettings(const signin::Status& status);

  SignInEnvironment env_;
  platform::ui::MainThread& main_;
  std::unique_ptr<RequestQueue> requests_;
  std::shared_ptr<signin::PollState> poll_;

  std::optional<AuthorizationCallbacks> mechCallbacks;
  std::optional<AuthorizationEngineRef> mechEngine;
  EXNameAndPasswordEx* mechEXNameAndPasswordEx = nullptr;
  bool isPrivilegeMode = false;
  std::optional<QImage> tenantLogo;

  platform::ui::MainThread::TimerId infoHideTimer = 0;
  uint64_t paneGeneration_ = 0;
  bool finished_ = false;
  bool closed_ = false;
  bool shown_ = false;

  SignInFrame frame_;
  SignInBackdrop backdrop_;
  SignInQrPane qr_;
  SignInPasswordPane password_;
  SignInPushPane push_;
  SignInOfflinePane offline_;
  SignInEnrolmentPane enrolment_;
  SignInEnding ending_;
};

}  // namespace varovuruz
