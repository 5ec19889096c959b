/*
 * Shows the linked accounts as rows and carries an unlink from a row's button through its
 * confirmation to the daemon. A load stores the parsed list in `accounts` and rebuilds the rows,
 * whose buttons carry their index into that list. A click turns the index back into an account and
 * opens a sheet; its confirming button sends the request. Success reloads the list and refreshes
 * the status rail, while a reply marked "serverFailed" opens a second sheet that repeats the
 * request with localOnly set. Progress and errors go to the message line the pane was given.
 */
#include "config-app/accounts_pane.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "config-app/request_runner.h"
#include "config-app/status_rail.h"
#include "config-app/style.h"
#include "config-app/widgets.h"

namespace diruzivaz {

namespace {

// A sheet on the window, gone once answered. Its texts may come from the daemon or the identity
// service: every label of it shows them as written, the informative one included, which the box
// otherwise renders as rich text with live links.
QMessageBox* sheet(QMessageBox::Icon icon, const QString& title, const QString& text,
                   const QString& informative, const char* name, QWidget* window) {
  // Built with an empty text: the real one is set after the plain format, so it is never
  // interpreted under the default format, which detects rich text.
  auto* box =
      new QMessageBox(icon, platform::ui::windowTitle(title), "", QMessageBox::NoButton, window);
  box->setObjectName(name);
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  box->setInformativeText(informative);
  // This loop has to follow setInformativeText: the box creates the informative label when it is
  // given such a text, and setTextFormat above does not reach that label.
  for (QLabel* label : box->findChildren<QLabel*>()) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
  }
  // The box is shown with open(), which returns at once, so it deletes itself on closing. Callers
  // must not use the pointer after that.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  return box;
}

}  // namespace

AccountsPane::AccountsPane(RequestRunner& requests, QLabel& messageLine, StatusRail& status)
    : requests_(requests), messageLine_(messageLine), status_(status) {
  auto* a = stack(10);
  a->setAlignment(Qt::AlignTop);
  setLayout(a);
  a->addWidget(
      wrapping("Unlinking removes this Mac from the user's devices in Rorezov. The Mac account and "
               "its files "
               "stay; the next Ziruvod sign-in links the account again."));
  auto* scroll = new QScrollArea;
  scroll->setObjectName("accountScroll");
  scroll->setFixedHeight(196);
  scroll->setFrameShape(QFrame::NoFrame);
  // The rows take the width of the viewport, and with the horizontal bar off a long name has to be
  // elided instead of widening the pane.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* rowsHost = new QWidget;
  rowsHost->setObjectName("accountRowsHost");
  accountRows = new QVBoxLayout(rowsHost);
  accountRows->setContentsMargins(0, 0, 0, 0);
  accountRows->setSpacing(0);
  accountRows->setAlignment(Qt::AlignTop);
  scroll->setWidget(rowsHost);
  a->addWidget(scroll);
}

void AccountsPane::showMessage(const std::string& text) { messageLine_.setText(shown(text)); }

// A failed request leaves `accounts` and the rows as they were and changes just the message. A
// "Users" value that cannot be parsed gives an empty list, so the pane then shows the "No account"
// text.
void AccountsPane::loadAccounts() {
  requests_.run("listUsers", {}, false, [this](const Reply& reply) {
    if (!succeeded(reply)) {
      showMessage(failureMessage(reply, kNotRunning));
      return;
    }
    accounts = parseUsers(valueOf(reply, "Users"));
    renderAccounts();
  });
}

void AccountsPane::renderAccounts() {
  // takeAt hands over the layout item but not its widget, so both are released here. The widget
  // goes through deleteLater, which waits for the event loop and so does not destroy a button
  // whose click is still being handled.
  while (QLayoutItem* item = accountRows->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  if (accounts.empty()) {
    QLabel* empty =
        label("No account is linked yet. An account is linked at its first Ziruvod sign-in.", 12,
              QFont::Normal, Colors::muted);
    empty->setObjectName("emptyAccounts");
    empty->setWordWrap(true);
    accountRows->addWidget(empty);
    return;
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    const Account& account = accounts[i];
    auto* row = new QWidget;
    row->setObjectName("accountRow");
    auto* text = stack(2);
    // Every line is cut at its tail rather than pushing the button off the row: names come from
    // the service and may be of any length.
    auto line = [&](const std::string& content, const char* name, int size, QFont::Weight weight,
                    Rgb color) {
      auto* l = new ElidedLabel(shown(content));
      l->setObjectName(name);
      l->setFont(pointFont(size, weight));
      setTextColor(l, color);
      text->addWidget(l);
    };
    line(account.title(), "accountTitle", 13, QFont::DemiBold, Colors::navy);
    // An account without any flag has an empty badge line; skipping it avoids a blank line in the
    // row.
    for (const std::string& small : {account.detailLine(), account.badgeLine()}) {
      if (!small.empty()) line(small, "accountLine", 11, QFont::Normal, Colors::muted);
    }
    auto* button = new QPushButton("Unlink");
    button->setFont(pointFont(13));
    button->setAutoDefault(false);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The button remembers a position, not an account, so the rows must be rebuilt whenever
    // `accounts` changes, as loadAccounts does.
    const int index = static_cast<int>(i);
    connect(button, &QPushButton::clicked, this, [this, index] { unlinkClicked(index); });
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 4, 8);
    layout->addLayout(text, 1);
    layout->addWidget(button, 0, Qt::AlignVCenter);
    accountRows->addWidget(row);
    // Separators stand between rows and not after the last: three accounts get two.
    if (i + 1 < accounts.size()) {
      QFrame* line = separator();
      line->setObjectName("accountSeparator");
      accountRows->addWidget(line);
    }
  }
}

void AccountsPane::unlinkClicked(int index) {
  // The method is public and takes any int, so an index outside the current list is ignored.
  if (index < 0 || static_cast<size_t>(index) >= accounts.size()) return;
  const Account account = accounts[static_cast<size_t>(index)];
  const QString message = shown(account.confirmationMessage());
  QMessageBox* alert = sheet(QMessageBox::NoIcon, message, message,
                             shown(account.confirmationText()), "unlinkConfirmation", window());
  openUnlinkSheet(alert, "Unlink", account, false);
}

void AccountsPane::unlink(const Account& account, bool localOnly) {
  showMessage(kWaiting);
  Args args{{"user", account.local}, {"localOnly", localOnly ? "true" : "false"}};
  requests_.run("unlinkUser", std::move(args), true, [this, account](const Reply& reply) {
    if (succeeded(reply)) {
      // A missing "DeviceRemoved" counts as not removed, which gives the weaker message. The
      // message is set before the reload, which writes to the message line on failure alone, so it
      // stays after a good one.
      showMessage(valueOf(reply, "DeviceRemoved") == "true"
                      ? account.local + " unlinked and removed from Rorezov."
                      : account.local + " unlinked on this Mac.");
      loadAccounts();
      status_.refreshStatus();
      return;
    }
    if (valueOf(reply, "serverFailed") == "true") {
      offerUnlinkOnThisMac(account, reply);
      return;
    }
    showMessage(failureMessage(reply, "The account was not unlinked."));
  });
}

void AccountsPane::offerUnlinkOnThisMac(const Account& account, const Reply& reply) {
  // Takes away the waiting text, since the sheet now carries the daemon's answer.
  showMessage("");
  QMessageBox* offer = sheet(QMessageBox::Warning, "", "Rorezov did not remove the device",
                             shown(offerText(valueOf(reply, "message"))), "unlinkOffer", window());
  openUnlinkSheet(offer, "Unlink on this Mac", account, true);
}

void AccountsPane::openUnlinkSheet(QMessageBox* box, const QString& action, const Account& account,
                                   bool localOnly) {
  QPushButton* confirm = box->addButton(action, QMessageBox::AcceptRole);
  box->addButton("Cancel", QMessageBox::RejectRole);
  // buttonClicked comes for either button, hence the comparison: Cancel sends nothing. The account
  // is captured by value because the sheet is answered later, when `accounts` may have been
  // replaced.
  connect(box, &QMessageBox::buttonClicked, this,
          [this, confirm, account, localOnly](QAbstractButton* clicked) {
            if (clicked == confirm) unlink(account, localOnly);
          });
  box->open();
}

}  // namespace diruzivaz
