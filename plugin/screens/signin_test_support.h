#pragma once

// A sign-in window on the manual clock with a scripted daemon and a fake engine, for the tests of
// the window's roads.

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/frame/fake_engine.h"
#include "plugin/frame/test_app.h"
#include "plugin/screens/screens_test_support.h"
#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz::signin_test {

using namespace std::chrono_literals;
using Reply = DaemonClient::Reply;

using screens_test::eventually;
using screens_test::processClock;
using screens_test::processMain;
using screens_test::save;
using screens_test::ScriptedDaemon;

// Holds one daemon answer back until the test lets it go.
struct HeldAnswer : std::enable_shared_from_this<HeldAnswer> {
  std::mutex mutex;
  std::condition_variable cv;
  bool inside = false, released = false;

  std::function<Reply(const Reply&)> answering(Reply reply) {
    return [self = shared_from_this(), reply](const Reply&) {
      std::unique_lock lock(self->mutex);
      self->inside = true;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->released; });
      return reply;
    };
  }
  bool waitInside() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

inline const Reply kOnlineStatus = {{"configured", "true"}, {"online", "true"}};
inline const Reply kQrStart = {
    {"ok", "true"}, {"id", "qr-1"}, {"payload", "rorezov://passwordless/77aa?t=tenant-4711"}};
inline const char kTwoUsers[] =
    R"([{"local":"alice","name":"Alice Aydın"},{"local":"bora","name":"Bora Kaya"}])";

struct RoadTest : ::testing::Test {
  platform::ManualClock& clock = processClock();
  platform::ui::ManualMainThread& main = processMain();
  std::unique_ptr<testing::FakeEngine> engine;
  std::shared_ptr<ScriptedDaemon> daemon;
  FakeTenantBranding branding;
  FakeLoginSystem login;
  FakeScreens screens;
  std::vector<std::pair<std::string, std::string>>& checked = login.checked;
  std::vector<platform::directory::PasswordOrigin>& origins = login.origins;  // of each check
  std::optional<std::string>& goodPassword = login.goodPassword;
  bool& desktop = login.desktop;       // what the window's wait for the person's desktop sees
  int& terminated = login.hostsEnded;  // how often the window ended its host
  // The main screen's frame; none: the primary screen's.
  std::optional<QRect>& mainScreen = screens.mainScreen;
  double t0 = 0;  // the clock when the test began, in seconds
  // The window, held as the mechanism view holds it until the engine deactivates the mechanism
  // right after a result; `window` stays usable while the window lives on after that.
  std::unique_ptr<RorezovSignInEx> owned;
  RorezovSignInEx* window = nullptr;

  void SetUp() override {
    testing::testApp();
    engine = std::make_unique<testing::FakeEngine>();
    daemon = std::make_shared<ScriptedDaemon>(clock);
    t0 = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    checked.clear();
    origins.clear();
    goodPassword = "pw";
    owned = std::make_unique<RorezovSignInEx>(
        SignInEnvironment{main, *daemon, branding, login, screens});
    window = owned.get();
    engine->post = [this](std::function<void()> task) { main.post(std::move(task)); };
    engine->deactivate = [this] { SignInController::mechanismEnded(std::move(owned)); };
    window->setPrivilegeMode(false);
    window->setMechCallbacks(*engine->callbacks());
    window->setMechEngine(engine->ref());
  }
  void TearDown() override {
    // A window that outlived its mechanism is closed like one the host takes down; a request in
    // flight (a poll drawing its QR code, say) ends with the window.
    if (window != nullptr && !owned) window->close();
    owned.reset();
    window = nullptr;
    main.runPosted();
  }

  // `cmd` is answered with `reply` once the test lets it go.
  std::shared_ptr<HeldAnswer> holdAnswer(const std::string& cmd, Reply reply) {
    auto held = std::make_shared<HeldAnswer>();
    std::lock_guard guard(daemon->mutex);
    daemon->answers[cmd] = held->answering(std::move(reply));
    return held;
  }

  template <typename T = QWidget>
  T* get(const char* name) {
    auto* widget = qobject_cast<T*>(window->outlet(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  bool shown(const char* name) { return !get(name)->isHidden(); }
  // Seconds since the test began.
  double now() {
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count() - t0;
  }

  // Shows the window and lets the first status decide the pane.
  void start() {
    window->showWindow();
    main.advance(500ms);
    ASSERT_TRUE(main.runUntil([&] { return shown("tabOnline") || shown("tabOffline"); }));
  }
  // Waits until every request handed to the poll queue has come back to the window, and what
  // that started has come back too: rounds through the queue until one asks the daemon nothing.
  void settle() {
    for (int round = 0; round < 100; ++round) {
      // A closed window's queue has nothing left under way.
      if (window->pollQueue().closed()) {
        main.runPosted();
        return;
      }
      const size_t asked = daemon->log().size();
      auto done = std::make_shared<std::atomic<bool>>(false);
      platform::ui::ManualMainThread* m = &main;
      window->pollQueue().async([done, m] { m->post([done] { *done = true; }); });
      ASSERT_TRUE(main.runUntil([&] { return done->load(); }));
      main.runPosted();
      if (round > 0 && daemon->log().size() == asked && !window->servicePolling() &&
          !window->pushPolling() && !window->unlockPolling() && !window->enrolling() &&
          !window->sendingOfflineCode())
        return;
    }
    FAIL() << "the window kept the poll queue busy";
  }
  // One second on, with everything its ticks send back.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      main.advance(1s);
      settle();
    }
  }
  std::string paneShown() {
    std::string panes;
    for (const char* pane :
         {"tabOnline", "tabOffline", "tabPushNotification", "tabUserlogin", "tabOtherUser"})
      if (shown(pane)) panes += pane;
    return panes;
  }
  size_t count(const std::string& cmd) { return daemon->of(cmd).size(); }
  std::string info() { return get<QWidget>("infoMsg")->property("text").toString().toStdString(); }
};

}  // namespace varovuruz::signin_test
