#pragma once

// A sign-in window on the manual clock with a scripted daemon and a fake engine, for the tests of
// the window's roads.

#include <gtest/gtest.h>

#include <QDir>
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
#include "plugin/screens/signin_window.h"
#include "plugin/screens/signin_window_internal.h"

namespace varovuruz::signin_test {

using namespace std::chrono_literals;
using Reply = DaemonClient::Reply;

inline void save(QWidget* window, const std::string& name) {
  QDir().mkpath(SCREENSHOT_DIR);
  ASSERT_TRUE(
      window->grab().save(QString(SCREENSHOT_DIR) + "/" + QString::fromStdString(name) + ".png"));
}

// The daemon as the window sees it: each command answered by the test's function (or a queue of
// replies, the last one repeated), every request recorded. Shared with the poll queue, which may
// outlive a test's window.
struct ScriptedDaemon {
  struct Request {
    std::string cmd;
    Reply args;
  };
  std::mutex mutex;
  std::map<std::string, std::function<Reply(const Reply&)>> answers;
  std::vector<Request> requests;

  Reply call(const std::string& cmd, const Reply& args) {
    std::function<Reply(const Reply&)> answer;
    {
      std::lock_guard guard(mutex);
      requests.push_back({cmd, args});
      auto it = answers.find(cmd);
      if (it == answers.end()) return DaemonClient::failureReply();
      answer = it->second;
    }
    return answer(args);
  }
  void answer(const std::string& cmd, Reply reply) {
    std::lock_guard guard(mutex);
    answers[cmd] = [reply](const Reply&) { return reply; };
  }
  void answerInTurn(const std::string& cmd, std::vector<Reply> replies) {
    auto queue = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto next = std::make_shared<size_t>(0);
    std::lock_guard guard(mutex);
    answers[cmd] = [queue, next](const Reply&) {
      Reply r = (*queue)[std::min(*next, queue->size() - 1)];
      ++*next;
      return r;
    };
  }
  void forget(const std::string& cmd) {
    std::lock_guard guard(mutex);
    answers.erase(cmd);
  }
  std::vector<Request> log() {
    std::lock_guard guard(mutex);
    return requests;
  }
  std::vector<Request> of(const std::string& cmd) {
    std::vector<Request> found;
    for (auto& r : log())
      if (r.cmd == cmd) found.push_back(r);
    return found;
  }
  std::vector<std::string> commands() {
    std::vector<std::string> names;
    for (const auto& r : log()) names.push_back(r.cmd);
    return names;
  }
  void clear() {
    std::lock_guard guard(mutex);
    requests.clear();
  }
};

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

// The GUI thread's timers and their clock live as long as the process, as in the agent host.
inline platform::ManualClock& processClock() {
  static auto* clock = new platform::ManualClock();
  return *clock;
}
inline platform::ui::ManualMainThread& processMain() {
  static auto* main = new platform::ui::ManualMainThread(processClock());
  return *main;
}

struct RoadTest : ::testing::Test {
  platform::ManualClock& clock = processClock();
  platform::ui::ManualMainThread& main = processMain();
  std::unique_ptr<testing::FakeEngine> engine;
  std::shared_ptr<ScriptedDaemon> daemon;
  std::vector<std::pair<std::string, std::string>> checked;
  std::string goodPassword = "pw";
  std::unique_ptr<RorezovSignInEx> window;

  void SetUp() override {
    testing::testApp();
    engine = std::make_unique<testing::FakeEngine>();
    daemon = std::make_shared<ScriptedDaemon>();
    checked.clear();
    SignInEnvironment env;
    env.main = &main;
    std::weak_ptr<ScriptedDaemon> weak = daemon;
    env.daemon = [weak](const std::string& cmd, const Reply& args, double) {
      auto d = weak.lock();
      return d ? d->call(cmd, args) : DaemonClient::failureReply();
    };
    env.checkPassword = [this](const std::string& user, const std::string& password) {
      checked.emplace_back(user, password);
      return password == goodPassword;
    };
    env.desktopLoaded = [] { return false; };
    env.terminate = [] {};
    window = std::make_unique<RorezovSignInEx>(std::move(env));
    window->setPrivilegeMode(false);
    window->setMechCallbacks(*engine->callbacks());
    window->setMechEngine(engine->ref());
  }
  void TearDown() override {
    window.reset();
    main.runPosted();
  }

  template <typename T = QWidget>
  T* get(const char* name) {
    auto* widget = qobject_cast<T*>(window->outlet(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  bool shown(const char* name) { return !get(name)->isHidden(); }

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
      const size_t asked = daemon->log().size();
      auto done = std::make_shared<std::atomic<bool>>(false);
      platform::ui::ManualMainThread* m = &main;
      signin::pollQueue().async([done, m] { m->post([done] { *done = true; }); });
      ASSERT_TRUE(main.runUntil([&] { return done->load(); }));
      main.runPosted();
      if (round > 0 && daemon->log().size() == asked && !window->servicePolling() &&
          !window->pushPolling() && !window->unlockPolling() && !window->enrolling())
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
