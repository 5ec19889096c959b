/*
 * Exercises both implementations of the power interface. The session tests write the state file of
 * user 501 by hand, call SessionPower, and read the file back as JSON to see what the call left
 * there. A socket source listening on the same session collects the display notifications that
 * those calls post, so the file and the channel are checked together. The in-memory test uses a
 * manual clock instead, which makes its idle time exact and needs neither root nor a session.
 */
#include "platform/power/power.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <vector>

#include "platform/base/json.h"
#include "platform/session_events/session_events.h"
#include "testing/support/temp_root.h"

namespace platform::power {
namespace {

using session_events::SessionEvent;

constexpr uid_t kUid = 501;

class SessionPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the session directory is made by root";
    // The directory has to exist before start(), which refuses a session without one.
    ASSERT_TRUE(session_events::prepareSession(kUid));
    ASSERT_TRUE(source.start());
    for (auto event : {SessionEvent::screensDidWake, SessionEvent::screensDidSleep}) {
      source.addObserver(event, [this, event] {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back(event);
        cv.notify_all();
      });
    }
  }
  void writeState(const std::string& text) {
    // stateFile() gives a full path with the temporary root in front, while the helper wants the
    // path inside that root, so the prefix is cut off.
    root.writeFile(SessionPower::stateFile(kUid).substr(root.root().size()), text, 0600);
  }
  json::Json state() {
    return *json::parseObject(
        root.readFile(SessionPower::stateFile(kUid).substr(root.root().size())));
  }
  bool awaitSeen(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked under the lock, so a notification that came before the wait still
    // counts. After ten seconds without enough of them the result is false.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }

  testing_support::TempRoot root;
  dispatch::SerialQueue queue{"main"};
  session_events::SocketEventSource source{kUid, queue};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SessionEvent> seen;
};

TEST_F(SessionPowerTest, AssertionsActivityAndSleepLiveInTheSessionsState) {
  SessionPower power(kUid);
  // No state file has been written yet, which stands for a missing root power domain, so both
  // calls have to come back empty.
  EXPECT_FALSE(power.createAssertion(kPreventUserIdleSystemSleep, 255, "x")) << "no power domain";
  EXPECT_FALSE(power.rootDomainProperty(kClamshellState));

  // The file stores seconds since the epoch, hence the system clock. Input placed 100 seconds back
  // means that the idle time read later is at least 100, and somewhat more by the time the test
  // has run.
  const double lastInput =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      100;
  writeState("{\"display\": \"asleep\", \"lastInput\": " + std::to_string(lastInput) + "}");
  auto first = power.createAssertion(kPreventUserIdleSystemSleep, 255, "Ziruvod: opening");
  auto second = power.createAssertion(kPreventUserIdleSystemSleep, 255, "other");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(state()["assertions"].size(), 2u);
  EXPECT_EQ(state()["assertions"][0]["type"], "PreventUserIdleSystemSleep");
  EXPECT_EQ(state()["assertions"][0]["level"], 255);
  EXPECT_TRUE(power.releaseAssertion(*first));
  EXPECT_FALSE(power.releaseAssertion(*first)) << "released once only";
  EXPECT_EQ(state()["assertions"].size(), 1u);

  // The state written above has the display asleep, so this declaration has to turn it awake and
  // post the first notification.
  ASSERT_TRUE(power.declareUserActivity("Ziruvod: opening", kUserActiveLocal));
  EXPECT_EQ(state()["display"], "awake");
  ASSERT_TRUE(awaitSeen(1));
  EXPECT_GE(power.secondsSinceLastInput(), 100) << "activity is not input";
  ASSERT_TRUE(power.sleepDisplay());
  EXPECT_EQ(state()["display"], "asleep");
  // The wake was awaited before the display was put to sleep, so the order compared below is
  // fixed.
  ASSERT_TRUE(awaitSeen(2));
  EXPECT_EQ(seen, (std::vector<SessionEvent>{SessionEvent::screensDidWake,
                                             SessionEvent::screensDidSleep}));
}

// The stored type matters as well as the value: variants holding different alternatives are
// unequal, so true, 1 and "true" are three distinct results.
TEST_F(SessionPowerTest, ClamshellStateIsReadAsStored) {
  SessionPower power(kUid);
  writeState("{}");
  EXPECT_FALSE(power.rootDomainProperty(kClamshellState));
  writeState("{\"AppleClamshellState\": true}");
  EXPECT_EQ(power.rootDomainProperty(kClamshellState), PropertyValue(true));
  writeState("{\"AppleClamshellState\": 1}");
  EXPECT_EQ(power.rootDomainProperty(kClamshellState), PropertyValue(int64_t{1}));
  writeState("{\"AppleClamshellState\": \"true\"}");
  EXPECT_EQ(power.rootDomainProperty(kClamshellState), PropertyValue(std::string("true")));
}

TEST(MemoryPower, RecordsCallsAndKeepsInputIdleTimeThroughActivity) {
  ManualClock clock;
  MemoryPower power(clock);
  int woke = 0;
  power.onUserActivity([&] { ++woke; });
  power.setLastInput(clock.now());
  // Nothing else moves this clock, so the idle time stays at exactly 7 seconds unless the activity
  // declaration wrongly resets it.
  clock.advance(std::chrono::seconds(7));
  auto id = power.createAssertion(kPreventUserIdleSystemSleep, 255, "n");
  ASSERT_TRUE(id);
  power.declareUserActivity("n", 0);
  EXPECT_EQ(woke, 1);
  EXPECT_DOUBLE_EQ(power.secondsSinceLastInput(), 7.0);
  EXPECT_EQ(power.activeAssertions().size(), 1u);
  EXPECT_TRUE(power.releaseAssertion(*id));
  EXPECT_TRUE(power.activeAssertions().empty());
  power.failAssertions(true);
  EXPECT_FALSE(power.createAssertion(kPreventUserIdleSystemSleep, 255, "n"));
}

}  // namespace
}  // namespace platform::power
