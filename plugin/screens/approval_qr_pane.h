#pragma once

// The approval panel's QR code pane: the code to scan with the Rorezov app, and its poll.

#include <QImage>
#include <string>

class QLabel;
class QWidget;

namespace varovuruz {

class ApprovalPaneHost;
class ApprovalRequests;
class ApprovalWindow;

class QrPane {
 public:
  QrPane(ApprovalRequests& requests, ApprovalPaneHost& host);

  void build(ApprovalWindow& window);
  QWidget* pane() const { return pane_; }

  // The code shown, empty while none is; and when it was issued.
  const std::string& id() const { return id_; }
  double issued() const { return issued_; }
  void show(const QImage& image, const std::string& id, double issued);
  // The code is no longer approved with (offline, expired, or answered).
  void forget() { id_.clear(); }
  void poll();

 private:
  ApprovalRequests& requests_;
  ApprovalPaneHost& host_;
  QWidget* pane_ = nullptr;
  QLabel* view_ = nullptr;
  std::string id_;
  double issued_ = 0;
};

}  // namespace varovuruz
