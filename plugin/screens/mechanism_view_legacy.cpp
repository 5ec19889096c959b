/*
 * Moves an in-window sign-in screen between its panes by hiding and showing widgets held in
 * guarded pointers. Handlers are reached by direct calls or by name through performSelector, whose
 * table maps each name to a member function. Pane state is kept nowhere else: authModeEx reads it
 * back from the widgets' own hidden flags, so what one handler hides decides what the next one
 * does. Typed and notified credentials both end in process_login, which has an empty body.
 */
#include "plugin/screens/mechanism_view_legacy.h"

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <map>

#include "platform/base/paths.h"

namespace varovuruz {
namespace {

constexpr char kQrCodeImage[] = "/usr/local/var/RorezovCP/qrCode.png";

// Outlets may be unconnected or already destroyed, in which case the pointer is null and the call
// does nothing.
void setShown(QWidget* outlet, bool shown) {
  if (outlet != nullptr) outlet->setHidden(!shown);
}

// An unconnected field reads as an empty text, so callers cannot tell it from a blank one.
std::string text(const QLineEdit* field) {
  return field != nullptr ? field->text().toStdString() : std::string();
}

// The older screen's timers never run, so stopping one only forgets it.
void stop(std::optional<LegacyInViewSignIn::TimerId>& timer) { timer.reset(); }

}  // namespace

LegacyInViewSignIn::LegacyInViewSignIn(const NetworkReachability& reachability)
    : reachability_(reachability) {}

// Tests the widget's own hidden flag rather than isVisible, so a pane still counts as showing
// while the window around it is not on screen.
bool LegacyInViewSignIn::showing(const QWidget* outlet) {
  return outlet != nullptr && !outlet->isHidden();
}

void LegacyInViewSignIn::hideLegacyPanes() {
  setShown(tabOtherUser, false);
  setShown(tabOffline, false);
  setShown(tabOnline, false);
}

void LegacyInViewSignIn::enableLegacyFields(bool enabled) {
  if (username) username->setEnabled(enabled);
  if (password) password->setEnabled(enabled);
}

// Without a tenant the screen used to try again every second; that retry is never started, so
// the live view runs no timer of this screen.
void LegacyInViewSignIn::InitQRCodeEx() {
  stop(authInitModeTimer);
  if (!AppConfiguration::shared()->tenantURL().empty()) startApiPoolThread();
}

// Called on the main thread like every handler, so the work runs here. The 3 s reachability
// timer it used to start is not started.
void LegacyInViewSignIn::startApiPoolThread() {
  setShown(progressQRCodeLoading, false);
  setShown(txtQRCodeLoading, false);
  // If the picture cannot be loaded the pixmap is null, and setting it clears whatever the label
  // showed before.
  if (imageView) {
    imageView->setPixmap(QPixmap(QString::fromStdString(platform::systemPath(kQrCodeImage))));
  }
  stop(authModeTimer);
}

void LegacyInViewSignIn::authModeEx() {
  // The person chose the user-name pane, so a change in the network must not replace it.
  if (showing(tabOtherUser)) return;
  const bool reachable = reachability_.isReachable();
  // Acts only when the pane showing disagrees with the network. With the offline pane up and the
  // network back, the first call swaps the panes and a second finds nothing to change. With
  // neither pane showing, nothing is opened.
  if (reachable && showing(tabOffline)) {
    setShown(tabOnline, true);
    setShown(tabOffline, false);
  } else if (!reachable && showing(tabOnline)) {
    setShown(tabOffline, true);
    setShown(tabOnline, false);
    setShown(progressQRCodeLoading, false);
    setShown(txtQRCodeLoading, false);
  }
}

void LegacyInViewSignIn::otherUserClick(QObject*) {
  setShown(tabOffline, false);
  setShown(tabOnline, false);
  setShown(tabOtherUser, true);
  setShown(defaultimageView, true);
  setShown(imageView, false);
  setShown(progressQRCodeLoading, false);
  setShown(txtQRCodeLoading, false);
  if (lockScreenMode) stop(apiPoolTimer);
}

void LegacyInViewSignIn::passwordlessUserClick(QObject*) {
  // Only one pane is shown and the opposite one is left as it is; this relies on otherUserClick
  // having hidden both.
  if (reachability_.isReachable())
    setShown(tabOnline, true);
  else
    setShown(tabOffline, true);
  setShown(tabOtherUser, false);
  setShown(defaultimageView, false);
  setShown(imageView, true);
}

void LegacyInViewSignIn::signInClick(QObject*) {
  process_login(text(username), text(password));
  bIsFirstAuth = false;
}

void LegacyInViewSignIn::signInOffineClick(QObject*) {
  if (!infoMsg) return;
  infoMsg->setText(QStringLiteral("Use the Ziruvod sign-in screen for offline sign-in."));
  infoMsg->setHidden(false);
}

void LegacyInViewSignIn::showHideControls(bool bPasswordLessUser) {
  // The two groups are always opposite: true hides the name and password controls and shows
  // otherUser with its label, false does the reverse. Unconnected outlets enter the list as null
  // and are skipped by setShown.
  for (QWidget* outlet : std::initializer_list<QWidget*>{username, password, signIn,
                                                         passwordLessUser, otherUserLabel})
    setShown(outlet, !bPasswordLessUser);
  setShown(otherUser, bPasswordLessUser);
  setShown(passwordlessUserLabel, bPasswordLessUser);
}

// Only a map whose every value is a text counts; anything else is ignored.
void LegacyInViewSignIn::remoteLoadView(const QVariant& noti) {
  // The type must match exactly, because toMap would also convert other types.
  if (noti.metaType() != QMetaType::fromType<QVariantMap>()) return;
  const QVariantMap object = noti.toMap();
  // One value of another type rejects the whole notification, even under an unrelated key; without
  // this, toString would turn a number 5 into "5".
  for (const QVariant& value : object) {
    if (value.metaType() != QMetaType::fromType<QString>()) return;
  }
  if (object.value("command").toString() != "process_login") return;
  // Both keys must be present, but their texts may be empty.
  if (!object.contains("username") || !object.contains("password")) return;
  // Each text carries a terminating NUL counted in its size, so "ayse" is passed as five bytes;
  // signInClick passes its texts without one.
  process_login(object.value("username").toString().toStdString() + '\0',
                object.value("password").toString().toStdString() + '\0');
}

void LegacyInViewSignIn::activeTiming() {
  std::fputs("timer block executed\n", stdout);
  std::fflush(stdout);
}

std::string LegacyInViewSignIn::shellAdmin(const std::string&) {
  std::fputs("shellAdmin: running commands with administrator privileges is not supported\n",
             stdout);
  std::fflush(stdout);
  return "";
}

void LegacyInViewSignIn::process_login(const std::string&, const std::string&) {}
void LegacyInViewSignIn::write_log(const std::string&) {}
void LegacyInViewSignIn::loadConfigSettings() {}
void LegacyInViewSignIn::refreshQRCodeEx() {}
void LegacyInViewSignIn::gotoNextScreen() {}
void LegacyInViewSignIn::closeClick(QObject*) {}
void LegacyInViewSignIn::restartClick(QObject*) {}
void LegacyInViewSignIn::shutdownClick(QObject*) {}
void LegacyInViewSignIn::userLogin_procedd_click(QObject*) {}
void LegacyInViewSignIn::userLogin_cancel_click(QObject*) {}

bool LegacyInViewSignIn::performSelector(std::string_view selector, const QVariant& argument) {
  using Action = std::function<void(LegacyInViewSignIn&, const QVariant&)>;
  // Handlers called by name get a null sender, so they must not rely on it.
  auto click = [](void (LegacyInViewSignIn::*handler)(QObject*)) -> Action {
    return [handler](LegacyInViewSignIn& self, const QVariant&) { (self.*handler)(nullptr); };
  };
  auto plain = [](void (LegacyInViewSignIn::*handler)()) -> Action {
    return [handler](LegacyInViewSignIn& self, const QVariant&) { (self.*handler)(); };
  };
  // Built once, on the first call, and shared by every instance: the actions capture only member
  // pointers and receive the object as an argument. The keys are views of string literals, which
  // live as long as the table.
  static const std::map<std::string_view, Action> actions = {
      {"otherUserClick:", click(&LegacyInViewSignIn::otherUserClick)},
      {"passwordlessUserClick:", click(&LegacyInViewSignIn::passwordlessUserClick)},
      {"signInClick:", click(&LegacyInViewSignIn::signInClick)},
      {"signInOffineClick:", click(&LegacyInViewSignIn::signInOffineClick)},
      {"closeClick:", click(&LegacyInViewSignIn::closeClick)},
      {"restartClick:", click(&LegacyInViewSignIn::restartClick)},
      {"shutdownClick:", click(&LegacyInViewSignIn::shutdownClick)},
      {"userLogin_procedd_click:", click(&LegacyInViewSignIn::userLogin_procedd_click)},
      {"userLogin_cancel_click:", click(&LegacyInViewSignIn::userLogin_cancel_click)},
      {"InitQRCodeEx", plain(&LegacyInViewSignIn::InitQRCodeEx)},
      {"authModeEx", plain(&LegacyInViewSignIn::authModeEx)},
      {"refreshQRCodeEx", plain(&LegacyInViewSignIn::refreshQRCodeEx)},
      {"activeTiming", plain(&LegacyInViewSignIn::activeTiming)},
      {"remoteLoadViewWithNoti:",
       [](LegacyInViewSignIn& self, const QVariant& object) { self.remoteLoadView(object); }},
  };
  const auto it = actions.find(selector);
  // The match is exact, colon included: "authModeEx" is found, "authModeEx:" is not. True means
  // only that a handler ran, even one with an empty body.
  if (it == actions.end()) return false;
  it->second(*this, argument);
  return true;
}

}  // namespace varovuruz
