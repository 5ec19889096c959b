// The push road of the sign-in window: the recipient, the push sent through the daemon, its poll
// every second, cancelling it and the way back to the QR code.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "platform/base/base64.h"
#include "platform/text/text.h"
#include "plugin/frame/texts.h"
#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

namespace {

constexpr int kChooserHeight = 26;
constexpr int kChooserGap = 6;  // between the push button and what sits above it
constexpr int kRoomGap = 4;     // between the chooser and a label moved out of its way

// The recipient controls are placed by rules written for a y-up view, where a frame's origin is
// its lower-left corner. They are worked out in those terms and converted once, here.
QRect yUp(const QRect& frame, int superviewHeight) {
  // In a superview 400 high, a widget at y 100 with height 30 has its lower edge at 400 - 100 - 30
  // = 270 in y-up terms.
  return {frame.x(), superviewHeight - frame.y() - frame.height(), frame.width(), frame.height()};
}
// The same arithmetic undoes itself: 400 - 270 - 30 is 100 again. The two names only tell which
// way a rectangle is being converted.
QRect yDown(const QRect& frame, int superviewHeight) {
  return {frame.x(), superviewHeight - frame.y() - frame.height(), frame.width(), frame.height()};
}

}  // namespace

// Lifts labels that are in the way to just above the place of a new recipient control. The push
// button must have a parent, which configurePushRecipient checks first. It is called only when a
// control is about to be created, so later refreshes do not move labels again.
void RorezovSignInEx::makeRoom(const QRect& chooserFrame) {
  QWidget* superview = pushNotificationBtn->parentWidget();
  const int height = superview->height();
  const QRect chooser = yUp(chooserFrame, height);
  // Widened by 2 above and below, so a label that almost touches the control is moved as well.
  const QRect room = chooser.adjusted(0, -2, 0, 2);
  for (QObject* child : superview->children()) {
    auto* label = qobject_cast<QLabel*>(child);
    if (label == nullptr) continue;
    QRect frame = yUp(label->geometry(), height);
    if (!frame.intersects(room)) continue;
    // With the control at y 306 in y-up terms, the label's lower edge goes to 306 + 26 + 4 = 336.
    // Its x is kept.
    frame.moveTo(frame.x(), chooser.y() + kChooserHeight + kRoomGap);
    label->setGeometry(yDown(frame, height));
  }
}

// Brings the recipient control and the button title in line with the current settings, and can be
// called again at will, since an existing control is reused. Without a user list there is a free
// account field; with two or more users, a chooser; with fewer, just the button.
void RorezovSignInEx::configurePushRecipient() {
  QPushButton* btn = pushNotificationBtn;
  if (btn == nullptr || btn->parentWidget() == nullptr) return;
  QWidget* superview = btn->parentWidget();
  const int height = superview->height();
  const QRect button = yUp(btn->geometry(), height);
  // Above means a larger y here. For a button at y 270 with height 30, the control starts at 270 +
  // 30 + 6 = 306, which in a superview 400 high is 400 - 306 - 26 = 68 for Qt.
  const QRect place = yDown(
      QRect(button.x(), button.y() + button.height() + kChooserGap, button.width(), kChooserHeight),
      height);

  if (!listUsers) {
    if (pushAccountField == nullptr) {
      makeRoom(place);
      pushAccountField = new QLineEdit(superview);
      pushAccountField->setObjectName("pushAccountField");
      pushAccountField->setGeometry(place);
      pushAccountField->setPlaceholderText(QString::fromStdString(
          L("IdentityClient.Mac.Push.Placeholder.Account", "Mac account name")));
      pushAccountField->setAlignment(Qt::AlignCenter);
      pushAccountField->show();
    }
    stylePrimaryButton(btn, QString::fromStdString(L("IdentityClient.Mac.Push.Button.SendPush",
                                                     "Send a Push Notification")));
    return;
  }

  if (pushUsers.size() >= 2) {
    if (pushChooser == nullptr) {
      makeRoom(place);
      pushChooser = new QComboBox(superview);
      pushChooser->setObjectName("pushChooser");
      pushChooser->setProperty("action", QStringLiteral("pushRecipientChanged:"));
      pushChooser->setGeometry(place);
      pushChooser->setStyleSheet(
          "QComboBox { background-color: rgba(255,255,255,235); color: black; border: none;"
          " border-radius: 7px; padding-left: 8px; font-size: 13pt; font-weight: 500; }"
          " QComboBox::drop-down { border: none; width: 20px; }"
          " QComboBox QAbstractItemView { background-color: white; color: black; }");
      // Only a person's choice refills the list; refilling it must not call back.
      QObject::connect(pushChooser, &QComboBox::activated, superview,
                       [this](int index) { pushRecipientChanged(index); });
      pushChooser->show();
    }
    pushChooser->clear();
    for (const auto& [local, name] : pushUsers) {
      // The account is added only where it differs from the name: Alice Smith with account alice
      // becomes Alice Smith (alice), while alice with account alice stays alice.
      const std::string title = name == local ? name : name + " (" + local + ")";
      pushChooser->addItem(QString::fromStdString(title));
    }
    // Stays 0 when the stored recipient is not in the list, which makes the first user the
    // recipient.
    size_t index = 0;
    for (size_t i = 0; i < pushUsers.size(); ++i) {
      if (platform::text::equalIgnoringCase(pushUsers[i].first, pushLocalUser)) {
        index = i;
        break;
      }
    }
    pushChooser->setCurrentIndex(static_cast<int>(index));
    // Written back from the list, so that the recipient sent later is the one the chooser shows,
    // in the list's own spelling.
    pushLocalUser = pushUsers[index].first;
    pushUserName = pushUsers[index].second;
  }

  const std::string title =
      !pushUserName.empty()
          ? L("IdentityClient.Mac.Push.Button.SendPushTo", "Send a push to {name}",
              {{"name", pushUserName}})
          : L("IdentityClient.Mac.Push.Button.SendPush", "Send a Push Notification");
  stylePrimaryButton(btn, QString::fromStdString(title));
}

void RorezovSignInEx::pushRecipientChanged(int index) {
  // The negative test comes first, because a negative index cast to size_t would turn into a huge
  // number.
  if (index < 0 || static_cast<size_t>(index) >= pushUsers.size()) return;
  pushLocalUser = pushUsers[static_cast<size_t>(index)].first;
  pushUserName = pushUsers[static_cast<size_t>(index)].second;
  // Refills the chooser and renames the button; the new recipient is found again by its local
  // name.
  configurePushRecipient();
}

void RorezovSignInEx::showPasswordButtons(bool show) {
  // The push pane's own password button; one that the settings forbid stays hidden.
  for (auto* button : tabPushNotification->findChildren<QPushButton*>())
    if (button->property("action").toString() == "defaultlogin_click:")
      button->setHidden(!(show && passwordLoginAllowed));
}

// Puts the pane into its waiting state at once, then lets the queue withdraw an older push and
// start the new one. Back on the main thread, the id in the reply starts the poll timer, or the
// failure text ends the wait.
void RorezovSignInEx::sendPushNotification_click() {
  if (finished_) return;
  std::string account;
  if (listUsers)
    account = pushLocalUser;
  else if (pushAccountField != nullptr)
    account = pushAccountField->text().toStdString();
  // Trimmed before the test below, so a name of spaces alone counts as empty.
  account = std::string(platform::text::trimWhiteSpace(account));
  if (isPrivilegeMode) account.clear();
  // Without a user list the account must be typed, and nothing is sent until it is. With a list,
  // an empty account still goes to the daemon.
  if (!listUsers && account.empty()) {
    if (pushAccountField != nullptr) focusField(pushAccountField);
    return;
  }

  lblMainInfoTitle->setText(QString::fromStdString(
      !pushUserName.empty() && listUsers
          ? L("IdentityClient.Mac.Push.Info.PushSentTo",
              "A request was sent to the phone of {name}. Approve it to log in.",
              {{"name", pushUserName}})
          : L("IdentityClient.Mac.Push.Info.PushSent",
              "Please approve the push notification on your phone to log in.")));
  QrCodeLoginBtn->hide();
  showPasswordButtons(false);
  retrypushNotificationBtn->hide();
  for (QWidget* shown : {tabPushNotification, static_cast<QWidget*>(backgroundImageView),
                         static_cast<QWidget*>(offlineImageView)})
    shown->show();
  for (QWidget* hidden :
       {static_cast<QWidget*>(onlineImageView), static_cast<QWidget*>(centerQRCodeImageView),
        tabOffline, tabOnline, tabOtherUser, tabUserlogin})
    hidden->hide();
  stopTimer(authAutoUnlockTimer);
  stopTimer(authPoolTimer);
  showPushCancel(true);
  // Marks the change of pane, so that a late refusal of an offline code does not speak here.
  ++paneGeneration_;

  const uint64_t generation = pushGeneration;
  // pushGeneration changes on cancelling and on going back, pushSends_ on sending, and a reply is
  // current only if both still match. If send 2 leaves before reply 1 is handled, reply 1 finds
  // pushSends_ at 2 and has its push withdrawn.
  const uint64_t send = ++pushSends_;
  // Emptied at once: a poll reply for the old push no longer matches, and ticks do nothing until
  // the new id arrives.
  const std::string old = std::exchange(pushId, std::string());
  std::weak_ptr<PollState> weak = poll_;
  pollQueue().async([weak, old, account, generation, send] {
    auto state = weak.lock();
    if (!state) return;
    // Runs ahead of pushStart in the same task, so the old request is withdrawn before the phone
    // gets the new one.
    if (!old.empty()) state->call("pushCancel", {{"id", old}});
    DaemonClient::Reply reply = state->call("pushStart", {{"mode", "login"}, {"user", account}});
    toMain(state, [weak, reply, generation, send](RorezovSignInEx& window) {
      const bool current = generation == window.pushGeneration && send == window.pushSends_;
      if (!current) {
        // Cancelled, gone back or sent again meanwhile: a push started too late is withdrawn.
        const std::string id = value(reply, "id");
        // No id means that no push was started, so there is nothing to withdraw.
        if (id.empty()) return;
        window.pollQueue().async([weak, id] {
          if (auto alive = weak.lock()) alive->call("pushCancel", {{"id", id}});
        });
        return;
      }
      if (value(reply, "ok") == "true" && reply.count("id") != 0) {
        window.pushId = reply.at("id");
        // An earlier push may have left its timer running; without this, two would poll side by
        // side.
        window.stopTimer(window.authPushNotificationPoolTimer);
        window.authPushNotificationPoolTimer =
            window.main_.repeat(seconds(kPollInterval),
                                [&window] { window.processPushNotificationPoolServiceThread(); });
        return;
      }
      auto text = Texts::shared().message(
          reply.count("message") ? std::optional(reply.at("message")) : std::nullopt);
      window.pushFinished(text.value_or(
          L("IdentityClient.Mac.Push.Error.NotSent", "The push notification could not be sent.")));
    });
  });
}

void RorezovSignInEx::processPushNotificationPoolServiceThread() {
  // One poll at a time: while the daemon is slow, ticks are skipped and do not pile up in the
  // queue.
  if (finished_ || pushPolling_ || pushId.empty()) return;
  pushPolling_ = true;
  const std::string id = pushId;
  std::weak_ptr<PollState> weak = poll_;
  pollQueue().async([weak, id] {
    auto state = weak.lock();
    if (!state) return;
    DaemonClient::Reply reply = state->call("pushPoll", {{"id", id}});
    state->main->post([weak, id, reply] {
      auto alive = weak.lock();
      if (!alive || alive->window == nullptr) return;
      RorezovSignInEx& window = *alive->window;
      // Cleared before the reply is judged, since a reply for an old push must still let the next
      // tick ask about the new one.
      window.pushPolling_ = false;
      // A reply for a push that is no longer the current one changes nothing.
      if (alive->finished || window.finished_ || window.pushId != id) return;
      window.handlePushPoll(reply);
    });
  });
}

// Only pending keeps the push alive. Other states clear pushId, which also silences later ticks,
// and an unknown state ends the push like a refusal, whereas the unlock poll would go on asking.
void RorezovSignInEx::handlePushPoll(const DaemonClient::Reply& reply) {
  const std::string state = value(reply, "state");
  if (state == "pending") return;
  if (state == "approved") {
    pushId.clear();
    signInWith(reply);
    return;
  }
  if (state == "enroll") {
    pushId.clear();
    stopTimer(authPushNotificationPoolTimer);
    showUserLoginScreen(value(reply, "user"), value(reply, "grant"),
                        value(reply, "fixed") == "true",
                        reply.count("kind") != 0 ? reply.at("kind") : "link");
    return;
  }
  pushId.clear();
  if (value(reply, "offline") == "true") {
    stopTimer(authPushNotificationPoolTimer);
    // This road does not pass through pushFinished, so the cancel button has to be hidden here.
    showPushCancel(false);
    goOffline();
    return;
  }
  auto text = Texts::shared().message(reply.count("message") ? std::optional(reply.at("message"))
                                                             : std::nullopt);
  pushFinished(
      text.value_or(L("IdentityClient.Mac.Push.Error.NoAnswer", "No answer from your phone.")));
}

// The button is created the first time it is needed and then only shown or hidden. It lies exactly
// over the retry button, so the two must not be visible together: sending hides retry first, and
// pushFinished hides cancel before showing retry.
void RorezovSignInEx::showPushCancel(bool show) {
  if (show && pushCancelBtn == nullptr && retrypushNotificationBtn->parentWidget() != nullptr) {
    pushCancelBtn = new QPushButton(
        QString::fromStdString(L("IdentityClient.Mac.Push.Button.Cancel", "Cancel request")),
        retrypushNotificationBtn->parentWidget());
    pushCancelBtn->setObjectName("pushCancelBtn");
    pushCancelBtn->setProperty("action", QStringLiteral("cancelPush_click:"));
    pushCancelBtn->setGeometry(retrypushNotificationBtn->geometry());
    pushCancelBtn->setFlat(true);
    pushCancelBtn->setShortcut(QKeySequence(Qt::Key_Escape));
    QObject::connect(pushCancelBtn, &QPushButton::clicked, window_, [this] { cancelPush_click(); });
    styleSecondaryButton(pushCancelBtn);
  }
  if (pushCancelBtn != nullptr) pushCancelBtn->setHidden(!show);
}

void RorezovSignInEx::cancelPush_click() {
  if (finished_) return;
  // Covers a cancel made while pushStart is still out and no id is known: its reply finds the
  // number changed and withdraws the push itself.
  ++pushGeneration;
  const std::string old = std::exchange(pushId, std::string());
  if (!old.empty()) {
    std::weak_ptr<PollState> weak = poll_;
    pollQueue().async([weak, old] {
      if (auto state = weak.lock()) state->call("pushCancel", {{"id", old}});
    });
  }
  pushFinished(L("IdentityClient.Mac.Push.Info.Cancelled", "The request was cancelled."));
}

// The common end of a push that failed, was refused or was cancelled. The pane stays open with the
// message and offers retry, the QR code and, if allowed, the password. pushId must already be
// empty, as it is for each caller here, because it is not cleared in this method.
void RorezovSignInEx::pushFinished(const std::string& message) {
  if (finished_) return;
  stopTimer(authPushNotificationPoolTimer);
  if (pushCancelBtn != nullptr) pushCancelBtn->hide();
  logger().info("push ended: %{public}s", {message});
  lblMainInfoTitle->setText(QString::fromStdString(message));
  retrypushNotificationBtn->show();
  QrCodeLoginBtn->show();
  showPasswordButtons(true);
}

void RorezovSignInEx::passwordless_click() {
  if (finished_) return;
  stopTimer(authPushNotificationPoolTimer);
  // A push whose start has not been answered yet is withdrawn when its reply arrives; one with a
  // known id is cancelled below.
  ++pushGeneration;
  if (pushCancelBtn != nullptr) pushCancelBtn->hide();
  if (!pushId.empty()) {
    const std::string old = std::exchange(pushId, std::string());
    std::weak_ptr<PollState> weak = poll_;
    pollQueue().async([weak, old] {
      if (auto state = weak.lock()) state->call("pushCancel", {{"id", old}});
    });
  }
  // While this flag is set the unlock poll does not ask the daemon, so it is lowered before the
  // timers start again.
  poll_->awaitingUserPassword = false;
  ++paneGeneration_;

  bool offline;
  {
    // The value is copied out under the mutex, so the lock is not held while the widgets change.
    std::lock_guard guard(poll_->mutex);
    offline = poll_->offline;
  }
  infoMsg->hide();
  if (offline) {
    // Without the service there is no code to scan: the way back leads to the offline code.
    SetOfflineMode();
    if (!Offline_txtUsername->text().isEmpty()) focusField(Offline_txtCode);
  } else {
    offlineImageView->hide();
    onlineImageView->show();
    showQrImage();
    for (QWidget* hidden : {static_cast<QWidget*>(centerQRCodeImageView),
                            static_cast<QWidget*>(circularProgressbarView), tabPushNotification})
      hidden->hide();
    tabOnline->show();
    for (QWidget* hidden : {tabOtherUser, tabOffline, tabUserlogin}) hidden->hide();
  }

  // The push pane and the password form stopped these polls, so the way back has to start them
  // again.
  restartPollTimer();
  if (!isPrivilegeMode) restartUnlockTimer();
}

}  // namespace varovuruz
