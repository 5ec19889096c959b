#pragma once

// The configuration window: the dark status rail on the left, and on the right the tabs, panes and
// bottom bar. Daemon requests run on the small worker queue the program hands in and give their
// replies back to the GUI thread through a guarded dispatcher, so a request that never ends (an
// approval left open, a daemon that does not answer) never blocks the window, and a reply that
// comes after the window is gone is dropped. At most one status request is on its way at a time.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config-app/admin_client.h"
#include "config-app/config_model.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/main_thread.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabBar;
class QVBoxLayout;

namespace diruzivaz {

class ElidedLabel;
class StatusDot;

// Where the rail's Full Disk Access link goes. This platform has no such settings pane: the
// program's opener records the address and opens nothing.
class SettingsOpener {
 public:
  virtual ~SettingsOpener() = default;
  virtual void open(const std::string& address) = 0;
};

class RecordingOpener final : public SettingsOpener {
 public:
  void open(const std::string& address) override { opened.push_back(address); }
  std::vector<std::string> opened;
};

class Dispatcher;

class ViewController : public QWidget {
 public:
  enum class Tab { connection = 0, signIn = 1, accounts = 2, look = 3 };

  // `requests` runs the daemon requests; it must outlive every request the window sends (a
  // program's queue that is never destroyed, as requests may never end).
  ViewController(platform::ui::MainThread& mainThread, std::shared_ptr<AdminChannel> admin,
                 platform::dispatch::Queue& requests, SettingsOpener& opener,
                 QWidget* parent = nullptr);
  ~ViewController() override;

  // Actions.
  void openFullDiskAccess();
  void closeApp();
  void save();
  void tabChanged(int index);
  void modeChanged(QRadioButton* clicked);
  void loginChanged(QRadioButton* clicked);
  void passwordLoginChanged();
  void unlinkClicked(int index);
  void showTab(Tab tab);

  // The controls and state, for the window's tests.
  QLineEdit* txtAccountURL;
  QLineEdit* txtAppId;
  QLineEdit* txtAppKey;
  QLineEdit* txtTenantId;
  QRadioButton* radioZiruvod;
  QRadioButton* radioMacOS;
  QCheckBox* chkSudoFallback;
  QCheckBox* chkPromptFallback;
  QRadioButton* radioLoginZiruvod;
  QRadioButton* radioLoginMacOS;
  QCheckBox* chkPasswordLogin;
  QCheckBox* chkPasswordScreen;
  QCheckBox* chkTouchId;
  QCheckBox* chkBranding;
  bool appKeySet = false;
  std::vector<Account> accounts;
  QVBoxLayout* accountRows = nullptr;
  QTabBar* tabs;
  std::vector<QWidget*> panes;
  QLabel* messageLabel;
  QPushButton* saveButton;
  QPushButton* closeButton = nullptr;
  StatusDot* rorezovDot;
  ElidedLabel* rorezovValue;
  ElidedLabel* loginValue;
  StatusDot* sudoDot;
  ElidedLabel* sudoValue;
  QPushButton* fdaLink;
  QLabel* versionLabel = nullptr;
  bool returnSaves() const { return returnSaves_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QWidget* buildRail();
  QWidget* buildMain();
  QWidget* field(const QString& caption, QLineEdit* edit, const QString& placeholder,
                 bool monospace);
  void loadConfig();
  void refreshStatus();
  void applyStatus(const Reply& reply);
  void loadAccounts();
  void renderAccounts();
  void unlink(const Account& account, bool localOnly);
  void updatePasswordOptions();
  void promptOptionsFollowApproval();
  Settings readSettings() const;
  void showMessage(const std::string& text);
  // Runs one request on the request queue and hands its reply to `done` on the GUI thread.
  void request(const std::string& cmd, Args args, bool authorize,
               std::function<void(const Reply&)> done);

  platform::ui::MainThread& mainThread_;
  std::shared_ptr<AdminChannel> admin_;
  platform::dispatch::Queue& requests_;
  SettingsOpener& opener_;
  std::shared_ptr<Dispatcher> dispatcher_;
  QButtonGroup* approvalGroup_;
  QButtonGroup* loginGroup_;
  platform::ui::MainThread::TimerId statusTimer_ = 0;
  bool saving_ = false;
  bool statusOnItsWay_ = false;
  bool statusAgain_ = false;
  bool returnSaves_ = true;
};

}  // namespace diruzivaz
