#pragma once

// The approval panel's window: a navy column that names who asks, why and which account approves,
// and a white area with the method segments, the panes, the status line and Cancel. A close from
// outside counts as cancel.

#include <QWidget>
#include <functional>
#include <string>

class QCloseEvent;
class QGridLayout;
class QLabel;
class QLayout;
class QPushButton;
class QVBoxLayout;

namespace varovuruz {

class SegmentedControl;

class ApprovalWindow final : public QWidget {
 public:
  ApprovalWindow(const std::string& title, const std::string& detail, const std::string& account,
                 int level);

  // Asked when the window is closed from outside; false keeps it open.
  std::function<bool()> shouldClose;

  SegmentedControl* tabs() const { return tabs_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  // Puts a pane in the method area, hidden.
  QWidget* addPane(const char* name, QLayout* layout);
  void setStatus(const QString& text);
  QString status() const;
  void setLevel(int level);
  int level() const;

  // The local key-down monitor: sees every key press of the application until stopKeyMonitor();
  // `handle` returns true when it used the key.
  void startKeyMonitor(std::function<bool(QWidget* target, int key, Qt::KeyboardModifiers)> handle);
  void stopKeyMonitor();
  // Centred on the screen, shown and brought to the front.
  void present();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void fillArea(QVBoxLayout* layout);

  SegmentedControl* tabs_ = nullptr;
  QGridLayout* grid_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QObject* keyMonitor_ = nullptr;
};

}  // namespace varovuruz
