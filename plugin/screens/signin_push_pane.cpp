/*
 * Runs the push road from choosing who gets the push to the phone's answer. A click on send
 * switches the pane and asks the daemon for pushStart; its reply puts the job id in pushId and
 * starts a timer, whose ticks queue pushPoll until an answer leads to a sign-in, an enrolment, the
 * offline pane or a message with a retry button. An empty pushId means there is nothing to poll,
 * and pushGeneration with pushSends_ tells a late start reply from the current one. build has to
 * come before a push is sent, and applySettings before configurePushRecipient, which reads what it
 * stored.
 */
#include "plugin/screens/signin_push_pane.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTextDocument>

#include "platform/text/text.h"
#include "platform/ui/shown_text.h"
#include "plugin/frame/texts.h"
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
  // In a superview 240 high, a button at top 86 and 34 high gets y = 240 - 86 - 34 = 120, the
  // distance of its lower edge from the bottom.
  return {frame.x(), superviewHeight - frame.y() - frame.height(), frame.width(), frame.height()};
}
// The flip is its own inverse, so the formula is the same: 240 - 120 - 34 gives 86 again. The two
// names only tell which way a frame is going.
QRect yDown(const QRect& frame, int superviewHeight) {
  return {frame.x(), superviewHeight - frame.y() - frame.height(), frame.width(), frame.height()};
}

}  // namespace

SignInPushPane::SignInPushPane(RorezovSignInEx& window)
    : window_(window), main_(window.mainThread()) {}

void SignInPushPane::build(QWidget* tab) {
  lblMainInfoTitle = makeLabel(tab, "lblMainInfoTitle",
                               "Please approve the push notification on your phone to log in.",
                               QRect(30, 0, kWidth - 60, 44));
  retrypushNotificationBtn =
      makeButton(tab, "retrypushNotificationBtn", "Click here to retry login",
                 "sendPushNotification_click:", QRect(kFieldX, 56, kFieldWidth, 32));
  QrCodeLoginBtn = makeButton(tab, "QrCodeLoginBtn", "Go back to the Passwordless Login",
                              "passwordless_click:", QRect(kFieldX, 100, kFieldWidth, 30));
  // No pointer to this button is kept: showPasswordButtons looks it up by the action
  // "defaultlogin_click:", so the two texts must stay the same.
  makeButton(tab, "pushDefaultLoginBtn", "Login with password",
             "defaultlogin_click:", QRect(kFieldX, 138, kFieldWidth, 30));
}

// Replaces an account picked in the chooser too, as pushLocalUser and pushUserName are
// overwritten. The widgets follow when configurePushRecipient next runs.
void SignInPushPane::applySettings(const Status& status) {
  pushUser = status.pushUser;
  pushLocalUser = status.pushLocalUser;
  pushUserName = status.pushUserName;
  pushUsers = status.pushUsers;
  listUsers = status.listUsers;
}

// Takes the frame in the coordinates of the push button's parent, y down, and looks at that
// parent's direct children.
void SignInPushPane::makeRoom(const QRect& chooserFrame) {
  QWidget* superview = window_.qr().pushButton()->parentWidget();
  const int height = superview->height();
  const QRect chooser = yUp(chooserFrame, height);
  // Two pixels more above and below, so a label that nearly touches the chooser also counts as in
  // its way.
  const QRect room = chooser.adjusted(0, -2, 0, 2);
  for (QObject* child : superview->children()) {
    auto* label = qobject_cast<QLabel*>(child);
    if (label == nullptr) continue;
    QRect frame = yUp(label->geometry(), height);
    if (!frame.intersects(room)) continue;
    // With y up, y is a label's lower edge: a chooser at 160 sends it to 160 + 26 + 4 = 190. Its x
    // and size stay as they were.
    frame.moveTo(frame.x(), chooser.y() + kChooserHeight + kRoomGap);
    label->setGeometry(yDown(frame, height));
  }
}

// Can be called again after a new status or choice: the field and the chooser are made once, while
// the chooser's items and the button's title are renewed. Without a placed push button there is no
// parent to measure in, so nothing happens.
void SignInPushPane::configurePushRecipient() {
  QPushButton* btn = window_.qr().pushButton();
  if (btn == nullptr || btn->parentWidget() == nullptr) return;
  const int height = btn->parentWidget()->height();
  const QRect button = yUp(btn->geometry(), height);
  // A button at top 86, 34 high, in a parent 240 high has y 120 with y up. The chooser's lower
  // edge goes to 120 + 34 + 6 = 160, which turns back into top 240 - 160 - 26 = 54.
  const QRect place = yDown(
      QRect(button.x(), button.y() + button.height() + kChooserGap, button.width(), kChooserHeight),
      height);

  if (!listUsers) {
    // Made once, so what the person has typed survives later calls.
    if (pushAccountField == nullptr) makeAccountField(place);
    stylePrimaryButton(btn, QString::fromStdString(L("IdentityClient.Mac.Push.Button.SendPush",
                                                     "Send a Push Notification")));
    return;
  }
  // Has to run before the title is built, since fillChooser may replace pushUserName. With fewer
  // than two accounts the recipient from the status stands.
  if (pushUsers.size() >= 2) fillChooser(place);

  const std::string title =
      !pushUserName.empty()
          ? L("IdentityClient.Mac.Push.Button.SendPushTo", "Send a push to {name}",
              {{"name", pushUserName}})
          : L("IdentityClient.Mac.Push.Button.SendPush", "Send a Push Notification");
  stylePrimaryButton(btn, platform::ui::shownText(title), platform::ui::shownText(pushUserName));
}

void SignInPushPane::makeAccountField(const QRect& place) {
  makeRoom(place);
  pushAccountField = new QLineEdit(window_.qr().pushButton()->parentWidget());
  pushAccountField->setObjectName("pushAccountField");
  pushAccountField->setGeometry(place);
  pushAccountField->setPlaceholderText(
      QString::fromStdString(L("IdentityClient.Mac.Push.Placeholder.Account", "Mac account name")));
  pushAccountField->setAlignment(Qt::AlignCenter);
  // A child added to a parent that is already visible stays hidden until it is shown.
  pushAccountField->show();
}

// Creates the chooser on the first call and refills it on each one, then writes the selected
// account back to pushLocalUser and pushUserName. pushUsers must not be empty, as an entry is read
// at the end whatever was found.
void SignInPushPane::fillChooser(const QRect& place) {
  if (pushChooser == nullptr) {
    QWidget* superview = window_.qr().pushButton()->parentWidget();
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
  // A name too long for the chooser ends in "…", the whole of it in the item's tool tip.
  pushChooser->ensurePolished();
  // The style sheet has been applied by now, so the font metrics and the edit field's width
  // measured here match what will be drawn. The geometry must be set as well, because initFrom
  // takes the widget's rectangle.
  QStyleOptionComboBox option;
  option.initFrom(pushChooser);
  const int room =
      pushChooser->style()
          ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, pushChooser)
          .width();
  for (const auto& [local, name] : pushUsers) {
    // An account alice named Alice Aydın reads "Alice Aydın (alice)"; when name and account are
    // equal, the account is not repeated.
    const QString whole = platform::ui::shownText(name == local ? name : name + " (" + local + ")");
    const QString shown = pushChooser->fontMetrics().elidedText(whole, Qt::ElideRight, room);
    pushChooser->addItem(shown);
    // The tool tip is turned into escaped rich text, so a "<" in a name shows as typed and a long
    // name can wrap. A name that fits gets no tool tip.
    if (shown != whole)
      pushChooser->setItemData(pushChooser->count() - 1,
                               Qt::convertFromPlainText(whole, Qt::WhiteSpaceNormal),
                               Qt::ToolTipRole);
  }
  // Stays 0 when nobody matches, so a recipient missing from the list gives way to the first
  // account.
  size_t index = 0;
  for (size_t i = 0; i < pushUsers.size(); ++i) {
    if (platform::text::equalIgnoringCase(pushUsers[i].first, pushLocalUser)) {
      index = i;
      break;
    }
  }
  // Setting the index in code does not emit activated, so this does not lead back into
  // pushRecipientChanged.
  pushChooser->setCurrentIndex(static_cast<int>(index));
  // For an item without a tool tip this yields an empty string, which clears the one left by an
  // earlier selection.
  pushChooser->setToolTip(
      pushChooser->itemData(static_cast<int>(index), Qt::ToolTipRole).toString());
  // Takes over the list's spelling: "BORA" from the status becomes "bora" if the list has it so.
  // The button's title and the account sent then agree with the selected item.
  pushLocalUser = pushUsers[index].first;
  pushUserName = pushUsers[index].second;
}

void SignInPushPane::showRecipientControls(bool show) {
  if (pushChooser != nullptr) pushChooser->setHidden(!show);
  if (pushAccountField != nullptr) pushAccountField->setHidden(!show);
}

void SignInPushPane::pushRecipientChanged(int index) {
  if (index < 0 || static_cast<size_t>(index) >= pushUsers.size()) return;
  pushLocalUser = pushUsers[static_cast<size_t>(index)].first;
  pushUserName = pushUsers[static_cast<size_t>(index)].second;
  // The fields must be set first, because the refill finds the item to select by pushLocalUser.
  configurePushRecipient();
}

void SignInPushPane::showPasswordButtons(bool show) {
  // The push pane's own password button; one that the settings forbid stays hidden.
  for (auto* button : window_.frame().tabPushNotification->findChildren<QPushButton*>())
    if (button->property("action").toString() == "defaultlogin_click:")
      button->setHidden(!(show && window_.passwordPane().allowed()));
}

// The cancel waits its turn on the poll queue and its reply is ignored. The task holds the state
// weakly, so a queued cancel does not keep it alive and does nothing once it is gone.
void SignInPushPane::cancelOnQueue(const std::string& id) {
  std::weak_ptr<PollState> weak = window_.pollState();
  window_.pollQueue().async([weak, id] {
    if (auto state = weak.lock()) state->call("pushCancel", {{"id", id}});
  });
}

void SignInPushPane::sendPushNotification_click() {
  if (window_.finished()) return;
  std::string account;
  if (listUsers)
    account = pushLocalUser;
  else if (pushAccountField != nullptr)
    account = pushAccountField->text().toStdString();
  // "  bora \t" becomes "bora", and a field holding only blanks counts as empty below.
  account = std::string(platform::text::trimWhiteSpace(account));
  if (window_.privilegeMode()) account.clear();
  // An empty account stops the push only when it had to be typed; with listed accounts the request
  // still goes out, with an empty user.
  if (!listUsers && account.empty()) {
    if (pushAccountField != nullptr) window_.focusField(pushAccountField);
    return;
  }

  showPushSent();
  // The reply is judged by both numbers. Two quick sends get 1 and 2, say; when the answer to 1
  // arrives, pushSends_ is already 2 and that push is withdrawn.
  const uint64_t generation = pushGeneration;
  const uint64_t send = ++pushSends_;
  // Emptied before the new request, so timer ticks do nothing until the new id is known, and an
  // answer to the old push no longer matches. Queuing the cancel first gets it to the daemon ahead
  // of pushStart.
  const std::string old = std::exchange(pushId, std::string());
  if (!old.empty()) cancelOnQueue(old);
  // A push that starts after the window went is withdrawn by the queue itself.
  window_.pollQueue().request(
      "pushStart", {{"mode", "login"}, {"user", account}},
      [this, generation, send](const DaemonClient::Reply& reply) {
        pushStarted(reply, generation, send);
      },
      [](const DaemonClient::Reply& reply) -> std::optional<RequestQueue::Message> {
        const std::string id = value(reply, "id");
        // A refused start, or one without an id, leaves nothing to withdraw.
        if (value(reply, "ok") != "true" || id.empty()) return std::nullopt;
        return RequestQueue::Message{"pushCancel", {{"id", id}}};
      });
}

void SignInPushPane::showPushSent() {
  // When the account is typed, the name from the status may belong to somebody else, so a person
  // is named only for listed accounts.
  lblMainInfoTitle->setText(platform::ui::shownText(
      !pushUserName.empty() && listUsers
          ? L("IdentityClient.Mac.Push.Info.PushSentTo",
              "A request was sent to the phone of {name}. Approve it to log in.",
              {{"name", pushUserName}})
          : L("IdentityClient.Mac.Push.Info.PushSent",
              "Please approve the push notification on your phone to log in.")));
  QrCodeLoginBtn->hide();
  showPasswordButtons(false);
  retrypushNotificationBtn->hide();
  SignInFrame& frame = window_.frame();
  for (QWidget* shown :
       {frame.tabPushNotification, static_cast<QWidget*>(frame.backgroundImageView),
        static_cast<QWidget*>(frame.offlineImageView)})
    shown->show();
  for (QWidget* hidden : {static_cast<QWidget*>(frame.onlineImageView),
                          static_cast<QWidget*>(frame.centerQRCodeImageView), frame.tabOffline,
                          frame.tabOnline, frame.tabOtherUser, frame.tabUserlogin})
    hidden->hide();
  window_.offline().stopUnlockPoll();
  window_.qr().stopPolling();
  showPushCancel(true);
  window_.openPane();
}

void SignInPushPane::pushStarted(const DaemonClient::Reply& reply, uint64_t generation,
                                 uint64_t send) {
  // A cancel or leave moves pushGeneration on and a new send moves pushSends_ on, so either one
  // makes this reply stale.
  const bool current = generation == pushGeneration && send == pushSends_ && !window_.finished();
  if (!current) {
    // Cancelled, gone back, sent again or signed in meanwhile: a push started too late is
    // withdrawn (after a sign-in the queue takes no more requests, so it goes beside them).
    const std::string id = value(reply, "id");
    if (id.empty()) return;
    if (window_.finished())
      window_.pollQueue().notify("pushCancel", {{"id", id}});
    else
      cancelOnQueue(id);
    return;
  }
  if (value(reply, "ok") == "true" && reply.count("id") != 0) {
    pushId = reply.at("id");
    // After a send during a running push the earlier timer is still ticking; overwriting its id
    // without stopping it would leave it beyond reach.
    stopTimer(main_, authPushNotificationPoolTimer);
    authPushNotificationPoolTimer = main_.repeat(seconds(RorezovSignInEx::kPollInterval), [this] {
      processPushNotificationPoolServiceThread();
    });
    return;
  }
  auto text = Texts::shared().message(reply.count("message") ? std::optional(reply.at("message"))
                                                             : std::nullopt);
  pushFinished(text.value_or(
      L("IdentityClient.Mac.Push.Error.NotSent", "The push notification could not be sent.")));
}

// Runs on each timer tick and has one poll out at a time: while an answer is awaited the ticks are
// skipped, so a slow daemon does not pile up requests.
void SignInPushPane::processPushNotificationPoolServiceThread() {
  if (window_.finished() || pushPolling_ || pushId.empty()) return;
  pushPolling_ = true;
  const std::string id = pushId;
  const uint64_t generation = window_.paneGeneration();
  std::weak_ptr<PollState> weak = window_.pollState();
  // The task captures no pointer to the pane, which may be gone when the reply comes. It is found
  // again through the shared state, on the main thread.
  window_.pollQueue().async([weak, id, generation] {
    auto state = weak.lock();
    if (!state) return;
    DaemonClient::Reply reply = state->call("pushPoll", {{"id", id}});
    state->main->post([weak, id, generation, reply] {
      auto alive = weak.lock();
      if (!alive || alive->window == nullptr) return;
      RorezovSignInEx& window = *alive->window;
      SignInPushPane& pane = window.push();
      // Cleared before the returns below, or one stale answer would block the polls of the next
      // push.
      pane.pushPolling_ = false;
      if (alive->finished || window.finished()) return;
      if (pane.pushId != id) {
        // The daemon spent the approval when it answered: it signs the person in, or asks for
        // the Mac password its grant needs, even when the push was cancelled, sent again or left
        // meanwhile. Any other reply for a push that is no longer the current one changes
        // nothing.
        const std::string answer = value(reply, "state");
        if (answer == "approved")
          window.signInWith(reply, RorezovSignInEx::Road::push, generation);
        else if (answer == "enroll")
          window.enrolWith(reply);
        return;
      }
      pane.handlePushPoll(reply, generation);
    });
  });
}

void SignInPushPane::handlePushPoll(const DaemonClient::Reply& reply, uint64_t generation) {
  const std::string state = value(reply, "state");
  // Keeps pushId and the timer, so the next tick asks again.
  if (state == "pending") return;
  if (state == "approved") {
    // The timer is not stopped here, but its ticks send nothing while pushId is empty.
    pushId.clear();
    window_.signInWith(reply, RorezovSignInEx::Road::push, generation);
    return;
  }
  if (state == "enroll") {
    pushId.clear();
    stopPolling();
    window_.enrolWith(reply);
    return;
  }
  // From here the push has ended: declined, timed out, an unknown state and an empty reply are
  // treated alike, unless the reply says the service is offline.
  pushId.clear();
  if (value(reply, "offline") == "true") {
    stopPolling();
    showPushCancel(false);
    window_.qr().goOffline();
    return;
  }
  auto text = Texts::shared().message(reply.count("message") ? std::optional(reply.at("message"))
                                                             : std::nullopt);
  pushFinished(
      text.value_or(L("IdentityClient.Mac.Push.Error.NoAnswer", "No answer from your phone.")));
}

void SignInPushPane::showPushCancel(bool show) {
  if (show && pushCancelBtn == nullptr && retrypushNotificationBtn->parentWidget() != nullptr) {
    pushCancelBtn = new QPushButton(
        platform::ui::buttonTitle(
            QString::fromStdString(L("IdentityClient.Mac.Push.Button.Cancel", "Cancel request"))),
        retrypushNotificationBtn->parentWidget());
    pushCancelBtn->setObjectName("pushCancelBtn");
    pushCancelBtn->setProperty("action", QStringLiteral("cancelPush_click:"));
    // Shares its place with the retry button, so one must be hidden while the other shows;
    // showPushSent and pushFinished keep to that.
    pushCancelBtn->setGeometry(retrypushNotificationBtn->geometry());
    pushCancelBtn->setFlat(true);
    // Qt ignores the shortcut while the button is hidden, so Escape cancels only during a push. A
    // later setText on this button would clear it.
    pushCancelBtn->setShortcut(QKeySequence(Qt::Key_Escape));
    QObject::connect(pushCancelBtn, &QPushButton::clicked, window_.frame().window,
                     [this] { cancelPush_click(); });
    styleSecondaryButton(pushCancelBtn);
  }
  if (pushCancelBtn != nullptr) pushCancelBtn->setHidden(!show);
}

void SignInPushPane::cancelPush_click() {
  if (window_.finished()) return;
  // Moves on even with no id yet: a push still on its way is then withdrawn by pushStarted when
  // its reply arrives.
  ++pushGeneration;
  const std::string old = std::exchange(pushId, std::string());
  if (!old.empty()) cancelOnQueue(old);
  pushFinished(L("IdentityClient.Mac.Push.Info.Cancelled", "The request was cancelled."));
}

// Brings back the retry button and the ways out under the message. It leaves pushId alone, so
// callers must have emptied it before.
void SignInPushPane::pushFinished(const std::string& message) {
  if (window_.finished()) return;
  stopPolling();
  if (pushCancelBtn != nullptr) pushCancelBtn->hide();
  logger().info("push ended: %{public}s", {message});
  lblMainInfoTitle->setText(platform::ui::shownText(message));
  retrypushNotificationBtn->show();
  QrCodeLoginBtn->show();
  showPasswordButtons(true);
}

void SignInPushPane::leave() {
  stopPolling();
  ++pushGeneration;
  if (pushCancelBtn != nullptr) pushCancelBtn->hide();
  if (!pushId.empty()) cancelOnQueue(std::exchange(pushId, std::string()));
}

// A poll already on its way is not recalled, which is why its answer is checked against pushId
// when it arrives.
void SignInPushPane::stopPolling() { stopTimer(main_, authPushNotificationPoolTimer); }

}  // namespace varovuruz
