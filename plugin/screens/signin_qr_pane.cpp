/*
 * Drives the QR sign-in pane from two sides: the main thread owns widgets and timers, while daemon
 * requests run on the window's poll queue. The two meet in PollState, whose mutex guards the code
 * id, its image, its start time and the offline flags. InitQRCodeEx settles the first state; after
 * that each timer tick runs doServicePoll, which retries, checks reachability, polls the code or
 * replaces it. Queue work holds the state weakly and hands its results back to the main thread,
 * where the pane is switched. The mutex is released before daemon calls and pane changes.
 */
#include "plugin/screens/signin_qr_pane.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "platform/base/base64.h"
#include "plugin/frame/branded_qr.h"
#include "plugin/frame/texts.h"
#include "plugin/frame/widgets/circular_progress.h"
#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz {

using namespace signin;

SignInQrPane::SignInQrPane(RorezovSignInEx& window) : window_(window), main_(window.mainThread()) {}

// Must run before SetOnLineMode, which uses pushNotificationBtn without a null check.
void SignInQrPane::build(QWidget* tab) {
  makeLabel(tab, "qrHelp", "Scan QR-code with Ziruvod Identity app for Passwordless login.",
            QRect(30, 34, kWidth - 60, 44));
  pushNotificationBtn =
      makeButton(tab, "pushNotificationBtn", "Send a Push Notification",
                 "sendPushNotification_click:", QRect(kFieldX, 86, kFieldWidth, 34));
  DefaultLoginBtn = makeButton(tab, "DefaultLoginBtn", "Login with password",
                               "defaultlogin_click:", QRect(kFieldX, 132, kFieldWidth, 30));
}

// Returns a copy taken under the lock, because the poll queue can replace or clear the id at any
// moment.
std::string SignInQrPane::qrId() const {
  const auto& state = window_.pollState();
  std::lock_guard guard(state->mutex);
  return state->qrId;
}

// No pointer to the label is kept, so it is found among the push button's siblings by its exact
// text. Null before build, or when no sibling carries that text.
QLabel* SignInQrPane::helpLabel() const {
  if (pushNotificationBtn == nullptr || pushNotificationBtn->parentWidget() == nullptr)
    return nullptr;
  const QString help =
      QString::fromStdString(L("IdentityClient.Mac.Qr.Help.Online",
                               "Scan QR-code with Ziruvod Identity app for Passwordless login."));
  for (QObject* child : pushNotificationBtn->parentWidget()->children()) {
    auto* label = qobject_cast<QLabel*>(child);
    if (label != nullptr && label->text() == help) return label;
  }
  return nullptr;
}

void SignInQrPane::scheduleStart() {
  stopTimer(main_, authInitModeTimer);
  authInitModeTimer = main_.postAfter(seconds(RorezovSignInEx::kStartDelay), [this] {
    // The timer has fired, so its id is dropped before InitQRCodeEx passes the field to stopTimer.
    authInitModeTimer = 0;
    InitQRCodeEx();
  });
}

void SignInQrPane::restartPollTimer() {
  stopTimer(main_, authPoolTimer);
  authPoolTimer =
      main_.repeat(seconds(RorezovSignInEx::kPollInterval), [this] { processPoolServiceThread(); });
}

void SignInQrPane::stopPolling() { stopTimer(main_, authPoolTimer); }

// Stops timers only: a request already on the poll queue still runs to its end.
void SignInQrPane::stop() {
  stopTimer(main_, authInitModeTimer);
  stopTimer(main_, authPoolTimer);
}

// Blocks on the daemon, so it belongs on the poll queue, and it takes the mutex itself, so callers
// must not hold it. A branded image is tried first, then a plain one; a reply without id or
// payload, or with neither image, counts as offline.
bool SignInQrPane::initMainCP(PollState& state) {
  DaemonClient::Reply reply = state.call("qrStart", {{"mode", "login"}});
  std::optional<std::string> image;
  if (value(reply, "ok") == "true" && reply.count("id") != 0 && reply.count("payload") != 0) {
    const std::string& payload = reply.at("payload");
    image = BrandedQR::pngBase64(payload, state.tenantLogo);
    if (!image) image = CommonFunctions::qrCodeBase64String(payload);
  }
  std::lock_guard guard(state.mutex);
  if (image) {
    state.qrId = reply.at("id");
    state.qrBase64 = *image;
    // Lifetime counts from when the image is ready, not from when the request left.
    state.startTime = state.now();
    state.offline = false;
    return true;
  }
  state.qrId.clear();
  state.offline = true;
  return false;
}

void SignInQrPane::InitQRCodeEx() {
  if (window_.finished()) return;
  stopTimer(main_, authInitModeTimer);
  std::weak_ptr<PollState> weak = window_.pollState();
  window_.pollQueue().async([weak] {
    auto state = weak.lock();
    if (!state) return;
    DaemonClient::Reply reply = state->call("status", {{"mode", "login"}});
    const Status status = RorezovSignInEx::readStatus(reply);
    // The code is requested only if the status is configured and online. When that test stops
    // early, initMainCP has not run, so the offline flag must be set below.
    const bool online = status.configured && value(reply, "online") == "true" && initMainCP(*state);
    {
      std::lock_guard guard(state->mutex);
      if (!online) state->offline = true;
      // Remembered so that retryService reads the status again before it asks for a code.
      state->statusLost = !status.answered;
    }
    toMain(state,
           [status, online](RorezovSignInEx& window) { window.applyStatus(status, online); });
  });
}

bool SignInQrPane::servicePaneShows() const {
  const SignInFrame& frame = window_.frame();
  // isHidden reads the widget's own flag, so the answer does not depend on whether the parent
  // window is visible.
  return !frame.tabOnline->isHidden() || !frame.tabOffline->isHidden();
}

void SignInQrPane::showServicePane() {
  // Copied out under the lock, which must be free again before the switch: SetOnLineMode reaches
  // showQrImage, which locks the same mutex.
  bool offline;
  {
    const auto& state = window_.pollState();
    std::lock_guard guard(state->mutex);
    offline = state->offline;
  }
  if (offline)
    window_.offline().SetOfflineMode();
  else
    SetOnLineMode();
}

void SignInQrPane::SetOnLineMode() {
  if (window_.finished()) return;
  SignInFrame& frame = window_.frame();
  SignInPushPane& push = window_.push();
  // The button's hidden flag then serves as the answer for the recipient controls, so both appear
  // or disappear together.
  pushNotificationBtn->setHidden(!push.hasRecipient());
  if (!pushNotificationBtn->isHidden()) push.configurePushRecipient();
  push.showRecipientControls(!pushNotificationBtn->isHidden());
  frame.backgroundImageView->show();
  frame.onlineImageView->show();
  frame.offlineImageView->hide();
  frame.centerQRCodeImageView->hide();
  showQrImage();
  frame.circularProgressbarView->hide();
  frame.tabOnline->show();
  for (QWidget* other :
       {frame.tabPushNotification, frame.tabOffline, frame.tabOtherUser, frame.tabUserlogin})
    other->hide();
}

void SignInQrPane::goOffline() {
  if (window_.finished()) return;
  {
    const auto& state = window_.pollState();
    std::lock_guard guard(state->mutex);
    state->qrId.clear();
    state->offline = true;
    // Counts as an attempt, so the restarted poll waits a full retry interval before it asks the
    // service again.
    state->lastOnlineAttempt = state->now();
  }
  window_.offline().SetOfflineMode();
  restartPollTimer();
}

void SignInQrPane::processPoolServiceThread() {
  // One tick at a time: while a slow request is out, further timer ticks are dropped instead of
  // piling up on the queue. The flag is read and written on the main thread only.
  if (window_.finished() || servicePolling_) return;
  servicePolling_ = true;
  const uint64_t generation = window_.paneGeneration();
  std::weak_ptr<PollState> weak = window_.pollState();
  window_.pollQueue().async([weak, generation] {
    auto state = weak.lock();
    if (!state) return;
    doServicePoll(state, generation);
    state->main->post([weak] {
      auto alive = weak.lock();
      if (alive && alive->window != nullptr) alive->window->qr().servicePolling_ = false;
    });
  });
}

// What a tick finds changes the panes of the QR and the offline code only: a pane the person
// opened while the request was on its way stays. The state it leaves decides the pane shown when
// the person comes back.
void SignInQrPane::postToServicePane(const std::shared_ptr<PollState>& state,
                                     std::function<void(RorezovSignInEx&)> work) {
  toMain(state, [work = std::move(work)](RorezovSignInEx& w) {
    // Tested when the work runs, not when it was sent, since the pane can change in between.
    if (w.qr().servicePaneShows()) work(w);
  });
}

void SignInQrPane::doServicePoll(const std::shared_ptr<PollState>& state, uint64_t generation) {
  if (state->awaitingUserPassword || state->finished) return;
  const double now = state->now();
  bool offline, statusLost;
  std::string id;
  double startTime;
  {
    std::lock_guard guard(state->mutex);
    offline = state->offline;
    statusLost = state->statusLost;
    id = state->qrId;
    startTime = state->startTime;
    if (offline) {
      // With a retry interval of 10 and a last attempt at 50, ticks up to 59 return here and the
      // one at 60 goes on. The time is stored before the attempt, so a failed one also waits.
      if (now - state->lastOnlineAttempt < RorezovSignInEx::kOfflineRetry) return;
      state->lastOnlineAttempt = now;
    }
  }
  if (offline) {
    retryService(state, statusLost);
    return;
  }
  if (serviceLost(state, now)) return;
  // With a lifetime of 140, a code started at 100 is polled until just before 240; from then on,
  // or with an empty id, a new one is requested.
  if (!id.empty() && now - startTime < RorezovSignInEx::kQrLifetime) {
    pollCode(state, id, generation);
    return;
  }
  const bool ok = initMainCP(*state);
  postToServicePane(state, [ok](RorezovSignInEx& w) {
    if (ok)
      w.qr().SetOnLineMode();
    else
      w.offline().SetOfflineMode();
  });
}

void SignInQrPane::retryService(const std::shared_ptr<PollState>& state, bool statusLost) {
  if (statusLost) {
    // The daemon was away when the window started: its status is read again until it answers.
    DaemonClient::Reply reply = state->call("status", {{"mode", "login"}});
    const Status status = RorezovSignInEx::readStatus(reply);
    // statusLost stays set, so the next retry reads the status again.
    if (!status.answered) return;
    {
      std::lock_guard guard(state->mutex);
      state->statusLost = false;
    }
    state->lockedPending = status.locked;
    toMain(state, [status](RorezovSignInEx& w) { w.applyLateStatus(status); });
    if (!status.configured || value(reply, "online") != "true") return;
  }
  // A failure posts nothing: initMainCP leaves the state offline, and the next attempt follows
  // after the retry interval.
  if (initMainCP(*state))
    postToServicePane(state, [](RorezovSignInEx& w) { w.qr().SetOnLineMode(); });
}

bool SignInQrPane::serviceLost(const std::shared_ptr<PollState>& state, double now) {
  bool checkReachability = false;
  {
    std::lock_guard guard(state->mutex);
    if (now - state->lastReachabilityCheck >= RorezovSignInEx::kReachabilityInterval) {
      // Stored before the request, so an unanswered check also waits for the next interval.
      state->lastReachabilityCheck = now;
      checkReachability = true;
    }
  }
  if (!checkReachability) return false;
  DaemonClient::Reply reply = state->call("status", {{"mode", "login"}});
  // Only an explicit "false" means lost; after any other answer the tick carries on with the
  // current code.
  if (value(reply, "online") != "false") return false;
  {
    std::lock_guard guard(state->mutex);
    state->qrId.clear();
    state->offline = true;
    state->lastOnlineAttempt = now;
  }
  postToServicePane(state, [](RorezovSignInEx& w) { w.offline().SetOfflineMode(); });
  return true;
}

void SignInQrPane::pollCode(const std::shared_ptr<PollState>& state, const std::string& id,
                            uint64_t generation) {
  DaemonClient::Reply reply = state->call("qrPoll", {{"id", id}});
  const std::string pollState = value(reply, "state");
  if (pollState == "pending") return;
  const bool approved = pollState == "approved";
  const bool enrol = pollState == "enroll";
  {
    std::lock_guard guard(state->mutex);
    // The id may have changed while the request was out, for example when goOffline cleared it. An
    // emptied id makes the next tick fetch a new code, while "unavailable" sends it down the
    // offline branch.
    if (state->qrId == id) {
      if (pollState == "unavailable")
        state->offline = true;
      else
        state->qrId.clear();
    } else if (!approved && !enrol) {
      // A reply for a code that is no longer current is dropped.
      return;
    }
  }
  // The daemon spent the approval when it answered: whatever pane the person opened meanwhile,
  // it signs them in, or asks for the Mac password its grant needs.
  if (approved) {
    toMain(state, [reply, generation](RorezovSignInEx& w) {
      w.signInWith(reply, RorezovSignInEx::Road::qr, generation);
    });
    return;
  }
  if (enrol) {
    toMain(state, [reply](RorezovSignInEx& w) { w.enrolWith(reply); });
    return;
  }
  postToServicePane(
      state, [pollState, reply](RorezovSignInEx& w) { w.qr().handlePoll(pollState, reply); });
}

// Other states change nothing on screen; pollCode has already cleared the id, so the next tick
// replaces the code.
void SignInQrPane::handlePoll(const std::string& state, const DaemonClient::Reply& reply) {
  if (state == "error") {
    auto text = Texts::shared().message(reply.count("message") ? std::optional(reply.at("message"))
                                                               : std::nullopt);
    window_.showInfo(
        text.value_or(L("IdentityClient.Mac.Qr.Error.SigninFailed", "Sign-in failed. Try again.")));
  } else if (state == "unavailable") {
    window_.offline().SetOfflineMode();
  }
}

void SignInQrPane::showQrImage() {
  std::string base64;
  {
    const auto& state = window_.pollState();
    std::lock_guard guard(state->mutex);
    base64 = state->qrBase64;
  }
  QLabel* onlineImageView = window_.frame().onlineImageView;
  // If decoding or loading fails, the label keeps the picture it had.
  if (auto bytes = platform::base64::decode(base64)) {
    QImage image;
    if (image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()),
                           static_cast<int>(bytes->size()), "PNG")) {
      onlineImageView->setPixmap(QPixmap::fromImage(image).scaled(
          onlineImageView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
  }
}

void SignInQrPane::passwordless_click() {
  if (window_.finished()) return;
  window_.push().leave();
  const auto& poll = window_.pollState();
  // While this is set, doServicePoll returns at once, so polls restarted below would do nothing.
  poll->awaitingUserPassword = false;
  window_.openPane();

  bool offline;
  {
    std::lock_guard guard(poll->mutex);
    offline = poll->offline;
  }
  SignInFrame& frame = window_.frame();
  frame.infoMsg->hide();
  if (offline) {
    // Without the service there is no code to scan: the way back leads to the offline code.
    window_.offline().SetOfflineMode();
    window_.offline().focusCodeIfNamed();
  } else {
    // Shows the stored code without asking for another; if it has expired meanwhile, a later tick
    // renews it.
    frame.offlineImageView->hide();
    frame.onlineImageView->show();
    showQrImage();
    for (QWidget* hidden :
         {static_cast<QWidget*>(frame.centerQRCodeImageView),
          static_cast<QWidget*>(frame.circularProgressbarView), frame.tabPushNotification})
      hidden->hide();
    frame.tabOnline->show();
    for (QWidget* hidden : {frame.tabOtherUser, frame.tabOffline, frame.tabUserlogin})
      hidden->hide();
  }

  window_.restartPolls();
}

}  // namespace varovuruz
