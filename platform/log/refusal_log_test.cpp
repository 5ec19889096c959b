#include "platform/log/refusal_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::ManualClock;
using platform::log::Capture;
using platform::log::Level;
using platform::log::Logger;
using platform::log::RefusalLog;

// The messages logged so far, once `count` of them are there (or after a generous while).
std::vector<std::string> messagesOnce(const Capture& capture, size_t count) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (capture.lines().size() < count && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::string> messages;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.level, Level::Error) << line.message;
    messages.push_back(line.message);
  }
  return messages;
}

TEST(RefusalLog, LogsTheFirstRefusalOfAUidAndThenACountPerInterval) {
  const Logger logger("test");
  ManualClock clock;
  Capture capture;
  RefusalLog refusals(logger, "refused peers on com.ziruvod.identity.agent", clock, 60s);
  auto refuse = [&](uid_t uid, int times) {
    for (int i = 0; i < times; ++i) refusals.refused(uid, "refused uid %u", {uid});
  };

  // A flood of one uid and a single refusal of another: one line each.
  refuse(1001, 12000);
  refuse(1002, 1);
  EXPECT_EQ(messagesOnce(capture, 2),
            (std::vector<std::string>{"refused uid 1001", "refused uid 1002"}));

  // The interval ends: the flood is counted; the single refusal has nothing to add.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(60s);
  const std::string firstCount =
      "refused peers on com.ziruvod.identity.agent: 11999 more from uid 1001 in the last 60 s";
  EXPECT_EQ(messagesOnce(capture, 3).back(), firstCount);

  // The flood goes on: counted, not logged in full again.
  refuse(1001, 500);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(60s);
  EXPECT_EQ(messagesOnce(capture, 4).back(),
            "refused peers on com.ziruvod.identity.agent: 500 more from uid 1001 in the last 60 s");

  // After a quiet interval a refusal is news again.
  clock.advance(60s);
  refuse(1001, 1);
  refuse(1002, 1);
  EXPECT_EQ(messagesOnce(capture, 6),
            (std::vector<std::string>{
                "refused uid 1001", "refused uid 1002", firstCount,
                "refused peers on com.ziruvod.identity.agent: 500 more from uid 1001 in the last "
                "60 s",
                "refused uid 1001", "refused uid 1002"}));
}

TEST(RefusalLog, ACountNotLoggedYetIsLoggedAtTheEnd) {
  const Logger logger("test");
  ManualClock clock;
  Capture capture;
  {
    RefusalLog refusals(logger, "refused peers", clock, 60s);
    for (int i = 0; i < 3; ++i) refusals.refused(7, "refused uid %u", {7u});
  }
  EXPECT_EQ(messagesOnce(capture, 2),
            (std::vector<std::string>{"refused uid 7",
                                      "refused peers: 2 more from uid 7 in the last 60 s"}));
}

}  // namespace
