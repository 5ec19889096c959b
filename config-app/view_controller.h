#pragma once

// The configuration window: the status rail on the left, and on the right the tabs, the panes and
// the bottom bar with the message line, Close and Save. The window puts its parts together,
// switches panes, and loads and saves the settings; each part lives in its own class.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config-app/accounts_pane.h"
#include "config-app/admin_client.h"
#include "config-app/request_runner.h"
#include "config-app/settings_form.h"
#include "config-app/status_rail.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/main_thread.h"

class QLabel;
class QLayout;
class QPushButton;
class QTabBar;

namespace diruzivaz {

class ViewController : public QWidget, private DaemonSeen {
 public:
  enum class Tab { connection = 0, signIn = 1, accounts = 2, look = 3 };

  // `requests` runs the daemon requests; it must outlive every request the window sends (a
  // program's queue that is never destroyed, as requests may never end).
  ViewController(platform::ui::MainThread& mainThread, std::shared_ptr<AdminChannel> admin,
                 platform::dispatch::Queue& requests, SettingsOpener& opener,
                 QWidget* parent = nullptr);
  ~ViewController() override;

  // Actions.
  void closeApp();
  void save();
  void tabChanged(int index);
  void showTab(Tab tab);

  // The parts and controls, for the window's tests.
  SettingsForm form;
  StatusRail* rail = nullptr;
  AccountsPane* accountsPane = nullptr;
  QTabBar* tabs;
  std::vector<QWidget*> panes;
  QLabel* messageLabel;
  QPushButton* saveButton;
  QPushButton* closeButton = nullptr;
  bool returnSaves() const { return returnSaves_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QWidget* buildMain();
  QWidget* buildPanes();
  QLayout* buildBar();
  void loadConfig();
  // Checks the controls and sends them; only once they hold the daemon's settings.
  void send();
  // The status rail heard from the daemon: settings that could not be loaded are loaded now.
  void daemonAnswered() override;
  void showMessage(const std::string& text);

  // The message line at one moment, to tell whether anything was said on it since.
  struct Line {
    uint64_t told;
    QString text;
  };
  Line line() const;
  bool nothingSaidSince(const Line& then) const;
  // Says `text` on the message line as the window's own word.
  void tell(const std::string& text);

  // Declared after `form`, and members go before child widgets: its replies stop before any part
  // of the window is taken down.
  RequestRunner requests_;
  // Whether the controls have the daemon's settings. A save sends nothing before they do.
  enum class Config { loading, failed, loaded };
  Config config_ = Config::loading;
  // The message line as the last failed load left it.
  std::optional<Line> loadFailed_;
  uint64_t told_ = 0;
  // A save under way: waiting for the settings or for the approval. Save stays off meanwhile.
  bool saving_ = false;
  // The save under way waits for the settings before anything is sent.
  bool saveWaitsForSettings_ = false;
  bool returnSaves_ = true;
};

}  // namespace diruzivaz
