#pragma once

// The offline road and the remote unlock: the offline code of the phone app, and the poll every
// second for a release of a remote lock; both end in a sign-in with the password the daemon
// answers.

#include <cstdint>
#include <memory>

#include "platform/ui/main_thread.h"

class QLineEdit;
class QWidget;

namespace varovuruz {

class RorezovSignInEx;
namespace signin {
struct PollState;
}

class SignInOfflinePane {
 public:
  explicit SignInOfflinePane(RorezovSignInEx& window);

  // The help, the name and code fields, the proceed button and the password button, in `tab`.
  void build(QWidget* tab);
  // The code shows in the fixed-width font.
  void useFixedFont();
  void SetOfflineMode();
  // To the code field once a name is there.
  void focusCodeIfNamed();
  void offline_submitClick();
  void processPoolAutoUnlockThread();
  void restartUnlockTimer();
  void stopUnlockPoll();
  bool sending() const { return offlineInFlight_; }
  bool polling() const { return unlockPolling_; }

 private:
  // `generation`: the pane generation when the poll left.
  static void doUnlockPoll(const std::shared_ptr<signin::PollState>& state, uint64_t generation);

  RorezovSignInEx& window_;
  platform::ui::MainThread& main_;
  platform::ui::MainThread::TimerId authAutoUnlockTimer = 0;
  bool unlockPolling_ = false;
  bool offlineInFlight_ = false;
  QLineEdit *Offline_txtUsername = nullptr, *Offline_txtCode = nullptr;
};

}  // namespace varovuruz
