#pragma once

// The approval panel's offline code pane: the code from the Ziruvod Identity app for when Rorezov
// cannot be reached.

class QLineEdit;
class QPushButton;
class QWidget;

namespace varovuruz {

class ApprovalPaneHost;
class ApprovalRequests;
class ApprovalWindow;

class CodePane {
 public:
  CodePane(ApprovalRequests& requests, ApprovalPaneHost& host);

  void build(ApprovalWindow& window);
  QWidget* pane() const { return pane_; }

  void approve();
  // Return outside a text field approves while the pane shows.
  bool approvesOnReturn() const;
  void focus();

 private:
  ApprovalRequests& requests_;
  ApprovalPaneHost& host_;
  QWidget* pane_ = nullptr;
  QLineEdit* field_ = nullptr;
  QPushButton* approveButton_ = nullptr;
};

}  // namespace varovuruz
