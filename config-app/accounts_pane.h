#pragma once

// The Accounts pane: the accounts linked on this Mac as the daemon lists them each time the pane is
// shown, each with its Unlink button, the sheet that confirms an unlink and the one that offers to
// unlink on this Mac only when Rorezov kept the device.

#include <QWidget>
#include <string>
#include <vector>

#include "config-app/admin_client.h"
#include "config-app/config_model.h"

class QLabel;
class QMessageBox;
class QVBoxLayout;

namespace diruzivaz {

class RequestRunner;
class StatusRail;

class AccountsPane : public QWidget {
 public:
  // Messages go to `messageLine`; an unlink refreshes `status`, which shows the number of linked
  // accounts.
  AccountsPane(RequestRunner& requests, QLabel& messageLine, StatusRail& status);

  void loadAccounts();
  // Action of each row's "Unlink" button.
  void unlinkClicked(int index);

  std::vector<Account> accounts;
  QVBoxLayout* accountRows;

 private:
  void renderAccounts();
  void unlink(const Account& account, bool localOnly);
  void offerUnlinkOnThisMac(const Account& account, const Reply& reply);
  // Its `action` button unlinks `account`; Cancel leaves it.
  void openUnlinkSheet(QMessageBox* box, const QString& action, const Account& account,
                       bool localOnly);
  void showMessage(const std::string& text);

  RequestRunner& requests_;
  QLabel& messageLine_;
  StatusRail& status_;
};

}  // namespace diruzivaz
