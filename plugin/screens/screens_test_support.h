#pragma once

// What the tests of the sign-in window and of the approval panel share: a scripted daemon, the
// GUI thread's manual clock and the saving of what a person sees.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/ui/main_thread.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/legacy/app_configuration.h"
#include "plugin/frame/scripted_daemon.h"

namespace varovuruz::screens_test {

using Reply = DaemonClient::Reply;

// Lays out what changed since the last turn of Qt's loop, as the host's loop would, and saves what
// a person sees into the build's screenshot folder.
inline void save(QWidget* window, const std::string& name) {
  for (int i = 0; i < 5; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QDir().mkpath(SCREENSHOT_DIR);
  ASSERT_TRUE(
      window->grab().save(QString(SCREENSHOT_DIR) + "/" + QString::fromStdString(name) + ".png"));
}

// The GUI thread's timers and their clock live as long as the process, as they do in the agent
// host: a request still on a queue when a test ends may read the clock.
inline platform::ManualClock& processClock() {
  static auto* clock = new platform::ManualClock();
  return *clock;
}
inline platform::ui::ManualMainThread& processMain() {
  static auto* main = new platform::ui::ManualMainThread(processClock());
  return *main;
}

// A network without a route: the views of these tests never start the older screen that asks.
inline const NetworkReachability& noNetwork() {
  static const NetworkReachability instance("/nonexistent/route", "/nonexistent/net");
  return instance;
}

// What reaches the daemon without coming back to the GUI thread (a cancel), within a generous
// deadline.
inline bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// The scripted daemon, each request timed on the GUI thread's clock.
struct ScriptedDaemon : testing::ScriptedDaemon {
  explicit ScriptedDaemon(const platform::Clock& clock = processClock())
      : testing::ScriptedDaemon(clock) {}
};

}  // namespace varovuruz::screens_test
