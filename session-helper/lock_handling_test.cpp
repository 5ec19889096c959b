// The lock handling's timeline on the manual clock: each scenario starts with a screen lock at 0 s
// and lists every call the helper makes (the "state" question, the switch, the power assertion,
// the user activity that wakes the display, `pmset`) with its time.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "session-helper/delegate_test_support.h"
#include "testing/support/temp_root.h"

namespace dudadoza {
namespace {

using namespace std::chrono_literals;
using platform::log::Capture;
using platform::log::Level;
using platform::session_events::SessionEvent;
using Ms = std::chrono::milliseconds;

class RecordingTools final : public platform::tools::ToolStarter {
 public:
  explicit RecordingTools(platform::Clock& clock) : clock_(clock) {}
  bool start(const std::vector<std::string>& argv, std::string* error) override {
    calls.emplace_back(clock_.now(), argv);
    if (fails) *error = "/usr/local/libexec/ziruvod/pmset is missing or not safe to run";
    return !fails;
  }
  std::vector<std::pair<platform::Clock::TimePoint, std::vector<std::string>>> calls;
  bool fails = false;

 private:
  platform::Clock& clock_;
};

// Records each switch; `moved` stands for the login window taking the console.
class SwitchingLoginFramework final : public LoginFramework {
 public:
  SwitchingLoginFramework(platform::Clock& clock, std::function<void()> moved)
      : clock_(clock), moved_(std::move(moved)) {}
  // moved_ runs inside the call, after the time is noted, so the session's resignation is
  // delivered before the caller learns the result.
  bool switchToLoginWindow() override {
    calls.push_back(clock_.now());
    moved_();
    return true;
  }
  std::vector<platform::Clock::TimePoint> calls;

 private:
  platform::Clock& clock_;
  std::function<void()> moved_;
};

// One call at its time after the lock.
struct Call {
  Ms at;
  std::string what;
  bool operator==(const Call&) const = default;
  bool operator<(const Call& o) const { return std::tie(at, what) < std::tie(o.at, o.what); }
};
std::ostream& operator<<(std::ostream& out, const Call& c) {
  return out << c.at.count() << " ms " << c.what;
}

struct Scenario {
  const char* name;
  bool displayAsleep = false;
  bool lidClosed = false;
  bool goingToSleep = false;
  bool ziruvod = true;
  bool switchHappens = true;  // the login window takes the console (the session resigns at once)
  bool assertionFails = false;
  Ms lastInput = -60s;                                  // relative to the lock
  size_t gaveUpLines = 0;                               // "failed twice" error lines
  // In ascending order of time, as World::run() only moves the clock forward.
  std::vector<std::pair<Ms, SessionEvent>> later = {};  // notifications after the lock
  std::vector<Call> expected = {};
};

// The helper with everything around it: this test as the daemon, the session's notifications
// handed in directly, power in memory, and a login framework that records each switch.
class World {
 public:
  // The order matters: the code identities and the listening daemon have to be there before the
  // launch at the end connects. The daemon gets the manual clock, so its "state" questions carry
  // times that compare with the other calls.
  explicit World(const Scenario& s) : scenario_(s) {
    root.writeFile("/etc/ziruvod/code-identities.json",
                   "{\"" + selfExe() +
                       "\": {\"identifier\": \"com.ziruvod.zuzudaz\", \"teamOU\": \"D8AV2IZU4D\", "
                       "\"anchor\": \"developer\"}}");
    daemon.emplace(&clock);
    daemon->answerState(StringMap{{"ok", "true"}, {"ziruvod", s.ziruvod ? "true" : "false"}});
    // Declared user activity wakes the display here, as it does on a Mac, and the wake comes back
    // as a notification; the second "state" question at 3 s in the scenarios follows from it.
    power.onUserActivity([this] { events.deliver(SessionEvent::screensDidWake); });
    power.failAssertions(s.assertionFails);
    if (s.lidClosed) power.setProperty(std::string(platform::power::kClamshellState), true);
    delegate->applicationDidFinishLaunching();
  }
  ~World() {
    if (delegate->connection()) delegate->connection()->cancel();
    main.runPosted();
  }

  // Must be true before run(): settle() uses the delegate's connection without checking for one.
  bool started() {
    return main.runUntil([&] { return daemon->requests("subscribe").size() == 1; });
  }

  // Runs what is under way to its end. A request sent behind everything the helper has sent so
  // far comes back only after their answers, so once a round of it finds no new "state" question
  // at the daemon, no answer is outstanding and everything that posted is done.
  void settle() {
    // SIZE_MAX equals no real count, so at least two rounds are made. One would be too few where
    // an answer leads to a new question: at 3 s with the display asleep, the first "state" answer
    // wakes the display, and the wake asks again.
    size_t last = SIZE_MAX;
    for (int round = 0; round < 20; ++round) {
      main.runPosted();
      bool back = false;
      // FakeDaemon answers the unknown command with "ok" false, which is enough here. The reply is
      // delivered on `main`, behind the replies already queued there, and an error would set
      // `back` too.
      delegate->connection()->sendWithReply(platform::xpc::encode({{"cmd", "ping"}}), main,
                                            [&](const Event&) { back = true; });
      ASSERT_TRUE(main.runUntil([&] { return back; }));
      const size_t asked = daemon->requests("state").size();
      if (asked == last) return;
      last = asked;
    }
    ADD_FAILURE() << "the helper kept asking";
  }

  // Moves time to `t` after the lock, stopping at every delayed step to settle what it started.
  void runTo(Ms t) {
    const auto end = lockedAt + t;
    while (true) {
      auto next = main.nextDeadline();
      // Never past the next deadline: the daemon stamps a question when it arrives, on another
      // queue, so moving on before settling could give it a later time. With deadlines at 3 s and
      // 8 s and t = 10 s, the stops are 3 s, 8 s and 10 s.
      const auto stop = next && *next < end ? *next : end;
      main.advance(clock, stop - clock.now());
      settle();
      if (clock.now() >= end) return;
    }
  }

  void deliver(SessionEvent event) {
    events.deliver(event);
    main.runPosted();
    settle();
  }

  void run() {
    // Delivered before the lock, as the delegate learns from these notifications whether the
    // display or the system is asleep when the lock comes.
    if (scenario_.displayAsleep) deliver(SessionEvent::screensDidSleep);
    if (scenario_.goingToSleep) deliver(SessionEvent::willSleep);
    lockedAt = clock.now();
    power.setLastInput(lockedAt + scenario_.lastInput);
    deliver(SessionEvent::screenIsLocked);
    for (const auto& [at, event] : scenario_.later) {
      runTo(at);
      deliver(event);
    }
    // Past the check at 80 s that follows a second switch at 40 s, so a late extra call would
    // still show up in the list.
    runTo(120s);
  }

  std::vector<Call> calls() {
    std::vector<Call> out;
    auto since = [&](platform::Clock::TimePoint t) {
      return std::chrono::duration_cast<Ms>(t - lockedAt);
    };
    for (const auto& r : daemon->requests("state")) out.push_back({since(r.at), "state"});
    for (auto t : login.calls) out.push_back({since(t), "switch"});
    for (const auto& c : power.calls()) out.push_back({since(c.at), c.what});
    for (const auto& [t, argv] : tools.calls) {
      EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/pmset", "displaysleepnow"}));
      out.push_back({since(t), "pmset"});
    }
    // Calls made at the same moment are compared without their order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Only a reference: the scenario has to outlive the World, and the switch callback reads it.
  const Scenario& scenario_;
  testing_support::TempRoot root;
  platform::ManualClock clock;
  std::optional<FakeDaemon> daemon;
  MainQueue main{clock};
  RecordingTouchId touchId;
  ConsoleUser console;
  platform::power::MemoryPower power{clock};
  platform::session_events::DirectEventSource events{main};
  RecordingTools tools{clock};
  // Taking the console clears its user before the session resigns, so a check at 40 s would find
  // nobody there; with switchHappens false nothing changes and the helper has to notice that by
  // itself.
  SwitchingLoginFramework login{clock, [this] {
                                  if (!scenario_.switchHappens) return;
                                  console.user.reset();
                                  events.deliver(SessionEvent::sessionDidResignActive);
                                }};
  std::shared_ptr<AppDelegate> delegate = std::make_shared<AppDelegate>(
      Environment{main, touchId, login, console, power, events, tools, kUid});
  platform::Clock::TimePoint lockedAt;
};

TEST(LockHandling, FollowsTheTimelineOfEachScenario) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon's service runs as root";
  // The wake comes 3 s after the lock (kWakeStepDelay), and the helper asks once before it and
  // once after. The display goes back to sleep 5 s after the switch, at 3 + 5 = 8 s, and the
  // assertion is dropped 2 s later, at 10 s, so it is still held while `pmset` is started.
  const std::vector<Call> nobodyThere = {{0s, "create"},  {3s, "state"},  {3s, "activity"},
                                         {3s, "state"},   {3s, "switch"}, {8s, "pmset"},
                                         {10s, "release"}};
  // In the two idle scenarios, 8 s after the lock an input at 500 ms means 7.5 s idle, which is
  // the 8 s elapsed less 0.5 s and still counts as untouched; 501 ms means 7.499 s, so `pmset` is
  // left out. With a second lock at 1 s the first assertion is kept, hence a single "create", and
  // released at 1 + 3 = 4 s. A closed lid or a system going to sleep takes no assertion at all;
  // the switch waits for the display to wake.
  const Scenario scenarios[] = {
      {.name = "display awake", .expected = {{0s, "state"}, {0s, "switch"}}},
      {.name = "display asleep, lid open, nobody at the machine",
       .displayAsleep = true,
       .expected = nobodyThere},
      {.name = "lid closed: the switch waits for the display",
       .displayAsleep = true,
       .lidClosed = true,
       .later = {{20s, SessionEvent::screensDidWake}},
       .expected = {{20s, "state"}, {20s, "switch"}}},
      {.name = "system going to sleep",
       .displayAsleep = true,
       .goingToSleep = true,
       .later = {{10s, SessionEvent::didWake}, {12s, SessionEvent::screensDidWake}},
       .expected = {{12s, "state"}, {12s, "switch"}}},
      {.name = "the display wakes by itself within 3 s",
       .displayAsleep = true,
       .later = {{2s, SessionEvent::screensDidWake}},
       .expected = {{0s, "create"}, {2s, "state"}, {2s, "switch"}, {3s, "release"}}},
      {.name = "state false, display asleep: no wake, no switch",
       .displayAsleep = true,
       .ziruvod = false,
       .expected = {{0s, "create"}, {3s, "state"}, {30s, "release"}}},
      {.name = "state false, display awake", .ziruvod = false, .expected = {{0s, "state"}}},
      {.name = "a switch that never happens",
       .switchHappens = false,
       .gaveUpLines = 1,
       .expected = {{0s, "state"}, {0s, "switch"}, {40s, "switch"}}},
      {.name = "a switch that never happens, unlocked within 40 s",
       .switchHappens = false,
       .later = {{10s, SessionEvent::screenIsUnlocked}},
       .expected = {{0s, "state"}, {0s, "switch"}}},
      {.name = "idle exactly elapsed - 0.5 s",
       .displayAsleep = true,
       .lastInput = 500ms,
       .expected = nobodyThere},
      {.name = "touched just after that",
       .displayAsleep = true,
       .lastInput = 501ms,
       .expected = {{0s, "create"},
                    {3s, "state"},
                    {3s, "activity"},
                    {3s, "state"},
                    {3s, "switch"},
                    {10s, "release"}}},
      {.name = "the session resigns only after 30 s",
       .displayAsleep = true,
       .switchHappens = false,
       .later = {{35s, SessionEvent::sessionDidResignActive}},
       .expected = {{0s, "create"},
                    {3s, "state"},
                    {3s, "activity"},
                    {3s, "state"},
                    {3s, "switch"},
                    {30s, "release"}}},
      {.name = "a second lock while the assertion is held",
       .displayAsleep = true,
       .later = {{1s, SessionEvent::screenIsLocked}},
       .expected = {{0s, "create"},
                    {3s, "state"},
                    {3s, "activity"},
                    {3s, "state"},
                    {3s, "switch"},
                    {4s, "release"},
                    {8s, "pmset"}}},
      {.name = "no power assertion to be had",
       .displayAsleep = true,
       .assertionFails = true,
       .expected = {{3s, "state"}, {3s, "activity"}, {3s, "state"}, {3s, "switch"}, {8s, "pmset"}}},
  };
  for (const Scenario& s : scenarios) {
    // The capture comes before the World so that it also sees the launch and outlives the helper's
    // last log lines.
    Capture log;
    World world(s);
    ASSERT_TRUE(world.started()) << s.name;
    world.run();
    // The tables list calls as they happen, while calls() sorts equal times by name: "activity"
    // comes before "state" at 3 s. Both sides have to be in the same order.
    std::vector<Call> expected = s.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(world.calls(), expected) << s.name;
    EXPECT_TRUE(world.power.activeAssertions().empty()) << s.name << ": an assertion is left held";
    size_t gaveUp = 0;
    for (const auto& line : log.lines()) {
      gaveUp +=
          line.level == Level::Error &&
          line.message == "switch to the login window failed twice; the macOS lock screen stays";
    }
    EXPECT_EQ(gaveUp, s.gaveUpLines) << s.name;
    if (!world.tools.calls.empty()) {
      EXPECT_TRUE(log.has(Level::Info, "display back to sleep after the switch", "helper"));
    }
    for (const auto& line : log.lines()) {
      // rfind() with position 0 tests only for a prefix; a line that starts this way reports a
      // `pmset` that could not be started, which no scenario here expects.
      EXPECT_NE(line.message.rfind("the display stays on", 0), 0u) << s.name;
    }
  }
}

// `pmset` that cannot start leaves the display on, and the log says so.
TEST(LockHandling, APmsetThatCannotStartIsLoggedAsAFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon's service runs as root";
  const Scenario scenario{.name = "display asleep, pmset missing", .displayAsleep = true};
  Capture log;
  World world(scenario);
  world.tools.fails = true;
  ASSERT_TRUE(world.started());
  world.run();
  // Tried once at 8 s and not again in the 112 s that follow; the assertion is released all the
  // same.
  ASSERT_EQ(world.tools.calls.size(), 1u);
  EXPECT_TRUE(log.has(
      Level::Error,
      "the display stays on: /usr/local/libexec/ziruvod/pmset is missing or not safe to run",
      "helper"));
  EXPECT_TRUE(world.power.activeAssertions().empty());
}

}  // namespace
}  // namespace dudadoza
