/*
 * Builds the pane that links an account with its macOS password and sends that password to the
 * daemon. build() lays out the title, the help, the field and the button; link() sends an "enroll"
 * request with the host's grant and account. The reply either ends the whole request through the
 * host or puts an error in the status line and leaves the pane ready for another try.
 */
#include "plugin/screens/approval_link_pane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "plugin/frame/texts.h"
#include "plugin/screens/approval_pane_host.h"
#include "plugin/screens/approval_requests.h"
#include "plugin/screens/approval_widgets.h"
#include "plugin/screens/approval_window.h"

namespace varovuruz {

using namespace approval;

ApprovalLinkPane::ApprovalLinkPane(ApprovalRequests& requests, ApprovalPaneHost& host)
    : requests_(requests), host_(host) {}

void ApprovalLinkPane::build(ApprovalWindow& window) {
  const std::map<std::string, std::string> who = {{"account", host_.account()}};
  auto* layout = new QVBoxLayout;
  layout->setSpacing(8);
  layout->addWidget(label("linkTitle",
                          L("IdentityClient.Mac.Privilege.Link.Title", "Link this account"), 13,
                          QFont::DemiBold, kNavy));
  layout->addWidget(
      label("linkHelp",
            L("IdentityClient.Mac.Privilege.Link.Help",
              "First use on this Mac: enter the password of {account} once to link it "
              "to your Rorezov account.",
              who),
            12, QFont::Normal, kSecondary, 280));
  passwordField_ = field(
      "passwordField",
      L("IdentityClient.Mac.Privilege.Link.Placeholder", "Password of {account}", who), 190, true);
  linkButton_ = button("linkButton", L("IdentityClient.Mac.Privilege.Button.Continue", "Continue"));
  layout->addLayout(
      submitRow(passwordField_, linkButton_, requests_.whileOpen([this] { link(); })));
  pane_ = window.addPane("linkPane", layout);
}

void ApprovalLinkPane::link() {
  std::string password = passwordField_->text().toStdString();
  // The grant comes from an earlier "enroll" poll reply; without it the daemon has nothing to link
  // against, so a press does nothing and keeps what was typed.
  if (password.empty() || host_.grant().empty()) return;
  passwordField_->clear();
  linkButton_->setEnabled(false);
  Reply args = {{"grant", host_.grant()}, {"user", host_.account()}, {"password", password}};
  // args holds its own copy, so the local string can be overwritten before the request goes out.
  std::fill(password.begin(), password.end(), '\0');
  requests_.send("enroll", std::move(args), [this](const Reply& reply) {
    // Enabled again before the result is looked at, so that a refused password can be retyped.
    linkButton_->setEnabled(true);
    passwordField_->clear();
    if (value(reply, "ok") == "true") {
      host_.finish(value(reply, "user"), value(reply, "password"));
      return;
    }
    host_.setStatus(
        translated(reply, "IdentityClient.Mac.Message.IncorrectPassword", "Incorrect password."));
  });
}

void ApprovalLinkPane::focus() { passwordField_->setFocus(); }

}  // namespace varovuruz
