#include "session-helper/app_delegate.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/log/log.h"
#include "platform/loginwindow/login_framework.h"
#include "session-helper/delegate_test_support.h"
#include "testing/support/temp_root.h"

namespace dudadoza {
namespace {

using namespace std::chrono_literals;
using platform::log::Capture;
using platform::log::Level;
using platform::xpc::Connection;
using platform::xpc::Event;
using platform::xpc::Listener;
using platform::xpc::Message;

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon's service runs as root";
    // This test plays the daemon: its program is listed as the daemon, which the helper pins.
    root.writeFile("/etc/ziruvod/code-identities.json",
                   "{\"" + selfExe() +
                       "\": {\"identifier\": \"com.ziruvod.zuzudaz\", \"teamOU\": \"D8AV2IZU4D\", "
                       "\"anchor\": \"developer\"}}");
    daemon = std::make_unique<FakeDaemon>();
    ASSERT_TRUE(daemon->listening()) << daemon->error;
  }
  void TearDown() override {
    if (delegate && delegate->connection()) delegate->connection()->cancel();
    main.runPosted();
  }

  void start() {
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(main.runUntil([&] { return subscriptions() == 1; }));
  }
  // Counts on the current FakeDaemon only: a daemon that replaces another begins at 0, so the
  // tests that restart it wait for 1 again.
  size_t subscriptions() { return daemon->requests("subscribe").size(); }
  // Runs the main queue until `n` delayed items wait (the connection's error was handled).
  bool awaitItems(size_t n) {
    // A delayed item counts from the manual clock's time when it is posted. Waiting for it before
    // advancing the clock keeps its deadline where the test expects it; otherwise the error might
    // be handled after the advance and the delay start too late.
    return main.runUntil([&] { return main.pendingItems() >= n; });
  }

  testing_support::TempRoot root;
  std::unique_ptr<FakeDaemon> daemon;
  platform::ManualClock clock;
  MainQueue main{clock};
  RecordingTouchId touchId;
  RecordingLoginFramework login{clock};
  ConsoleUser console;
  platform::power::MemoryPower power{clock};
  platform::session_events::DirectEventSource events{main};
  NoTools tools;
  // Declared after all that Environment refers to, so the delegate is destroyed before them, as
  // Environment requires. The login framework, power and main queue share one clock, which makes
  // their times comparable.
  std::shared_ptr<AppDelegate> delegate = std::make_shared<AppDelegate>(
      Environment{main, touchId, login, console, power, events, tools, kUid});
  Capture log;
};

TEST(LaunchArguments, OnlyTheExactArgumentFirstStartsTheHelper) {
  struct Case {
    std::vector<const char*> argv;
    bool starts;
  };
  // The vectors end without the null pointer that main's argv has, so the function must go by
  // argc: with {"dudadoza"} there is no element 1 to look at. Letter case, a trailing space and
  // the position all count, while arguments after the right one do not matter.
  const Case cases[] = {
      {{"dudadoza"}, false},
      {{"dudadoza", "process_session"}, false},
      {{"dudadoza", "PROCESS_SESSION "}, false},
      {{"dudadoza", "x", "PROCESS_SESSION"}, false},
      {{"dudadoza", ""}, false},
      {{"dudadoza", "PROCESS_SESSION"}, true},
      {{"dudadoza", "PROCESS_SESSION", "more"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppDelegate::launchArgumentsAccepted(static_cast<int>(c.argv.size()), c.argv.data()),
              c.starts)
        << c.argv.size() << " arguments";
  }
}

TEST_F(AppDelegateTest, StartsBySubscribingWithItsOwnUid) {
  start();
  EXPECT_TRUE(log.has(Level::Info, "session helper started", "helper"));
  auto subscribed = daemon->requests("subscribe");
  ASSERT_EQ(subscribed.size(), 1u);
  // This uid is the one the daemon's side reads off the connection, here root's 0, and not the 501
  // given in Environment.
  EXPECT_EQ(subscribed[0].uid, geteuid());
  EXPECT_TRUE(delegate->applicationSupportsSecureRestorableState());
}

TEST_F(AppDelegateTest, PushedEventsReachTheirHandlersAndOnlyTouchIdEventsAreAnswered) {
  start();
  auto peer = daemon->newestPeer();
  ASSERT_TRUE(peer);
  platform::dispatch::SerialQueue replies("replies");
  std::mutex mutex;
  std::vector<std::pair<std::string, std::optional<StringMap>>> answers;
  // The handler runs on the `replies` queue, not on the main queue, hence the mutex. `name` is
  // copied because the handler outlives this call; an error instead of a message is kept as
  // nullopt.
  auto ask = [&](const std::string& name, Message message) {
    peer->sendWithReply(message, replies, [&, name](const Event& e) {
      std::lock_guard<std::mutex> guard(mutex);
      const auto* m = std::get_if<Message>(&e);
      answers.emplace_back(name, m ? std::optional(platform::xpc::decode(*m)) : std::nullopt);
    });
  };
  auto answered = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return answers;
  };

  // Unanswered: no "event", another name, a non-text "event".
  ask("none", platform::xpc::encode({{"id", "1"}}));
  ask("other", platform::xpc::encode({{"event", "restart"}}));
  Message numeric;
  numeric.set("event", int64_t{5});
  ask("numeric", numeric);
  // A Touch ID event with values of other types: only the texts reach the signer.
  Message mixed;
  mixed.setString("event", "touchIdSign");
  mixed.set("id", int64_t{7});
  mixed.set("key", platform::xpc::Data{'k', 'e', 'y'});
  mixed.set("fingerprintSet", true);
  mixed.set("reason", platform::xpc::Null{});
  mixed.setString("challenge", "Y2hhbGxlbmdl");
  ask("touchIdSign", mixed);
  ASSERT_TRUE(main.runUntil([&] { return !answered().empty(); }));

  ASSERT_EQ(touchId.seen.size(), 1u);
  EXPECT_EQ(touchId.seen[0].first, "touchIdSign");
  EXPECT_EQ(touchId.seen[0].second,
            (StringMap{{"event", "touchIdSign"}, {"challenge", "Y2hhbGxlbmdl"}}));
  // Events are handled in order, so the three before it were passed over without a reply.
  ASSERT_EQ(answered().size(), 1u);
  EXPECT_EQ(answered()[0].first, "touchIdSign");
  EXPECT_EQ(answered()[0].second, (StringMap{{"answered", "touchIdSign"}, {"second", "value"}}));

  // A plain "touchIdCheck" reaches the handler; its answer has nowhere to go.
  peer->send(platform::xpc::encode({{"event", "touchIdCheck"}}));
  // A remote lock switches at once, without asking "state".
  peer->send(platform::xpc::encode({{"event", "lock"}}));
  // The lock was sent last on the same connection, so by the time its switch is recorded the
  // "touchIdCheck" before it has been handled too.
  ASSERT_TRUE(main.runUntil([&] { return login.calls.size() == 1; }));
  EXPECT_EQ(touchId.seen.size(), 2u);
  EXPECT_TRUE(log.has(Level::Info, "remote lock received", "helper"));
  EXPECT_TRUE(daemon->requests("state").empty());
  EXPECT_EQ(answered().size(), 1u);
  peer->cancel();  // the three unanswered requests end here, with an error each
  ASSERT_TRUE(main.runUntil([&] { return answered().size() == 4; }));
  for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(answered()[i].second) << answered()[i].first;
}

TEST_F(AppDelegateTest, InterruptionResubscribesOnTheSameConnectionAfterTwoSeconds) {
  start();
  auto first = delegate->connection();
  ASSERT_TRUE(first);
  // Without this reset the assignment below would build the new listener while the old one still
  // held the service name.
  daemon.reset();  // the daemon restarts
  daemon = std::make_unique<FakeDaemon>();
  ASSERT_TRUE(daemon->listening()) << daemon->error;
  ASSERT_TRUE(awaitItems(1));
  main.advance(clock, 1999ms);
  EXPECT_EQ(subscriptions(), 0u);
  main.advance(clock, 1ms);
  ASSERT_TRUE(main.runUntil([&] { return subscriptions() == 1; }));
  EXPECT_EQ(delegate->connection(), first);
}

TEST_F(AppDelegateTest, InvalidConnectionIsDroppedAndReplacedAfterTenSeconds) {
  start();
  // A weak pointer, so that the test itself does not keep the connection alive and expired() below
  // can tell whether the delegate let go of it.
  std::weak_ptr<Connection> first = delegate->connection();
  daemon.reset();  // the daemon is gone and stays gone for a while
  ASSERT_TRUE(awaitItems(1));
  main.advance(clock, 2s);  // the resubscription finds no service
  ASSERT_TRUE(main.runUntil([&] { return delegate->connection() == nullptr; }));

  // A switch the helper starts by itself now finds no connection and is dropped for good.
  bool ran = false;
  delegate->whenZiruvodMode([&] { ran = true; });
  daemon = std::make_unique<FakeDaemon>();
  ASSERT_TRUE(daemon->listening()) << daemon->error;
  // The 10 s count from the invalidation, as the clock has not moved since: 9999 ms is still too
  // early, 10000 ms reconnects and subscribes.
  main.advance(clock, 9999ms);
  EXPECT_EQ(subscriptions(), 0u);
  main.advance(clock, 1ms);
  ASSERT_TRUE(main.runUntil([&] { return subscriptions() == 1; }));
  ASSERT_TRUE(delegate->connection());
  EXPECT_NE(delegate->connection().get(), first.lock().get());
  EXPECT_TRUE(first.expired()) << "the invalidated connection was freed";
  main.advance(clock, 60s);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(daemon->requests("state").empty());
}

TEST_F(AppDelegateTest, OnlyAnExactZiruvodTrueRunsTheGuardedAction) {
  start();
  struct Case {
    const char* what;
    std::optional<StringMap> state;
    bool runs;
  };
  const Case cases[] = {
      {"true", StringMap{{"ok", "true"}, {"ziruvod", "true"}}, true},
      {"false", StringMap{{"ok", "true"}, {"ziruvod", "false"}}, false},
      {"other letter case", StringMap{{"ok", "true"}, {"ziruvod", "TRUE"}}, false},
      {"missing", StringMap{{"ok", "true"}}, false},
      {"no answer", std::nullopt, false},
  };
  // One delegate serves all the cases, so each compares with the counts taken at its start. The
  // case without an answer has to be last, because it closes the connection that the others use.
  for (const Case& c : cases) {
    daemon->answerState(c.state);
    const size_t asked = daemon->requests("state").size();
    const size_t locks = login.calls.size();
    const size_t items = main.pendingItems();
    bool ran = false;
    delegate->whenZiruvodMode([&] { ran = true; });
    ASSERT_TRUE(main.runUntil([&] { return daemon->requests("state").size() == asked + 1; }))
        << c.what;
    if (c.state) {
      // A remote lock pushed now arrives after the reply, so once it is handled the reply was.
      daemon->newestPeer()->send(platform::xpc::encode({{"event", "lock"}}));
      ASSERT_TRUE(main.runUntil([&] { return login.calls.size() == locks + 1; })) << c.what;
    } else {
      // The closed connection leaves one new delayed item, the resubscription. It is counted on
      // top of `items` because the locks pushed in earlier cases leave their own 40 s check
      // waiting.
      ASSERT_TRUE(awaitItems(items + 1)) << "the closed connection is handled";
    }
    EXPECT_EQ(ran, c.runs) << c.what;
  }
  // The guarded action is never retried once the connection is back.
  main.advance(clock, 2s);
  ASSERT_TRUE(main.runUntil([&] { return subscriptions() == 2; }));
  EXPECT_EQ(daemon->requests("state").size(), 5u);
}

TEST_F(AppDelegateTest, SwitchIsCheckedAfterFortySecondsAndTriedOnceMore) {
  struct Case {
    const char* what;
    std::optional<platform::system::ConsoleUser> console;
    bool frameworkThere;
    size_t calls;
    bool gaveUp;
  };
  // The check compares the console user's uid with the session's 501: "alice" is still there, so
  // it tries again, while no user or bob's 502 means the switch worked. A framework that returns
  // false is retried on the same schedule as one that returns true without effect.
  const Case cases[] = {
      {"still at the console", platform::system::ConsoleUser{"alice", kUid}, true, 2, true},
      {"framework missing", platform::system::ConsoleUser{"alice", kUid}, false, 2, true},
      {"login window took the console", std::nullopt, true, 1, false},
      {"another user at the console", platform::system::ConsoleUser{"bob", 502}, true, 1, false},
  };
  for (const Case& c : cases) {
    login.calls.clear();
    login.available = c.frameworkThere;
    console.user = c.console;
    log.clear();
    const auto start = clock.now();
    // No start() here: the switch needs no connection. The 200 s take in the check at 40 s and the
    // one after the second try at 80 s, so a third try would show.
    delegate->switchToLoginWindow(1);
    main.advance(clock, 200s);
    ASSERT_EQ(login.calls.size(), c.calls) << c.what;
    if (c.calls == 2) {
      EXPECT_EQ(login.calls[1] - login.calls[0], 40s) << c.what;
    }
    EXPECT_EQ(login.calls[0], start) << c.what;
    EXPECT_EQ(
        log.has(Level::Error,
                "switch to the login window failed twice; the macOS lock screen stays", "helper"),
        c.gaveUp)
        << c.what;
    EXPECT_EQ(
        log.has(Level::Error, "switch to the login window did not happen; trying again", "helper"),
        c.gaveUp)
        << c.what;
    size_t unavailable = 0;
    for (const auto& line : log.lines()) {
      unavailable += line.message == "SACSwitchToLoginWindow unavailable";
    }
    EXPECT_EQ(unavailable, c.frameworkThere ? 0u : 2u) << c.what;
  }
}

TEST_F(AppDelegateTest, ANewSwitchRequestReplacesThePendingCheck) {
  delegate->switchToLoginWindow(1);
  main.advance(clock, 30s);
  delegate->switchToLoginWindow(1);
  // Now at 69 s: the first request's check would have come at 40 s, the second's comes at 70 s.
  // That one finds alice still at the console and switches again, giving the third call; its own
  // check then gives up.
  main.advance(clock, 39s);
  EXPECT_EQ(login.calls.size(), 2u) << "the first check was cancelled";
  main.advance(clock, 1s);
  EXPECT_EQ(login.calls.size(), 3u);
  main.advance(clock, 100s);
  EXPECT_EQ(login.calls.size(), 3u);
}

TEST(InstalledLoginFramework, IsLookedUpUnderTheSystemRootOnEveryCall) {
  testing_support::TempRoot root;
  Capture log;
  // The same object fails first and works once the file is there, so a missing framework is not
  // remembered.
  InstalledLoginFramework framework;
  EXPECT_FALSE(framework.switchToLoginWindow()) << "not installed";
  const std::string path = root.path(std::string(platform::loginwindow::kLoginFrameworkPath));
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(LOGIN_FRAMEWORK_PATH, path);
  // With no login window to answer, the switch itself fails; the helper does not look at that.
  EXPECT_TRUE(framework.switchToLoginWindow());
  EXPECT_TRUE(framework.switchToLoginWindow());
}

}  // namespace
}  // namespace dudadoza
