// The offline code of the phone app and the remote unlock: both end in a sign-in with the
// password the daemon answers.
#include <QLabel>
#include <QLineEdit>

#include "plugin/frame/texts.h"
#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

bool RorezovSignInEx::lockedPending() const { return poll_->lockedPending; }

void RorezovSignInEx::restartUnlockTimer() {
  stopTimer(authAutoUnlockTimer);
  authAutoUnlockTimer =
      main_.repeat(seconds(kPollInterval), [this] { processPoolAutoUnlockThread(); });
}

void RorezovSignInEx::offline_submitClick() {
  // One code at a time: every request counts against the daemon's few attempts.
  if (finished_ || offlineInFlight_) return;
  infoMsg->hide();
  // As typed: the daemon alone judges the name and the code.
  const std::string user = Offline_txtUsername->text().toStdString();
  const std::string code = Offline_txtCode->text().toStdString();
  offlineInFlight_ = true;
  const uint64_t generation = paneGeneration_;
  std::weak_ptr<PollState> weak = poll_;
  pollQueue().async([weak, user, code, generation] {
    auto state = weak.lock();
    if (!state) return;
    DaemonClient::Reply reply =
        state->call("offline", {{"user", user}, {"code", code}, {"mode", "login"}});
    state->main->post([weak, reply, generation] {
      auto alive = weak.lock();
      if (!alive || alive->window == nullptr) return;
      RorezovSignInEx& window = *alive->window;
      window.offlineInFlight_ = false;
      if (alive->finished || window.finished_ || generation != window.paneGeneration_) return;
      if (value(reply, "ok") == "true") {
        std::string name = value(reply, "user");
        std::string pass = value(reply, "password");
        name.push_back('\0');
        pass.push_back('\0');
        window.process_login(name, pass, platform::directory::PasswordOrigin::handedBack);
        return;
      }
      window.Offline_txtCode->clear();
      auto text = Texts::shared().message(
          reply.count("message") ? std::optional(reply.at("message")) : std::nullopt);
      window.showInfo(text.value_or(
          L("IdentityClient.Mac.Offline.Error.InvalidCode", "Invalid offline code.")));
    });
  });
}

void RorezovSignInEx::processPoolAutoUnlockThread() {
  if (finished_ || unlockPolling_ || !poll_->lockedPending) return;
  unlockPolling_ = true;
  std::weak_ptr<PollState> weak = poll_;
  pollQueue().async([weak] {
    auto state = weak.lock();
    if (!state) return;
    doUnlockPoll(state);
    state->main->post([weak] {
      auto alive = weak.lock();
      if (alive && alive->window != nullptr) alive->window->unlockPolling_ = false;
    });
  });
}

void RorezovSignInEx::doUnlockPoll(const std::shared_ptr<PollState>& state) {
  if (state->awaitingUserPassword || state->finished) return;
  DaemonClient::Reply reply = state->call("unlockPoll", {});
  const std::string answer = value(reply, "state");
  if (answer == "approved") {
    state->lockedPending = false;
    std::string user = value(reply, "user");
    std::string pass = value(reply, "password");
    user.push_back('\0');
    pass.push_back('\0');
    toMain(state, [user, pass](RorezovSignInEx& window) {
      // A pane opened meanwhile wins; the release is asked for again on the way back.
      if (!window.servicePaneShows()) {
        window.poll_->lockedPending = true;
        return;
      }
      window.stopTimer(window.authPoolTimer);
      window.stopTimer(window.authAutoUnlockTimer);
      window.stopTimer(window.authPushNotificationPoolTimer);
      window.process_login(user, pass, platform::directory::PasswordOrigin::handedBack);
    });
  } else if (answer == "none") {
    // No lock at the daemon: nothing to wait for in this window any more.
    state->lockedPending = false;
  }
}

}  // namespace varovuruz
