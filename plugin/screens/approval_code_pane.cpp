/*
 * Shows a field for an offline code and trades the code for a user name and password. approve()
 * sends it as an "offline" request; the reply either finishes the panel through the host or puts
 * an error in its status line. build() has to run first, because the other methods use the widgets
 * it creates without checking for null.
 */
#include "plugin/screens/approval_code_pane.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "plugin/frame/texts.h"
#include "plugin/screens/approval_pane_host.h"
#include "plugin/screens/approval_requests.h"
#include "plugin/screens/approval_widgets.h"
#include "plugin/screens/approval_window.h"

namespace varovuruz {

using namespace approval;

ApprovalCodePane::ApprovalCodePane(ApprovalRequests& requests, ApprovalPaneHost& host)
    : requests_(requests), host_(host) {}

void ApprovalCodePane::build(ApprovalWindow& window) {
  auto* layout = new QVBoxLayout;
  layout->setSpacing(8);
  layout->addWidget(label("codeTitle",
                          L("IdentityClient.Mac.Privilege.Offline.Title", "Offline code"), 13,
                          QFont::DemiBold, kNavy));
  layout->addWidget(label("codeHelp",
                          L("IdentityClient.Mac.Privilege.Offline.Help",
                            "Use when Rorezov cannot be reached. Find the code for this Mac in the "
                            "Ziruvod Identity app."),
                          12, QFont::Normal, kSecondary, 280));
  field_ = field("codeField", L("IdentityClient.Mac.Privilege.Offline.Placeholder", "6 digits"),
                 150, false);
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPixelSize(15);
  field_->setFont(fixed);
  approveButton_ =
      button("approveButton", L("IdentityClient.Mac.Privilege.Button.Approve", "Approve"));
  layout->addLayout(submitRow(field_, approveButton_, requests_.whileOpen([this] { approve(); })));
  pane_ = window.addPane("codePane", layout);
}

void ApprovalCodePane::approve() {
  const std::string code = field_->text().toStdString();
  // An empty field sends nothing and leaves the button enabled.
  if (code.empty()) return;
  // Stays disabled until the reply arrives. approvesOnReturn() reads this state, so it answers
  // false while a request is under way.
  approveButton_->setEnabled(false);
  requests_.send("offline", {{"user", host_.account()}, {"code", code}, {"mode", "privilege"}},
                 [this](const Reply& reply) {
                   approveButton_->setEnabled(true);
                   // The code is cleared whatever the outcome, so another attempt starts from an
                   // empty field.
                   field_->clear();
                   if (value(reply, "ok") == "true") {
                     // Both values come from the reply: the user typed only the code, and the name
                     // may differ from the account that was sent.
                     host_.finish(value(reply, "user"), value(reply, "password"));
                     return;
                   }
                   host_.setStatus(translated(reply, "IdentityClient.Mac.Offline.Error.InvalidCode",
                                              "Invalid offline code."));
                 });
}

bool ApprovalCodePane::approvesOnReturn() const {
  return pane_->isVisible() && approveButton_->isEnabled();
}

void ApprovalCodePane::focus() { field_->setFocus(); }

}  // namespace varovuruz
