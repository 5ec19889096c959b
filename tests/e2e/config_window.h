#pragma once

// The configuration application's window in the test program itself (which the code-identity
// table lists as the application), its timers on a manual clock, acted in as the administrator
// would: the end-to-end tests and the day share it.

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config-app/view_controller.h"
#include "config-app/widgets.h"
#include "platform/base/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/main_thread.h"

namespace daemon_e2e {

struct ConfigWindow {
  // `patience`: how long until() waits for the daemon's answers to show.
  explicit ConfigWindow(std::chrono::seconds patience) : patience(patience) {}

  // Through `channel` when given (one that delays the daemon's answers), else straight to the
  // daemon.
  void open(std::shared_ptr<diruzivaz::AdminChannel> channel = nullptr) {
    if (!channel) channel = std::make_shared<diruzivaz::DaemonAdminChannel>();
    view = std::make_unique<diruzivaz::ViewController>(main, std::move(channel), requests, opener);
    view->show();
  }
  // Waits for what the daemon's answers make the window show.
  bool until(const std::function<bool()>& done) {
    return main.runUntil(
        [&] {
          QApplication::processEvents();
          return done();
        },
        patience);
  }
  std::string message() const { return view->messageLabel->text().toStdString(); }
  std::string service() const { return view->rail->rorezovValue->text().toStdString(); }
  std::string sudo() const { return view->rail->sudoValue->text().toStdString(); }
  static void type(QLineEdit* field, const std::string& text) {
    field->clear();
    QTest::keyClicks(field, QString::fromStdString(text));
  }
  void choose(diruzivaz::ViewController::Tab tab, QRadioButton* radio) {
    view->showTab(tab);
    QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(8, radio->height() / 2));
  }
  // The Unlink buttons of the listed accounts.
  std::vector<QPushButton*> unlinkButtons() const {
    std::vector<QPushButton*> out;
    for (QWidget* row : view->findChildren<QWidget*>("accountRow")) {
      if (!row->isHidden()) out.push_back(row->findChild<QPushButton*>());
    }
    return out;
  }
  // The sheet of that name once it shows; null when it does not.
  QMessageBox* sheet(const char* name) {
    QMessageBox* found = nullptr;
    until([&] {
      found = view->findChild<QMessageBox*>(name);
      return found != nullptr && found->isVisible();
    });
    return found;
  }
  // Clicks the sheet's button of that title; false when it has none.
  static bool press(QMessageBox* box, const QString& title) {
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == title) {
        QTest::mouseClick(b, Qt::LeftButton);
        return true;
      }
    }
    return false;
  }
  // The window as it shows now, saved to `file`; the rows it let go of are gone, as its own event
  // loop would have deleted them by now.
  bool save(const QString& file) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return view->grab().save(file);
  }

  const std::chrono::seconds patience;
  platform::ManualClock clock;
  platform::ui::ManualMainThread main{clock};
  // Never destroyed: a request left open does not hold up the test's end.
  platform::dispatch::Queue& requests = platform::dispatch::globalQueue();
  diruzivaz::RecordingOpener opener;
  std::unique_ptr<diruzivaz::ViewController> view;
};

}  // namespace daemon_e2e
