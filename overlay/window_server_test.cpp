/*
 * Checks that the wait returns at once when a session exists and otherwise asks once per second,
 * using a scripted server and a manually advanced clock.
 */
#include "overlay/window_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace duzevizuvu {
namespace {

using namespace std::chrono_literals;

class ScriptedWindowServer final : public WindowServer {
 public:
  explicit ScriptedWindowServer(int absentAnswers) : absent_(absentAnswers) {}
  // The count before this call is compared: with absent_ 3, calls seeing 0, 1 and 2 say no and the
  // fourth says yes.
  bool hasCurrentSession() override { return asks++ >= absent_; }
  std::atomic<int> asks{0};

 private:
  const int absent_;
};

TEST(WindowServer, TheOverlayStartsAtOnceWhenASessionIsThere) {
  ScriptedWindowServer server(0);
  platform::ManualClock clock;
  waitForWindowServerSession(server, clock);  // the clock never moves: no wait happened
  EXPECT_EQ(server.asks, 1);
}

TEST(WindowServer, TheOverlayAsksEverySecondUntilTheSessionAppears) {
  ScriptedWindowServer server(3);
  platform::ManualClock clock;
  auto waiting = std::async(std::launch::async, [&] { waitForWindowServerSession(server, clock); });
  for (int asked = 1; asked <= 3; ++asked) {
    // Asked once more, and waiting again.
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (server.asks < asked && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    // The waiter must be asleep before time moves, or the advance would not count towards its
    // sleep.
    ASSERT_TRUE(clock.awaitWaiters(1));
    EXPECT_EQ(server.asks, asked);
    // Stopping at 999 ms shows that no question comes early; the last 1 ms releases it.
    clock.advance(999ms);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(server.asks, asked);
    clock.advance(1ms);
  }
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(server.asks, 4);
}

}  // namespace
}  // namespace duzevizuvu
