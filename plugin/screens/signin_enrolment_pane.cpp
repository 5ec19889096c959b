/*
 * Asks for one password on behalf of a daemon grant and turns the answer into a sign-in or another
 * try. build() must come first, as it makes the fields the other methods fill and read.
 * showUserLoginScreen stores the grant and any fixed name, quiets the other panes and shows the
 * tab; Proceed sends "enroll" from the poll queue and handles the reply on the GUI thread, while
 * cancel goes back to the service pane. The window's pane generation, noted before each request,
 * tells whether its answer still concerns the pane on show.
 */
#include "plugin/screens/signin_enrolment_pane.h"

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

// Bounds both the room and the height, so the cap in fitHelp cannot fall below the smallest
// height.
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

// Measures the text wrapped at word breaks; only the width limits it.
int wrappedHeight(const QFont& font, int width, const QString& text) {
  return QFontMetrics(font)
      .boundingRect(QRect(0, 0, width, INT_MAX), Qt::TextWordWrap, text)
      .height();
}

// Nested widgets are searched too, each before its next sibling; the first label whose whole text
// is in the set wins.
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
  // build() puts the label at y 6 with a height of 52, so the bottom is 58 and 56 are available;
  // text 40 high moves it to y 18. The bottom comes out the same on each call, so reopening the
  // pane does not shift it.
  const QRect frame = label->geometry();
  const int bottom = frame.y() + frame.height();
  // Seen from the bottom of the superview: its height less the label's lower edge, less 2.
  const int available = std::max(bottom - 2, kHelpFloor);
  const int needed = wrappedHeight(label->font(), frame.width(), label->text());
  if (available < needed) {
    QFont smaller = QApplication::font();
    // From the 12 points set in build() the first shrink gives 11, and a later one stays there.
    smaller.setPointSizeF(std::max(label->font().pointSizeF() - 1, 11.0));
    label->setFont(smaller);
  }
  const int height = std::min(
      std::max(wrappedHeight(label->font(), frame.width(), label->text()), kHelpFloor), available);
  label->setGeometry(frame.x(), bottom - height, frame.width(), height);
}

}  // namespace

void SignInEnrolmentPane::build(QWidget* tab) {
  // Kept for the help search; while it is null enrollHelpLabel() answers null.
  tab_ = tab;
  // The help grows upwards from its bottom edge when a longer text needs more room.
  QLabel* help = makeLabel(
      tab, "userLoginHelp",
      "Permission required to continue with passwordless authentication. Enter your credentials.",
      QRect(30, 6, kWidth - 60, 52));
  QFont helpFont = help->font();
  helpFont.setPointSize(12);
  help->setFont(helpFont);
  // Counted from the tab's top, the help ends at 58, the name takes 64 to 94, the password 100 to
  // 130, Proceed 138 to 170 and Cancel 178 to 208. A taller row has to push down those below it.
  UserLogin_txtUsername = makeField(tab, "UserLogin_txtUsername", "Username",
                                    QRect(kFieldX, 64, kFieldWidth, 30), false);
  UserLogin_txtPassword = makeField(tab, "UserLogin_txtPassword", "Password",
                                    QRect(kFieldX, 100, kFieldWidth, 30), true);
  UserLogin_proceedBtn =
      makeButton(tab, "UserLogin_proceedBtn", "Proceed",
                 "userlogin_ProceedClick:", QRect(kFieldX, 138, kFieldWidth, 32));
  makeButton(tab, "userLoginCancelBtn", "Cancel",
             "userlogin_CanelClick:", QRect(kFieldX, 178, kFieldWidth, 30));
}

// An unknown kind gets the linking texts, like a grant that links an existing account.
std::pair<std::string, std::string> SignInEnrolmentPane::enrollTexts(const std::string& kind) {
  const std::string rorezovPassword =
      L("IdentityClient.Mac.UserLogin.Placeholder.RorezovPassword", "Rorezov password");
  if (kind == "create") return {createHelp(), rorezovPassword};
  if (kind == "sync") return {syncHelp(), rorezovPassword};
  return {linkHelp(), L("IdentityClient.Mac.Label.Password", "Password")};
}

QLabel* SignInEnrolmentPane::enrollHelpLabel() const {
  if (tab_ == nullptr) return nullptr;
  const std::set<QString> texts = {QString::fromStdString(createHelp()),
                                   QString::fromStdString(syncHelp()),
                                   QString::fromStdString(linkHelp())};
  return findHelp(tab_, texts);
}

void SignInEnrolmentPane::clearPassword() {
  // Does nothing while there is no field yet.
  if (UserLogin_txtPassword != nullptr) UserLogin_txtPassword->clear();
}

void SignInEnrolmentPane::showUserLoginScreen(const std::string& prefillUsername,
                                              const std::string& grant, bool fixed,
                                              const std::string& kind) {
  if (window_.finished()) return;
  const auto [help, placeholder] = enrollTexts(kind);
  if (QLabel* label = enrollHelpLabel()) {
    label->setText(QString::fromStdString(help));
    if (label->parentWidget() != nullptr) fitHelp(label);
  }
  UserLogin_txtPassword->setPlaceholderText(QString::fromStdString(placeholder));
  enrollGrant = grant;
  enrollFixedUser_ = fixed ? std::optional(prefillUsername) : std::nullopt;
  // Stays set until a current successful answer or a cancel clears it; a refusal leaves it, since
  // the pane stays open.
  window_.pollState()->awaitingUserPassword = true;
  window_.openPane();
  window_.qr().stopPolling();
  window_.offline().stopUnlockPoll();
  // An approval kept from another road may open the pane over a push under way: it is withdrawn.
  window_.push().leave();

  SignInFrame& frame = window_.frame();
  // The casts give the list a single element type, which the range loop needs to deduce it.
  for (QWidget* hidden : {static_cast<QWidget*>(frame.onlineImageView),
                          static_cast<QWidget*>(frame.centerQRCodeImageView)})
    hidden->hide();
  frame.offlineImageView->show();
  for (QWidget* hidden : {static_cast<QWidget*>(frame.circularProgressbarView), frame.tabOnline,
                          frame.tabOffline, frame.tabOtherUser, frame.tabPushNotification})
    hidden->hide();
  frame.tabUserlogin->show();

  UserLogin_txtUsername->setText(QString::fromStdString(prefillUsername));
  UserLogin_txtUsername->setReadOnly(fixed);
  UserLogin_txtPassword->clear();
  UserLogin_proceedBtn->setText(
      QString::fromStdString(L("IdentityClient.Mac.Button.Proceed", "Proceed")));
  // A prefilled name leaves only the password to type, so the cursor starts there.
  window_.focusField(prefillUsername.empty() ? UserLogin_txtUsername : UserLogin_txtPassword);
}

void SignInEnrolmentPane::userlogin_ProceedClick() {
  // One "enroll" at a time: each counts towards the grant's few attempts.
  if (window_.finished() || enrollInFlight_) return;
  window_.frame().infoMsg->hide();
  // A name the daemon fixed goes back as it came, whatever the field shows.
  const std::string user =
      enrollFixedUser_ ? *enrollFixedUser_ : UserLogin_txtUsername->text().toStdString();
  const std::string pass = UserLogin_txtPassword->text().toStdString();
  // Copied by value, since the pane may already hold another grant by the time the queued job
  // runs.
  const std::string grant = enrollGrant;
  UserLogin_txtPassword->clear();
  UserLogin_proceedBtn->setText(
      QString::fromStdString(L("IdentityClient.Mac.Button.Proceeding", "Proceeding...")));
  enrollInFlight_ = true;
  const uint64_t generation = window_.paneGeneration();
  // Held weakly so that a queued job does not keep the state alive; both the job and its reply
  // give up quietly when it has gone.
  std::weak_ptr<PollState> weak = window_.pollState();
  window_.pollQueue().async([weak, user, pass, grant, generation] {
    auto state = weak.lock();
    if (!state) return;
    DaemonClient::Reply reply =
        state->call("enroll", {{"grant", grant}, {"user", user}, {"password", pass}});
    state->main->post([weak, reply, generation] {
      auto alive = weak.lock();
      if (!alive || alive->window == nullptr) return;
      RorezovSignInEx& window = *alive->window;
      SignInEnrolmentPane& pane = window.enrolment();
      // Reset ahead of every check that may return, or a stale answer would block Proceed from
      // then on.
      pane.enrollInFlight_ = false;
      if (alive->finished || window.finished()) return;
      const bool current = generation == window.paneGeneration();
      // The daemon has linked, made or updated the account by the time it hands the password
      // back: that signs the person in even when they cancelled or left meanwhile.
      if (value(reply, "ok") == "true") {
        // After a cancel the pane may already hold a newer grant, so only a current answer clears
        // these.
        if (current) {
          alive->awaitingUserPassword = false;
          pane.enrollGrant.clear();
          pane.enrollFixedUser_.reset();
        }
        window.loginWith(reply);
        return;
      }
      // Cancelled (or left) while the refusal was on its way: nobody waits for it any more.
      if (!current) return;
      pane.UserLogin_proceedBtn->setText(
          QString::fromStdString(L("IdentityClient.Mac.Button.Proceed", "Proceed")));
      // Whatever was typed during the request goes too, so the next try starts empty; the grant
      // stays for it.
      pane.UserLogin_txtPassword->clear();
      auto text = Texts::shared().message(
          reply.count("message") ? std::optional(reply.at("message")) : std::nullopt);
      // Shown when the reply carries no message or Texts has no wording for it.
      window.showInfo(text.value_or(L("IdentityClient.Mac.UserLogin.Error.InvalidCredentials",
                                      "Invalid credentials, please try again.")));
    });
  });
}

void SignInEnrolmentPane::userlogin_CanelClick() {
  if (window_.finished()) return;
  window_.frame().infoMsg->hide();
  window_.pollState()->awaitingUserPassword = false;
  enrollGrant.clear();
  enrollFixedUser_.reset();
  // Opening a pane here turns a refusal still under way stale, and the returned generation guards
  // the way back: if yet another pane opens before initMainCP answers, that one is left alone.
  const uint64_t generation = window_.openPane();
  std::weak_ptr<PollState> weak = window_.pollState();
  window_.pollQueue().async([weak, generation] {
    auto state = weak.lock();
    if (!state) return;
    // Asked on the poll queue so that the GUI thread does not wait for it.
    const bool ok = SignInQrPane::initMainCP(*state);
    toMain(state, [ok, generation](RorezovSignInEx& window) {
      if (generation != window.paneGeneration()) return;
      window.resumeServicePane(ok);
    });
  });
}

}  // namespace varovuruz
