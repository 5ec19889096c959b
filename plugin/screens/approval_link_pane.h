#pragma once

// The approval panel's link pane: an account not linked on this Mac yet is linked to its Rorezov
// account with its macOS password, once.

class QLineEdit;
class QPushButton;
class QWidget;

namespace varovuruz {

class ApprovalPaneHost;
class ApprovalRequests;
class ApprovalWindow;

class LinkPane {
 public:
  LinkPane(ApprovalRequests& requests, ApprovalPaneHost& host);

  void build(ApprovalWindow& window);
  QWidget* pane() const { return pane_; }

  void link();
  void focus();

 private:
  ApprovalRequests& requests_;
  ApprovalPaneHost& host_;
  QWidget* pane_ = nullptr;
  QLineEdit* passwordField_ = nullptr;
  QPushButton* linkButton_ = nullptr;
};

}  // namespace varovuruz
