/*
 * Runs the sign-in window from its building to the single result it gives the authorization
 * engine. showWindow() builds the panes, prepares the look and connects the buttons; status
 * replies then set up the panes and choose the online or offline one. Approvals from the polling
 * roads pass through signInWith() and loginWith() into process_login(), which checks the password,
 * writes the context and then sets the result. The finished flag is kept both in the window and in
 * the shared poll state, so that late replies are dropped once the evaluation has ended.
 */
#include "plugin/screens/signin_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "platform/base/json.h"
#include "platform/directory/password_check.h"
#include "platform/log/log.h"
#include "platform/ui/shown_text.h"
#include "plugin/frame/texts.h"
#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

// Brings work from the poll queue to the main thread. The checks are made when the work runs, not
// when it is posted, because the window may finish or be destroyed in between; such work is
// dropped silently. The caller must pass a live state, since its main thread is used at once.
void signin::toMain(const std::shared_ptr<PollState>& state,
                    std::function<void(RorezovSignInEx&)> work) {
  std::weak_ptr<PollState> weak = state;
  // Only a weak pointer is captured, so waiting work does not keep the poll state alive.
  state->main->post([weak, work = std::move(work)] {
    auto alive = weak.lock();
    if (!alive || alive->window == nullptr || alive->finished) return;
    work(*alive->window);
  });
}

// Reads the list strictly: an entry that is no object, or any field that is no string, empties the
// whole result, even pairs already read. An entry without "local" is only skipped, and a missing
// name falls back to the local one. So
// [{"local":"alice","name":"Alice"},{"local":"bob"},{"name":"Eve"}] gives (alice, Alice) and (bob,
// bob).
std::vector<std::pair<std::string, std::string>> parsePushUsers(const std::string& json) {
  std::vector<std::pair<std::string, std::string>> users;
  auto parsed = platform::json::parse(json);
  if (!parsed || !parsed->is_array()) return users;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return {};
    std::optional<std::string> local, name;
    for (const auto& [key, field] : item.items()) {
      if (!field.is_string()) return {};
      if (key == "local") local = field.get<std::string>();
      if (key == "name") name = field.get<std::string>();
    }
    if (!local) continue;
    users.emplace_back(*local, name.value_or(*local));
  }
  return users;
}

// Members are built in the order the header declares them, whatever the order here. The panes get
// a reference to a window that is still being built, so their constructors must not use members
// declared after them.
RorezovSignInEx::RorezovSignInEx(SignInEnvironment environment)
    : env_(environment),
      main_(env_.main),
      requests_(std::make_unique<RequestQueue>("com.ziruvod.identity.poll", main_, env_.daemon)),
      poll_(std::make_shared<PollState>()),
      frame_(main_),
      backdrop_(env_.screens),
      qr_(*this),
      password_(*this),
      push_(*this),
      offline_(*this),
      enrolment_(*this),
      ending_(*this, main_, env_.login) {
  // The state is filled before any road starts polling; toMain() delivers nothing until its window
  // pointer is set.
  poll_->requests = requests_->handle();
  poll_->clock = &main_.clock();
  poll_->main = &main_;
  poll_->window = this;
}

// close() still uses the widgets, so they are deleted last. Clearing the pointer in between makes
// work still waiting on the main thread find no window. The widget pointer is null if the window
// is already gone, and deleting null does nothing.
RorezovSignInEx::~RorezovSignInEx() {
  close();
  poll_->window = nullptr;
  delete frame_.window.data();
}

bool RorezovSignInEx::lockedPending() const { return poll_->lockedPending; }

void RorezovSignInEx::buildLayout() {
  frame_.build();
  // The help sits right above the push button; a recipient chooser pushes it further up.
  frame_.tabOnline = frame_.addPane("tabOnline");
  qr_.build(frame_.tabOnline);
  frame_.tabOffline = frame_.addPane("tabOffline");
  offline_.build(frame_.tabOffline);
  frame_.tabPushNotification = frame_.addPane("tabPushNotification");
  push_.build(frame_.tabPushNotification);
  frame_.tabUserlogin = frame_.addPane("tabUserlogin");
  enrolment_.build(frame_.tabUserlogin);
  frame_.tabOtherUser = frame_.addPane("tabOtherUser");
  password_.build(frame_.tabOtherUser);
  frame_.buildFooter();
}

// A second call does nothing. The order counts: prepareUI() needs the built widgets and the logo,
// and connectActions() finds only buttons that exist by then.
void RorezovSignInEx::showWindow() {
  if (shown_) return;
  shown_ = true;
  buildLayout();
  logger().info("sign-in screen loaded (%{public}s)", {isPrivilegeMode ? "privilege" : "login"});
  env_.branding.loadTexts();
  tenantLogo = env_.branding.logo();
  poll_->tenantLogo = tenantLogo;
  prepareUI();
  connectActions();
}

// Each button names its handler in its "action" property, and this is where the names become
// calls. A button with an unlisted name stays unconnected here, so a new action needs a branch of
// its own.
void RorezovSignInEx::connectActions() {
  for (auto* button : frame_.window->findChildren<QPushButton*>()) {
    const QString action = button->property("action").toString();
    std::function<void()> target;
    if (action == "defaultlogin_click:")
      target = [this] { password_.defaultlogin_click(); };
    else if (action == "signInClick:")
      target = [this] { password_.signInClick(); };
    else if (action == "passwordless_click:")
      target = [this] { qr_.passwordless_click(); };
    else if (action == "sendPushNotification_click:")
      target = [this] { push_.sendPushNotification_click(); };
    else if (action == "offline_submitClick:")
      target = [this] { offline_.offline_submitClick(); };
    else if (action == "userlogin_ProceedClick:")
      target = [this] { enrolment_.userlogin_ProceedClick(); };
    else if (action == "userlogin_CanelClick:")
      target = [this] { enrolment_.userlogin_CanelClick(); };
    // With the window widget as context, Qt drops the connection when that widget is destroyed, so
    // the captured pointer is not used through it afterwards.
    if (target) QObject::connect(button, &QPushButton::clicked, frame_.window, target);
  }
}

void RorezovSignInEx::prepareUI() {
  offline_.useFixedFont();

  QWidget* window = frame_.window;
  window->setProperty("canBecomeVisibleWithoutLogin", true);
  window->show();
  window->raise();
  window->activateWindow();

  frame_.circularProgressbarView->show();
  frame_.offlineImageView->hide();
  frame_.onlineImageView->hide();
  frame_.centerQRCodeImageView->hide();
  frame_.backgroundImageView->hide();

  qr_.scheduleStart();

  frame_.circularProgressbarView->setColor(Qt::white);
  frame_.circularProgressbarView->displayIfNeeded();
  // Only the login window gets a backdrop; in privilege mode none is made.
  if (!isPrivilegeMode) backdrop_.createBackgroundWindow(window, frame_.copyRightView);

  Texts::shared().localize(window);
  Texts::shared().localize(frame_.copyRightView);
  // Has to come before the information line gets its colour, or the general styling could replace
  // it.
  frame_.styleSubviews();
  // The information line stays red over the white of the other labels.
  frame_.infoMsg->setStyleSheet("color: #ff453a;");

  frame_.showLogo(tenantLogo);
  stylePrimaryButton(qr_.pushButton(),
                     QString::fromStdString(
                         L("IdentityClient.Mac.Push.Button.SendPush", "Send a Push Notification")));
  // The window was raised before the backdrop was created, so it is brought to the front once
  // more.
  window->raise();
  window->activateWindow();
  qr_.pushButton()->hide();
}

// Posting puts the focus change after the work now running on the main thread. The field may be
// deleted or the window destroyed by then; both are checked before anything is touched.
void RorezovSignInEx::focusField(QWidget* field) {
  QPointer<QWidget> target = field;
  QPointer<QWidget> window = frame_.window;
  std::weak_ptr<PollState> weak = poll_;
  main_.post([weak, window, target] {
    auto state = weak.lock();
    if (!state || state->window == nullptr || !target) return;
    window->raise();
    window->activateWindow();
    target->setFocus();
  });
}

void RorezovSignInEx::showInfo(const std::string& text) {
  if (finished_) return;
  const QString shown = platform::ui::shownText(text);
  QLabel* infoMsg = frame_.infoMsg;
  infoMsg->setText(shown);
  infoMsg->show();
  if (auto* help = qr_.helpLabel()) help->hide();
  // Stopping the earlier timer gives each message its own full time: one shown at 4 s stays until
  // 10 s and is not cut off at 6 s by its predecessor.
  stopTimer(main_, infoHideTimer);
  infoHideTimer = main_.postAfter(seconds(kInfoShown), [this, infoMsg, shown] {
    infoHideTimer = 0;
    // Other methods write to this label without touching the timer. If a message from 0 s is
    // replaced by a failed password check at 3 s, the texts differ at 6 s and the newer one stays.
    if (infoMsg->text() != shown) return;
    infoMsg->hide();
    if (auto* help = qr_.helpLabel()) help->show();
  });
}

// The flags have different defaults. listUsers and passwordLogin are off only at an explicit
// "false", while configured, locked and branding are on only at an explicit "true". A missing
// recipient list is read as an empty one.
Status RorezovSignInEx::readStatus(const DaemonClient::Reply& reply) {
  Status status;
  // Every status the daemon gives says whether the machine is configured.
  status.answered = reply.count("configured") != 0;
  status.configured = value(reply, "configured") == "true";
  status.pushUser = value(reply, "pushUser");
  status.pushLocalUser = value(reply, "pushLocalUser");
  status.pushUserName = value(reply, "pushUserName");
  status.listUsers = value(reply, "listUsers") != "false";
  status.pushUsers = parsePushUsers(reply.count("pushUsers") ? reply.at("pushUsers") : "[]");
  status.locked = value(reply, "locked") == "true";
  status.passwordLogin = value(reply, "passwordLogin") != "false";
  status.passwordOnStockScreen = value(reply, "passwordScreen") == "macos";
  status.branding = value(reply, "branding") == "true";
  return status;
}

void RorezovSignInEx::applyStatus(const Status& status, bool online) {
  applyStatusSettings(status);
  resumeServicePane(online);
}

// The pane is chosen first and the polls are restarted after it, so this also serves to bring a
// window back whose polls were stopped.
void RorezovSignInEx::resumeServicePane(bool online) {
  if (online)
    qr_.SetOnLineMode();
  else
    offline_.SetOfflineMode();
  restartPolls();
}

void RorezovSignInEx::restartPolls() {
  qr_.restartPollTimer();
  // The unlock poll belongs to the login window alone; in privilege mode it is not restarted.
  if (!isPrivilegeMode) offline_.restartUnlockTimer();
}

void RorezovSignInEx::applyStatusSettings(const Status& status) {
  push_.applySettings(status);
  poll_->lockedPending = status.locked;
  password_.applySettings(status);
  if (status.branding) frame_.showBranding(tenantLogo);
  QLabel* infoMsg = frame_.infoMsg;
  // The text also serves as the mark of who wrote the line. Once the machine is configured, the
  // line is cleared only if it still holds exactly these words, so another message on show
  // survives a new status.
  const QString notConfigured = QString::fromStdString(
      L("IdentityClient.Mac.Error.NotConfigured",
        "This Mac is not configured for Ziruvod Identity yet. Use the default sign-in."));
  if (!status.configured) {
    infoMsg->setText(notConfigured);
    infoMsg->show();
  } else if (infoMsg->text() == notConfigured) {
    infoMsg->clear();
    infoMsg->hide();
  }
}

// The daemon was away at the start and has answered now: its settings take the place of the
// defaults the window started with.
void RorezovSignInEx::applyLateStatus(const Status& status) {
  applyStatusSettings(status);
  // Shown anew only if the service pane is on show already; a person who has opened another pane
  // is not pulled away from it.
  if (qr_.servicePaneShows()) qr_.showServicePane();
}

// The one place where the evaluation is allowed. A failed check returns with the window
// unfinished, so the person can try again; after a good one the polls stop, the context is written
// and the result follows.
void RorezovSignInEx::process_login(const std::string& userName, const std::string& passWord,
                                    platform::directory::PasswordOrigin origin) {
  if (finished_) return;
  frame_.infoMsg->setText({});
  // Takes off at most one closing NUL. The context gets the strings as passed, the check gets them
  // without it: "alice" with its NUL is 6 bytes in the context and 5 in the check.
  auto strip = [](std::string text) {
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  };
  const std::string user = strip(userName);
  if (!env_.login.checkPassword(user, strip(passWord), origin)) {
    logger().info("password check failed for %{private}s", {user});
    frame_.infoMsg->setText(
        QString::fromStdString(L("IdentityClient.Mac.UserLogin.Error.InvalidCredentials",
                                 "Invalid credentials, please try again.")));
    frame_.infoMsg->show();
    return;
  }
  frame_.showSuccess();
  // Without callbacks or an engine there is nobody to answer, so the method ends with the success
  // view and leaves the window unfinished.
  if (!mechCallbacks || !mechEngine) return;
  // These values only point into the caller's strings, which must therefore stay unchanged until
  // both context calls are made. The cast is needed because the structure holds a non-const
  // pointer.
  AuthorizationValue name{userName.size(), const_cast<char*>(userName.data())};
  AuthorizationValue secret{passWord.size(), const_cast<char*>(passWord.data())};
  // One result per evaluation: nothing after this point may write or answer again.
  finished_ = true;
  // The shared flag makes toMain() drop replies that are already queued, which stopping the polls
  // would not catch.
  poll_->finished = true;
  qr_.stop();
  offline_.stopUnlockPoll();
  push_.stopPolling();
  mechCallbacks->SetContextValue(*mechEngine, "username", kAuthorizationContextFlagExtractable,
                                 &name);
  mechCallbacks->SetContextValue(*mechEngine, "password", kAuthorizationContextFlagExtractable,
                                 &secret);
  // The fields are emptied only after the context calls have used the password.
  password_.clearPassword();
  enrolment_.clearPassword();
  // The result comes after both context values, because the engine may go on as soon as it has it.
  const OSStatus status = mechCallbacks->SetResult(*mechEngine, kAuthorizationResultAllow);
  if (status != errAuthorizationSuccess) {
    logger().error("setting the result failed: %d", {static_cast<int>(status)});
    return;
  }
  ending_.waitForDesktop();
}

// Ends with "user cancelled" and writes no name or password, so the engine gets no sign-in from
// this window.
void RorezovSignInEx::finishHandedOver() {
  // One result per evaluation: the window is finished before the engine hears of it.
  finished_ = true;
  poll_->finished = true;
  if (mechCallbacks && mechEngine)
    mechCallbacks->SetResult(*mechEngine, kAuthorizationResultUserCanceled);
  close();
}

// Can run more than once, for example from the host and again from the destructor, so each step
// must bear being repeated and the widget is tested before use.
void RorezovSignInEx::close() {
  closed_ = true;
  finished_ = true;
  poll_->finished = true;
  qr_.stop();
  ending_.stop();
  offline_.stopUnlockPoll();
  push_.stopPolling();
  stopTimer(main_, infoHideTimer);
  backdrop_.close();
  frame_.dropFooter();
  if (frame_.window) frame_.window->close();
  // The window is gone for good: what it asked lets go of it, and nothing of it is left running.
  requests_->close();
}

void RorezovSignInEx::signInWith(const DaemonClient::Reply& reply, Road answered,
                                 uint64_t askedAt) {
  // Where nothing was opened since the road asked, it ends here: its poll stops before the check
  // and stays stopped if that fails. A pane opened since, and the roads that did not answer, owe
  // the spent approval nothing and keep their polls: a failed check leaves the pane on show
  // working, and a sign-in stops every poll itself.
  if (askedAt == paneGeneration_) {
    switch (answered) {
      case Road::qr:
        qr_.stopPolling();
        break;
      case Road::push:
        push_.stopPolling();
        break;
      case Road::unlock:
        offline_.stopUnlockPoll();
        break;
    }
  }
  // Reached whatever the generation: an approval signs the person in even if its pane has been
  // left.
  loginWith(reply);
}

// A reply without "kind" is treated as "link". Only the exact word "true" makes the account name
// fixed.
void RorezovSignInEx::enrolWith(const DaemonClient::Reply& reply) {
  enrolment_.showUserLoginScreen(value(reply, "user"), value(reply, "grant"),
                                 value(reply, "fixed") == "true",
                                 reply.count("kind") != 0 ? reply.at("kind") : "link");
}

// Adds the closing NUL that process_login() takes off again for the check but counts in the
// context values. The origin tells the check that the password came from the daemon and was not
// typed.
void RorezovSignInEx::loginWith(const DaemonClient::Reply& reply) {
  std::string user = value(reply, "user");
  std::string pass = value(reply, "password");
  user.push_back('\0');
  pass.push_back('\0');
  process_login(user, pass, platform::directory::PasswordOrigin::handedBack);
}

}  // namespace varovuruz
