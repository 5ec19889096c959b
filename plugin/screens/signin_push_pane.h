#pragma once

// The push road: the recipient (a chooser for several accounts, a field when the accounts are not
// listed), the push sent through the daemon, its poll every second, cancelling it and leaving it.

#include <QRect>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace varovuruz {

class RorezovSignInEx;
namespace signin {
struct Status;
}

class SignInPushPane {
 public:
  explicit SignInPushPane(RorezovSignInEx& window);

  // The title, the retry button and the ways back, in `tab`.
  void build(QWidget* tab);
  void applySettings(const signin::Status& status);
  // Whether the QR pane offers a push at all.
  bool hasRecipient() const { return !(pushUser.empty() && listUsers); }
  void configurePushRecipient();
  void showRecipientControls(bool show);
  void pushRecipientChanged(int index);
  void sendPushNotification_click();
  void processPushNotificationPoolServiceThread();
  void showPushCancel(bool show);
  void cancelPush_click();
  void pushFinished(const std::string& message);
  // The person went back, or another pane took the window: the push under way is withdrawn and
  // its poll stops.
  void leave();
  void stopPolling();

  bool listsUsers() const { return listUsers; }
  const std::string& localUser() const { return pushLocalUser; }
  bool polling() const { return pushPolling_; }
  const std::string& currentPushId() const { return pushId; }
  QComboBox* chooser() const { return pushChooser; }
  QLineEdit* accountField() const { return pushAccountField; }
  QPushButton* cancelButton() const { return pushCancelBtn; }

 private:
  // Labels in the way of a control at `chooserFrame` move up above it.
  void makeRoom(const QRect& chooserFrame);
  // The field for an account name when the accounts are not listed, at `place`.
  void makeAccountField(const QRect& place);
  // The chooser of the listed accounts at `place`, the current recipient selected.
  void fillChooser(const QRect& place);
  void showPasswordButtons(bool show);
  // The push pane waiting for the phone, every other poll paused.
  void showPushSent();
  // The answer to a poll that left at pane generation `generation`.
  void handlePushPoll(const DaemonClient::Reply& reply, uint64_t generation);
  // The daemon's answer to a push sent as `send` while the cancels stood at `generation`.
  void pushStarted(const DaemonClient::Reply& reply, uint64_t generation, uint64_t send);
  void cancelOnQueue(const std::string& id);

  RorezovSignInEx& window_;
  platform::ui::MainThread& main_;
  // From the status: the recipient and whether the accounts are listed.
  std::string pushUser, pushLocalUser, pushUserName;
  std::vector<std::pair<std::string, std::string>> pushUsers;
  bool listUsers = true;
  // The push under way: its job id, and the counter that every cancel and way back moves on.
  std::string pushId;
  uint64_t pushGeneration = 0;
  uint64_t pushSends_ = 0;
  platform::ui::MainThread::TimerId authPushNotificationPoolTimer = 0;
  bool pushPolling_ = false;
  QLabel* lblMainInfoTitle = nullptr;
  QPushButton *retrypushNotificationBtn = nullptr, *QrCodeLoginBtn = nullptr;
  // Made in code when first needed, kept for the window's life.
  QComboBox* pushChooser = nullptr;
  QLineEdit* pushAccountField = nullptr;
  QPushButton* pushCancelBtn = nullptr;
};

}  // namespace varovuruz
