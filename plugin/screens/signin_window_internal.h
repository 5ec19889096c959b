#pragma once

// What the sign-in window's panes share inside this library: the poll queue, the log and small
// helpers for replies, times and button styles.

#include <QImage>
#include <QString>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/log/log.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/screens/signin_window.h"

class QPushButton;

namespace varovuruz::signin {

const platform::log::Logger& logger();
platform::Clock::Duration seconds(double s);
// The reply's text under `key`; empty when missing.
std::string value(const DaemonClient::Reply& reply, const char* key);
void stylePrimaryButton(QPushButton* button, const QString& title);
void styleSecondaryButton(QPushButton* button);
double since1970(const platform::Clock& clock);

}  // namespace varovuruz::signin

namespace varovuruz {

// What the poll queue and the GUI thread share; the mutex guards every field but the atomics.
struct RorezovSignInEx::PollState {
  std::optional<RequestQueue::Handle> requests;  // the window's queue, set at creation
  platform::Clock* clock = nullptr;
  platform::ui::MainThread* main = nullptr;
  std::optional<QImage> tenantLogo;   // set before the first request, read-only afterwards
  RorezovSignInEx* window = nullptr;  // GUI thread only; cleared when the window goes

  mutable std::mutex mutex;
  std::string qrId;
  std::string qrBase64;
  double startTime = 0;
  double lastOnlineAttempt = 0;
  double lastReachabilityCheck = 0;
  bool offline = false;
  bool statusLost = false;  // the first status found the daemon away

  std::atomic<bool> awaitingUserPassword{false};
  std::atomic<bool> finished{false};
  // A remote lock is on: set from the first status, cleared by the unlock poll on the queue.
  std::atomic<bool> lockedPending{false};

  DaemonClient::Reply call(const std::string& cmd, const DaemonClient::Reply& args) const {
    if (finished) return DaemonClient::failureReply();
    return requests->call(cmd, args, 30.0);
  }
  double now() const { return signin::since1970(*clock); }
};

}  // namespace varovuruz
