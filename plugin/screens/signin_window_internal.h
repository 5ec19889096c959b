#pragma once

// What the sign-in window's panes share inside this library: the poll queue's shared state, the
// status the daemon reports, the log and small helpers for replies, times, timers and buttons.

#include <QImage>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/log/log.h"
#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/request_queue.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRect;
class QWidget;

namespace varovuruz {
class RorezovSignInEx;
}

namespace varovuruz::signin {

const platform::log::Logger& logger();
platform::Clock::Duration seconds(double s);
// The reply's text under `key`; empty when missing.
std::string value(const DaemonClient::Reply& reply, const char* key);
// Styles `button` as the pane's main action with `title`, shown as written ("&" marks no
// mnemonic). A long title takes a smaller size, then two lines; one still too long ends in "…",
// inside `name` when the title holds it, with the whole title as the tool tip.
void stylePrimaryButton(QPushButton* button, const QString& title, const QString& name = {});
void styleSecondaryButton(QPushButton* button);
double since1970(const platform::Clock& clock);
// The window's size, where the panes start and where their fields sit.
constexpr int kWidth = 440;
constexpr int kHeight = 600;
constexpr int kPaneTop = 350;
constexpr int kFieldX = 70;
constexpr int kFieldWidth = kWidth - 140;

// A plain-text label that wraps in its frame and ends in "…" past the lines its frame holds, the
// whole text in its tool tip.
QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, QRect frame);
QLabel* makeImage(QWidget* parent, const char* name, QRect frame);
QLineEdit* makeField(QWidget* parent, const char* name, const QString& placeholder, QRect frame,
                     bool secure);
// A flat button whose "action" property names the window's handler it is connected to.
QPushButton* makeButton(QWidget* parent, const char* name, const QString& title, const char* action,
                        QRect frame);

// Cancels the timer if one runs and forgets it.
void stopTimer(platform::ui::MainThread& main, platform::ui::MainThread::TimerId& id);

// What the poll queue and the GUI thread share; the mutex guards every field but the atomics.
struct PollState {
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

// Runs `work` on the GUI thread if the window still lives and has not finished. Callable from
// the poll queue: it touches nothing but the shared state.
void toMain(const std::shared_ptr<PollState>& state, std::function<void(RorezovSignInEx&)> work);

// The daemon's status of the machine, as the window reads it.
struct Status {
  bool answered = false;  // the daemon gave its status; else it was away
  bool configured = false;
  bool branding = false;
  std::string pushUser, pushLocalUser, pushUserName;
  std::vector<std::pair<std::string, std::string>> pushUsers;
  bool listUsers = true;
  bool locked = false;
  bool passwordLogin = true;
  bool passwordOnStockScreen = false;
};

}  // namespace varovuruz::signin
