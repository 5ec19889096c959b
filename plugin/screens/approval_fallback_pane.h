#pragma once

// The approval panel's macOS password pane: where the daemon allows it, the plain macOS password
// of an account Ziruvod cannot approve.

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace varovuruz {

class ApprovalPaneHost;
class ApprovalRequests;
class ApprovalWindow;

class FallbackPane {
 public:
  FallbackPane(ApprovalRequests& requests, ApprovalPaneHost& host);

  void build(ApprovalWindow& window);
  QWidget* pane() const { return pane_; }

  // The daemon allows the macOS password; the pane takes the offline code's place.
  bool allowed() const { return allowed_; }
  void setAllowed(bool allowed) { allowed_ = allowed; }
  // Its help says why Ziruvod cannot approve: Rorezov away, or the account not linked yet.
  void setOnline(bool online);
  void approve();
  void focus();

 private:
  ApprovalRequests& requests_;
  ApprovalPaneHost& host_;
  QWidget* pane_ = nullptr;
  QLabel* help_ = nullptr;
  QLineEdit* field_ = nullptr;
  QPushButton* approveButton_ = nullptr;
  bool allowed_ = false;
};

}  // namespace varovuruz
