/*
 * Runs OverlayClient::call against a TestDaemon and checks what the caller gets: the reply's
 * string entries on success, an empty map in each failure tried. The failure tests pass a
 * ManualClock, so the five-second limit runs out only if a test advances it.
 */
#include "overlay/overlay_client.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <string>

#include "overlay/test_daemon.h"

namespace duzevizuvu {
namespace {

using namespace std::chrono_literals;

TEST(OverlayClient, ReturnsTheStringEntriesOfTheReplyAndSendsOnlyTheCommand) {
  TestDaemon daemon;
  StringMap seen;
  daemon.serve([&](const StringMap& request, platform::xpc::Message& reply) {
    seen = request;
    reply.setString("ok", "true");
    reply.setString("ziruvod", "true");
    reply.set("count", int64_t{7});  // not a string: left out
    reply.set("flag", true);
  });
  EXPECT_EQ(OverlayClient::call("state"), (StringMap{{"ok", "true"}, {"ziruvod", "true"}}));
  EXPECT_EQ(seen, (StringMap{{"cmd", "state"}}));
}

TEST(OverlayClient, NoDaemonGivesAnEmptyReplyAtOnce) {
  TestDaemon daemon;  // listed, but not serving
  platform::ManualClock clock;
  // On a clock that never moves, only an immediate failure can return.
  EXPECT_EQ(OverlayClient::call("state", OverlayClient::kTimeout, &clock), StringMap{});
}

TEST(OverlayClient, ADaemonThatFailsItsCheckGivesAnEmptyReply) {
  TestDaemon daemon("com.ziruvod.diruzivaz");
  // The handler would answer ok, so an empty map here means the client turned this daemon away.
  daemon.serve(
      [](const StringMap&, platform::xpc::Message& reply) { reply.setString("ok", "true"); });
  platform::ManualClock clock;
  EXPECT_EQ(OverlayClient::call("state", OverlayClient::kTimeout, &clock), StringMap{});
}

TEST(OverlayClient, GivesUpAfterFiveSecondsAndIgnoresTheLateReply) {
  TestDaemon daemon;
  std::latch release(1);
  std::atomic<bool> answered{false};
  daemon.serve([&](const StringMap&, platform::xpc::Message& reply) {
    // Holds the reply back until the caller has given up.
    release.wait();
    reply.setString("ok", "true");
    answered = true;
  });
  platform::ManualClock clock;
  auto result = std::async(std::launch::async, [&] {
    return OverlayClient::call("restoreLogin", OverlayClient::kTimeout, &clock);
  });
  // The call must be waiting before time moves; otherwise its limit could start from the advanced
  // time and outlast both steps.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(4900ms);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  // 4900 + 100 ms reaches the 5 s limit exactly.
  clock.advance(100ms);
  EXPECT_EQ(result.get(), StringMap{});
  // The daemon answers after the caller has gone: nothing is written anywhere.
  release.count_down();
  // The handler uses this test's locals by reference, so it has to finish before they go.
  daemon.awaitIdle();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace duzevizuvu
