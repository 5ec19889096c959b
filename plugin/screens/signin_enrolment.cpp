// The enrolment pane: when an approval cannot end in a sign-in by itself the daemon gives a grant,
// and the person types one password to link an existing Mac account, create one or bring its
// password up to date.
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <climits>
#include <set>

#include "plugin/frame/texts.h"
#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

namespace {

// The least height the help label gets, even for a single line of text.
constexpr int kHelpFloor = 37;

std::string createHelp() {
  return L("IdentityClient.Mac.UserLogin.Help.CreateAccount",
           "A Mac account will be created for you. Enter your Rorezov password once; it becomes "
           "the password of this Mac account.");
}
std::string syncHelp() {
  return L("IdentityClient.Mac.UserLogin.Help.PasswordChanged",
           "Your Rorezov password changed. Enter the new password once to update this Mac "
           "account.");
}
std::string linkHelp() {
  return L("IdentityClient.Mac.UserLogin.Help.PermissionRequired",
           "Permission required to continue with passwordless authentication. Enter your "
           "credentials.");
}

// INT_MAX leaves the height open, so the rectangle grows as far as wrapping at `width` needs.
int wrappedHeight(const QFont& font, int width, const QString& text) {
  return QFontMetrics(font)
      .boundingRect(QRect(0, 0, width, INT_MAX), Qt::TextWordWrap, text)
      .height();
}

// Searches depth first and knows the label by its exact text, so it finds the help only while that
// shows one of `texts`.
QLabel* findHelp(QWidget* view, const std::set<QString>& texts) {
  for (QObject* child : view->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (widget == nullptr) continue;
    if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && texts.count(label->text()))
      return label;
    if (QLabel* found = findHelp(widget, texts)) return found;
  }
  return nullptr;
}

// Fits the help into the room above its bottom edge, which stays where it is.
void fitHelp(QLabel* label) {
  label->setWordWrap(true);
  // With the label at y 6 and 52 high, the bottom is 58 and 56 are available. Text needing 45
  // gives a height of 45 at y 13; text needing 70 gets the smaller font and at most 56, which puts
  // it at y 2.
  const QRect frame = label->geometry();
  const int bottom = frame.y() + frame.height();
  // Seen from the bottom of the superview: its height less the label's lower edge, less 2.
  const int available = std::max(bottom - 2, kHelpFloor);
  const int needed = wrappedHeight(label->font(), frame.width(), label->text());
  if (available < needed) {
    QFont smaller = QApplication::font();
    // One point less than before but never under 11, which also covers a font sized in pixels,
    // whose point size reads -1.
    smaller.setPointSizeF(std::max(label->font().pointSizeF() - 1, 11.0));
    label->setFont(smaller);
  }
  const int height = std::min(
      std::max(wrappedHeight(label->font(), frame.width(), label->text()), kHelpFloor), available);
  label->setGeometry(frame.x(), bottom - height, frame.width(), height);
}

}  // namespace

// Gives the help and the password placeholder for a grant's kind. Anything but "create" and "sync"
// counts as linking and gets the plain "Password" placeholder.
std::pair<std::string, std::string> RorezovSignInEx::enrollTexts(const std::string& kind) {
  const std::string rorezovPassword =
      L("IdentityClient.Mac.UserLogin.Placeholder.RorezovPassword", "Rorezov password");
  if (kind == "create") return {createHelp(), rorezovPassword};
  if (kind == "sync") return {syncHelp(), rorezovPassword};
  return {linkHelp(), L("IdentityClient.Mac.Label.Password", "Password")};
}

// Null before the tab exists or when no label in it shows one of the three texts, so callers must
// check.
QLabel* RorezovSignInEx::enrollHelpLabel() const {
  if (tabUserlogin == nullptr) return nullptr;
  const std::set<QString> texts = {QString::fromStdString(createHelp()),
                                   QString::fromStdString(syncHelp()),
                                   QString::fromStdString(linkHelp())};
  return findHelp(tabUserlogin, texts);
}

void RorezovSignInEx::showUserLoginScreen(const std::string& prefillUsername,
                                          const std::string& grant, bool fixed,
                                          const std::string& kind) {
  if (finished_) return;
  const auto [help, placeholder] = enrollTexts(kind);
  if (QLabel* label = enrollHelpLabel()) {
    label->setText(QString::fromStdString(help));
    if (label->parentWidget() != nullptr) fitHelp(label);
  }
  UserLogin_txtPassword->setPlaceholderText(QString::fromStdString(placeholder));
  enrollGrant = grant;
  // Unset for a name the person may edit; Proceed then reads the field.
  enrollFixedUser_ = fixed ? std::optional(prefillUsername) : std::nullopt;
  poll_->awaitingUserPassword = true;
  // Answers still under way carry the old number and are dropped when they arrive.
  ++paneGeneration_;
  // Both timers rest while the person types; cancelling restarts the poll timer, and the unlock
  // timer only outside privilege mode.
  stopTimer(authPoolTimer);
  stopTimer(authAutoUnlockTimer);

  for (QWidget* hidden :
       {static_cast<QWidget*>(onlineImageView), static_cast<QWidget*>(centerQRCodeImageView)})
    hidden->hide();
  offlineImageView->show();
  for (QWidget* hidden : {static_cast<QWidget*>(circularProgressbarView), tabOnline, tabOffline,
                          tabOtherUser, tabPushNotification})
    hidden->hide();
  tabUserlogin->show();

  UserLogin_txtUsername->setText(QString::fromStdString(prefillUsername));
  UserLogin_txtUsername->setReadOnly(fixed);
  UserLogin_txtPassword->clear();
  UserLogin_proceedBtn->setText(
      QString::fromStdString(L("IdentityClient.Mac.Button.Proceed", "Proceed")));
  // The cursor goes to the first thing still to be typed: the name if none was given, else the
  // password.
  focusField(prefillUsername.empty() ? UserLogin_txtUsername : UserLogin_txtPassword);
}

void RorezovSignInEx::userlogin_ProceedClick() {
  // One "enroll" at a time: each counts towards the grant's few attempts.
  if (finished_ || enrollInFlight_) return;
  infoMsg->hide();
  // A name the daemon fixed goes back as it came, whatever the field shows.
  const std::string user =
      enrollFixedUser_ ? *enrollFixedUser_ : UserLogin_txtUsername->text().toStdString();
  const std::string pass = UserLogin_txtPassword->text().toStdString();
  const std::string grant = enrollGrant;
  // The field is emptied as soon as its text is copied, so it does not go on holding the password
  // while the daemon answers.
  UserLogin_txtPassword->clear();
  UserLogin_proceedBtn->setText(
      QString::fromStdString(L("IdentityClient.Mac.Button.Proceeding", "Proceeding...")));
  enrollInFlight_ = true;
  const uint64_t generation = paneGeneration_;
  // The job holds the state weakly, so a request still queued does not keep it alive. It is locked
  // again on the GUI thread because it may have gone after the call.
  std::weak_ptr<PollState> weak = poll_;
  pollQueue().async([weak, user, pass, grant, generation] {
    auto state = weak.lock();
    if (!state) return;
    DaemonClient::Reply reply =
        state->call("enroll", {{"grant", grant}, {"user", user}, {"password", pass}});
    state->main->post([weak, reply, generation] {
      auto alive = weak.lock();
      if (!alive || alive->window == nullptr) return;
      RorezovSignInEx& window = *alive->window;
      // Cleared before the checks below, so an answer nobody waits for still lets the next Proceed
      // through.
      window.enrollInFlight_ = false;
      if (alive->finished || window.finished_) return;
      // Cancelled (or left) while the answer was on its way: nobody waits for it any more.
      if (generation != window.paneGeneration_) return;
      if (value(reply, "ok") == "true") {
        window.poll_->awaitingUserPassword = false;
        window.enrollGrant.clear();
        window.enrollFixedUser_.reset();
        std::string name = value(reply, "user");
        std::string secret = value(reply, "password");
        // Both strings are passed on with a trailing zero byte that counts in their size.
        name.push_back('\0');
        secret.push_back('\0');
        window.process_login(name, secret, platform::directory::PasswordOrigin::handedBack);
        return;
      }
      window.UserLogin_proceedBtn->setText(
          QString::fromStdString(L("IdentityClient.Mac.Button.Proceed", "Proceed")));
      window.UserLogin_txtPassword->clear();
      // A refusal without a usable message falls back to the invalid credentials text. The grant
      // is kept, so the person can try again.
      auto text = Texts::shared().message(
          reply.count("message") ? std::optional(reply.at("message")) : std::nullopt);
      window.showInfo(text.value_or(L("IdentityClient.Mac.UserLogin.Error.InvalidCredentials",
                                      "Invalid credentials, please try again.")));
    });
  });
}

// Forgets the grant and the fixed name, then finds out on the poll queue whether to return to
// online or offline mode.
void RorezovSignInEx::userlogin_CanelClick() {
  if (finished_) return;
  infoMsg->hide();
  poll_->awaitingUserPassword = false;
  enrollGrant.clear();
  enrollFixedUser_.reset();
  // The raised number makes a pending "enroll" answer stale and also marks this request: if
  // another pane opens before initMainCP returns, its result is dropped too.
  const uint64_t generation = ++paneGeneration_;
  std::weak_ptr<PollState> weak = poll_;
  pollQueue().async([weak, generation] {
    auto state = weak.lock();
    if (!state) return;
    const bool ok = initMainCP(*state);
    toMain(state, [ok, generation](RorezovSignInEx& window) {
      if (generation != window.paneGeneration_) return;
      if (ok)
        window.SetOnLineMode();
      else
        window.SetOfflineMode();
      window.restartPollTimer();
      if (!window.isPrivilegeMode) window.restartUnlockTimer();
    });
  });
}

}  // namespace varovuruz
