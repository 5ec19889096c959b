#pragma once

// The approval panel's push pane: a request to the Ziruvod Identity app, its poll, and the wait
// before it can be sent again.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"

class QLabel;
class QPushButton;
class QWidget;

namespace varovuruz {

class ApprovalPaneHost;
class ApprovalRequests;
class ApprovalWindow;

class PushPane {
 public:
  static constexpr double kPushCooldown = 15.0;

  PushPane(ApprovalRequests& requests, ApprovalPaneHost& host);

  void build(ApprovalWindow& window);
  QWidget* pane() const { return pane_; }

  // The push the panel waits for; empty while none is.
  const std::string& id() const { return id_; }
  void send();
  // Withdraws the push waited for, and one still being started.
  void cancel();
  // The push is no longer waited for, without a cancel (the account is to be linked).
  void forget() { id_.clear(); }
  void poll();
  // Seconds before the push can be sent again.
  int cooldownRemaining() const;
  void stop();

 private:
  void started(const DaemonClient::Reply& reply);
  void startCooldown();
  void updateSendAgain();

  ApprovalRequests& requests_;
  ApprovalPaneHost& host_;
  QWidget* pane_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  QPushButton* again_ = nullptr;
  std::string id_;
  // Moved on by every start and cancel: a start's reply for an older one finds nobody waiting.
  uint64_t generation_ = 0;
  std::optional<double> lastSent_;
  platform::ui::MainThread::TimerId cooldownTimer_ = 0;
};

}  // namespace varovuruz
