/*
 * Shows a code to scan and follows its approval. show() puts an image on screen and records the id
 * that belongs to it, and poll() asks about that id. build() must come before show(), which draws
 * into the label created there. A reply for an id that is no longer current can finish an approval
 * but changes nothing else.
 */
#include "plugin/screens/approval_qr_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "plugin/frame/texts.h"
#include "plugin/screens/approval_pane_host.h"
#include "plugin/screens/approval_requests.h"
#include "plugin/screens/approval_widgets.h"
#include "plugin/screens/approval_window.h"

namespace varovuruz {

using namespace approval;

ApprovalQrPane::ApprovalQrPane(ApprovalRequests& requests, ApprovalPaneHost& host)
    : requests_(requests), host_(host) {}

void ApprovalQrPane::build(ApprovalWindow& window) {
  auto* layout = new QHBoxLayout;
  layout->setSpacing(16);
  view_ = new QLabel;
  view_->setObjectName("qrView");
  view_->setTextFormat(Qt::PlainText);
  view_->setFixedSize(140, 140);
  view_->setAlignment(Qt::AlignCenter);
  view_->setStyleSheet(
      "#qrView { background: white; border-radius: 8px; border: 1px solid rgb(224,224,224); }");
  // The code's place stays empty until the first code arrives.
  QSizePolicy keepPlace = view_->sizePolicy();
  keepPlace.setRetainSizeWhenHidden(true);
  view_->setSizePolicy(keepPlace);
  view_->hide();
  layout->addWidget(view_, 0, Qt::AlignVCenter);
  auto* text = new QVBoxLayout;
  text->setSpacing(6);
  text->addStretch(1);
  // The title wraps with the help, so a longer title never widens the column beside the code.
  constexpr int kTextWidth = 120;
  text->addWidget(label("qrTitle", L("IdentityClient.Mac.Privilege.Qr.Title", "Scan to approve"),
                        13, QFont::DemiBold, kNavy, kTextWidth));
  text->addWidget(label("qrHelp",
                        L("IdentityClient.Mac.Privilege.Qr.Help",
                          "Open the Ziruvod Identity app and scan the code. It renews every two "
                          "minutes."),
                        12, QFont::Normal, kSecondary, kTextWidth));
  text->addStretch(1);
  layout->addLayout(text);
  pane_ = window.addPane("qrPane", layout);
}

void ApprovalQrPane::show(const QImage& image, const std::string& id, double issued) {
  // The image keeps its proportions within 140 by 140: one of 280 by 140 becomes 140 by 70,
  // centred by the label's alignment.
  view_->setPixmap(
      QPixmap::fromImage(image.scaled(140, 140, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  view_->show();
  // From here on, replies to polls for the previous code count as stale in poll().
  id_ = id;
  issued_ = issued;
}

void ApprovalQrPane::poll() {
  const std::string id = id_;
  requests_.poll("qrPoll", id, [this, id](const Reply& reply) {
    // A newer code or the panel going offline replaced this one: only an approval still counts.
    if (id_ != id) {
      host_.finishIfApproved(reply);
      return;
    }
    if (host_.handlePollState(reply)) return;
    // Cleared before the host is called, so a second reply for the same id takes the stale branch
    // and cannot refresh or report again.
    id_.clear();
    // Expiry is a code's ordinary end and leads to a refresh without a message; the other states
    // that handlePollState() leaves over are reported as not approved.
    if (value(reply, "state") == "expired")
      host_.refreshOnline(true);
    else
      host_.setStatus(translated(reply, "IdentityClient.Mac.Privilege.Status.NotApproved",
                                 "The request was not approved."));
  });
}

}  // namespace varovuruz
