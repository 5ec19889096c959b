#pragma once

// The approval panel's Touch ID pane: the system's fingerprint prompt, its poll, and the turning
// on of Touch ID for an account that has not got it yet.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "plugin/frame/daemon_client.h"

class QLabel;
class QPushButton;
class QWidget;

namespace varovuruz {

class ApprovalPaneHost;
class ApprovalRequests;
class ApprovalWindow;

class TouchIdPane {
 public:
  TouchIdPane(ApprovalRequests& requests, ApprovalPaneHost& host);

  void build(ApprovalWindow& window);
  QWidget* pane() const { return pane_; }

  // What the daemon says of Touch ID for the account: "ready", "setup", or empty for none.
  const std::string& state() const { return state_; }
  void setState(const std::string& state) { state_ = state; }
  // The prompt under way; empty while none is.
  const std::string& id() const { return id_; }
  // True once only: the first "ready" starts the prompt by itself.
  bool takeFirstTry() { return !std::exchange(tried_, true); }
  void setReason(const std::string& reason) { reason_ = reason; }

  void showIdle(const std::optional<std::string>& message);
  void clicked();
  void start();
  void poll();
  // Withdraws the prompt under way, and one still being started.
  void cancel();
  void stop();

 private:
  void turnOn();

  ApprovalRequests& requests_;
  ApprovalPaneHost& host_;
  QWidget* pane_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  QPushButton* button_ = nullptr;
  std::string state_;
  std::string id_;
  // Moved on by every start and cancel: a start's reply for an older one finds nobody waiting.
  uint64_t generation_ = 0;
  bool tried_ = false;
  std::string reason_;
};

}  // namespace varovuruz
