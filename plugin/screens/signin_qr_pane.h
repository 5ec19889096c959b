#pragma once

// The QR code pane and the service poll behind it: the first status read half a second after the
// window shows, the code renewed every 140 s and polled every second on the poll queue, the
// reachability checked every 5 s and the way back to the passwordless login.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"

class QLabel;
class QPushButton;
class QWidget;

namespace varovuruz {

class RorezovSignInEx;
namespace signin {
struct PollState;
}

class SignInQrPane {
 public:
  explicit SignInQrPane(RorezovSignInEx& window);

  // The help, the push button (the push road places its recipient controls around it) and the
  // password button, in `tab`.
  void build(QWidget* tab);
  // The first status is asked for after the start delay.
  void scheduleStart();
  void InitQRCodeEx();
  void SetOnLineMode();
  // The daemon lost the service: the offline code until the next attempt.
  void goOffline();
  void processPoolServiceThread();
  void restartPollTimer();
  void stopPolling();
  // Every timer of the pane stopped.
  void stop();
  // The pane the service poll owns for the state it is in: the QR code or the offline code.
  void showServicePane();
  bool servicePaneShows() const;
  // Back from the push, the password form or the enrolment to the QR code (or, without the
  // service, the offline code).
  void passwordless_click();

  QPushButton* pushButton() const { return pushNotificationBtn; }
  QLabel* helpLabel() const;
  bool polling() const { return servicePolling_; }
  std::string qrId() const;
  // Asks the daemon for a new code and draws it; false: there is none, the window is offline.
  static bool initMainCP(signin::PollState& state);

 private:
  // One tick of the service poll, on the poll queue: offline, a new attempt every 10 s; online,
  // the reachability every 5 s and the code's state, or a new code once it is too old.
  // `generation`: the pane generation when the tick left.
  static void doServicePoll(const std::shared_ptr<signin::PollState>& state, uint64_t generation);
  static void retryService(const std::shared_ptr<signin::PollState>& state, bool statusLost);
  // The daemon says the service is unreachable: the offline pane.
  static bool serviceLost(const std::shared_ptr<signin::PollState>& state, double now);
  static void pollCode(const std::shared_ptr<signin::PollState>& state, const std::string& id,
                       uint64_t generation);
  static void postToServicePane(const std::shared_ptr<signin::PollState>& state,
                                std::function<void(RorezovSignInEx&)> work);
  void handlePoll(const std::string& state, const DaemonClient::Reply& reply);
  // The current QR code, as the daemon last sent it, in the online pane.
  void showQrImage();

  RorezovSignInEx& window_;
  platform::ui::MainThread& main_;
  platform::ui::MainThread::TimerId authInitModeTimer = 0, authPoolTimer = 0;
  bool servicePolling_ = false;
  QPushButton *pushNotificationBtn = nullptr, *DefaultLoginBtn = nullptr;
};

}  // namespace varovuruz
