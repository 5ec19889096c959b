/*
 * Builds the offline tab and sends two kinds of request to the daemon: a typed code, on a click,
 * and a repeating unlock poll. Both take the same path: the main thread sets an in-flight flag,
 * the poll queue makes the call while holding only a weak reference to PollState beforehand, and
 * the result is posted back to the main thread, which clears the flag and touches the widgets. The
 * fields are null until build has run, so it comes before the methods that use them. The pane
 * generation copied at the start lets a late answer find out that another pane was opened
 * meanwhile.
 */
#include "plugin/screens/signin_offline_pane.h"

#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "plugin/frame/texts.h"
#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

SignInOfflinePane::SignInOfflinePane(RorezovSignInEx& window)
    : window_(window), main_(window.mainThread()) {}

void SignInOfflinePane::build(QWidget* tab) {
  makeLabel(
      tab, "offlineHelp",
      "This Mac is offline. Enter the offline code for this Mac from the Ziruvod Identity app.",
      QRect(30, 0, kWidth - 60, 44));
  Offline_txtUsername =
      makeField(tab, "Offline_txtUsername", "Username", QRect(kFieldX, 50, kFieldWidth, 30), false);
  Offline_txtCode =
      makeField(tab, "Offline_txtCode", "Offline PIN", QRect(kFieldX, 86, kFieldWidth, 30), true);
  makeButton(tab, "offlineSubmitBtn", "Proceed",
             "offline_submitClick:", QRect(kFieldX, 124, kFieldWidth, 32));
  makeButton(tab, "offlineDefaultLoginBtn", "Login with password",
             "defaultlogin_click:", QRect(kFieldX, 164, kFieldWidth, 30));
}

void SignInOfflinePane::useFixedFont() {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The size of the field's present font is kept. Qt reports -1 for a font sized in pixels, and 15
  // points stand in then.
  fixed.setPointSizeF(
      Offline_txtCode->font().pointSizeF() > 0 ? Offline_txtCode->font().pointSizeF() : 15);
  Offline_txtCode->setFont(fixed);
}

void SignInOfflinePane::SetOfflineMode() {
  if (window_.finished()) return;
  SignInFrame& frame = window_.frame();
  frame.backgroundImageView->show();
  frame.offlineImageView->show();
  for (QWidget* hidden :
       std::initializer_list<QWidget*>{frame.onlineImageView, frame.centerQRCodeImageView,
                                       frame.circularProgressbarView, frame.tabPushNotification})
    hidden->hide();
  frame.tabOffline->show();
  for (QWidget* other : {frame.tabOnline, frame.tabOtherUser, frame.tabUserlogin}) other->hide();
  const SignInPushPane& push = window_.push();
  // Only an empty field is filled, so coming back to this pane does not overwrite a name the
  // person has typed.
  if (push.listsUsers() && !push.localUser().empty() && Offline_txtUsername->text().isEmpty()) {
    Offline_txtUsername->setText(QString::fromStdString(push.localUser()));
    window_.focusField(Offline_txtCode);
  }
}

void SignInOfflinePane::focusCodeIfNamed() {
  if (!Offline_txtUsername->text().isEmpty()) window_.focusField(Offline_txtCode);
}

void SignInOfflinePane::restartUnlockTimer() {
  // Stopped first, so that calling this twice leaves one timer running and not two.
  stopTimer(main_, authAutoUnlockTimer);
  authAutoUnlockTimer = main_.repeat(seconds(RorezovSignInEx::kPollInterval),
                                     [this] { processPoolAutoUnlockThread(); });
}

void SignInOfflinePane::stopUnlockPoll() { stopTimer(main_, authAutoUnlockTimer); }

void SignInOfflinePane::offline_submitClick() {
  // One code at a time: every request counts against the daemon's few attempts.
  if (window_.finished() || offlineInFlight_) return;
  window_.frame().infoMsg->hide();
  // As typed: the daemon alone judges the name and the code.
  const std::string user = Offline_txtUsername->text().toStdString();
  const std::string code = Offline_txtCode->text().toStdString();
  offlineInFlight_ = true;
  const uint64_t generation = window_.paneGeneration();
  std::weak_ptr<PollState> weak = window_.pollState();
  window_.pollQueue().async([weak, user, code, generation] {
    auto state = weak.lock();
    if (!state) return;
    DaemonClient::Reply reply =
        state->call("offline", {{"user", user}, {"code", code}, {"mode", "login"}});
    state->main->post([weak, reply, generation] {
      auto alive = weak.lock();
      // The state can outlive its window, so the pointer is tested before it is used.
      if (!alive || alive->window == nullptr) return;
      RorezovSignInEx& window = *alive->window;
      SignInOfflinePane& pane = window.offline();
      // Cleared ahead of the returns below: an answer that is then dropped as late must still let
      // the next code go.
      pane.offlineInFlight_ = false;
      if (alive->finished || window.finished()) return;
      // A code the daemon accepted is used up: its answer signs the person in whatever pane they
      // opened meanwhile. A refusal speaks only to the pane that sent the code.
      if (value(reply, "ok") == "true") {
        window.loginWith(reply);
        return;
      }
      // With generation 3 at the click and 4 after another pane opened, the refusal ends here and
      // shows no message there.
      if (generation != window.paneGeneration()) return;
      pane.Offline_txtCode->clear();
      auto text = Texts::shared().message(
          reply.count("message") ? std::optional(reply.at("message")) : std::nullopt);
      window.showInfo(text.value_or(
          L("IdentityClient.Mac.Offline.Error.InvalidCode", "Invalid offline code.")));
    });
  });
}

void SignInOfflinePane::processPoolAutoUnlockThread() {
  // The timer keeps running once the lock is gone; its ticks simply end here.
  if (window_.finished() || unlockPolling_ || !window_.pollState()->lockedPending) return;
  unlockPolling_ = true;
  const uint64_t generation = window_.paneGeneration();
  std::weak_ptr<PollState> weak = window_.pollState();
  window_.pollQueue().async([weak, generation] {
    auto state = weak.lock();
    if (!state) return;
    doUnlockPoll(state, generation);
    // Posted even when doUnlockPoll returned early, otherwise the flag would stay set and no later
    // tick could poll.
    state->main->post([weak] {
      auto alive = weak.lock();
      if (alive && alive->window != nullptr) alive->window->offline().unlockPolling_ = false;
    });
  });
}

void SignInOfflinePane::doUnlockPoll(const std::shared_ptr<PollState>& state, uint64_t generation) {
  // Tested again on the queue, because the password form may have opened or the sign-in finished
  // after the tick. Not asking leaves a release at the daemon for a later poll.
  if (state->awaitingUserPassword || state->finished) return;
  DaemonClient::Reply reply = state->call("unlockPoll", {});
  // A state other than approved or none, such as pending, leaves lockedPending set, and the next
  // tick asks again.
  const std::string answer = value(reply, "state");
  if (answer == "approved") {
    state->lockedPending = false;
    // The daemon cleared the lock when it answered, and a second poll would find none: the
    // release signs the person in whatever pane they opened meanwhile.
    toMain(state, [reply, generation](RorezovSignInEx& window) {
      window.signInWith(reply, RorezovSignInEx::Road::unlock, generation);
    });
  } else if (answer == "none") {
    // No lock at the daemon: nothing to wait for in this window any more.
    state->lockedPending = false;
  }
}

}  // namespace varovuruz
