#pragma once

// The dark rail on the window's left: the application's logo and name, the daemon's status (the
// identity service, the login screen, sudo approval) refreshed every ten seconds, the link to Full
// Disk Access when sudo approval needs it, and the version. At most one status request is on its
// way at a time.

#include <QWidget>
#include <string>
#include <vector>

#include "config-app/admin_client.h"
#include "platform/ui/main_thread.h"

class QLabel;
class QPushButton;

namespace diruzivaz {

class ElidedLabel;
class RequestRunner;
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

// Told each time the daemon answers a status request.
class DaemonSeen {
 public:
  virtual void daemonAnswered() = 0;

 protected:
  ~DaemonSeen() = default;
};

class StatusRail : public QWidget {
 public:
  StatusRail(platform::ui::MainThread& mainThread, RequestRunner& requests, SettingsOpener& opener,
             DaemonSeen& seen);
  ~StatusRail() override;

  // Asks for the status now and then every ten seconds.
  void startRefreshing();
  // Stops it; the window calls it before its request runner goes.
  void stopRefreshing();
  void refreshStatus();
  // Action of `fdaLink`.
  void openFullDiskAccess();

  StatusDot* rorezovDot;
  ElidedLabel* rorezovValue;
  ElidedLabel* loginValue;
  StatusDot* sudoDot;
  ElidedLabel* sudoValue;
  QPushButton* fdaLink;
  QLabel* versionLabel = nullptr;

 private:
  void build();
  void applyStatus(const Reply& reply);

  platform::ui::MainThread& mainThread_;
  RequestRunner& requests_;
  SettingsOpener& opener_;
  DaemonSeen& seen_;
  platform::ui::MainThread::TimerId statusTimer_ = 0;
  bool statusOnItsWay_ = false;
  bool statusAgain_ = false;
};

}  // namespace diruzivaz
