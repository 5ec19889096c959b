/*
 * Offers the account's macOS password as the way to approve when Ziruvod cannot. approve() asks by
 * a "passwordFallback" request whether this is allowed, and on "ok" hands the typed password to
 * the host; the password itself is neither sent in that request nor checked here. build() creates
 * the widgets that the other methods use, so it comes first.
 */
#include "plugin/screens/approval_fallback_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <memory>

#include "plugin/frame/texts.h"
#include "plugin/screens/approval_pane_host.h"
#include "plugin/screens/approval_requests.h"
#include "plugin/screens/approval_widgets.h"
#include "plugin/screens/approval_window.h"

namespace varovuruz {

using namespace approval;

ApprovalFallbackPane::ApprovalFallbackPane(ApprovalRequests& requests, ApprovalPaneHost& host)
    : requests_(requests), host_(host) {}

void ApprovalFallbackPane::build(ApprovalWindow& window) {
  // Fills the {account} placeholder: for alice the field's hint reads "Password of alice".
  const std::map<std::string, std::string> who = {{"account", host_.account()}};
  auto* layout = new QVBoxLayout;
  layout->setSpacing(8);
  layout->addWidget(label("fallbackTitle",
                          L("IdentityClient.Mac.Privilege.Fallback.Title", "macOS password"), 13,
                          QFont::DemiBold, kNavy));
  // Starts with the offline wording; setOnline() replaces it once the state is known.
  help_ = label("fallbackHelp",
                L("IdentityClient.Mac.Privilege.Fallback.Help",
                  "Rorezov cannot be reached and {account} is not linked on this Mac yet, so "
                  "Ziruvod cannot approve. Enter the macOS password of {account}.",
                  who),
                12, QFont::Normal, kSecondary, 280);
  layout->addWidget(help_);
  field_ = field("fallbackField",
                 L("IdentityClient.Mac.Privilege.Link.Placeholder", "Password of {account}", who),
                 190, true);
  approveButton_ =
      button("fallbackButton", L("IdentityClient.Mac.Privilege.Button.Approve", "Approve"));
  layout->addLayout(submitRow(field_, approveButton_, requests_.whileOpen([this] { approve(); })));
  pane_ = window.addPane("fallbackPane", layout);
}

void ApprovalFallbackPane::setOnline(bool online) {
  const std::map<std::string, std::string> who = {{"account", host_.account()}};
  help_->setText(
      q(online ? L("IdentityClient.Mac.Privilege.Fallback.HelpNotLinked",
                   "{account} is not linked on this Mac yet. Link it with the QR code (Rorezov "
                   "app), or enter the macOS password of {account}.",
                   who)
               : L("IdentityClient.Mac.Privilege.Fallback.Help",
                   "Rorezov cannot be reached and {account} is not linked on this Mac yet, so "
                   "Ziruvod cannot approve. Enter the macOS password of {account}.",
                   who)));
}

void ApprovalFallbackPane::approve() {
  // The reply handler runs after this function's locals may be gone, so it shares ownership of the
  // password. Through the pointer it can also overwrite the one string, which a captured copy in a
  // non-mutable lambda would not allow.
  auto password = std::make_shared<std::string>(field_->text().toStdString());
  if (password->empty() || !allowed_) return;
  // Emptied as soon as the password is taken, and again on the reply in case something was typed
  // meanwhile.
  field_->clear();
  approveButton_->setEnabled(false);
  requests_.send("passwordFallback", {}, [this, password](const Reply& reply) {
    approveButton_->setEnabled(true);
    field_->clear();
    if (value(reply, "ok") == "true") {
      logger().info("approval with the macOS password (Ziruvod cannot approve)");
      host_.finish(host_.account(), *password);
    } else {
      host_.recheckOnline();
      host_.setStatus(
          L("IdentityClient.Mac.Privilege.Fallback.NotAllowed",
            "The macOS password cannot be used for this account. Approve with Ziruvod."));
    }
    // Has to stay after finish(), which reads the same string; earlier, the host would get only
    // zero characters.
    std::fill(password->begin(), password->end(), '\0');
  });
}

void ApprovalFallbackPane::focus() { field_->setFocus(); }

}  // namespace varovuruz
