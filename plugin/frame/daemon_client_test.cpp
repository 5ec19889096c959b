/*
 * Runs AgentDaemonChannel against a TestDaemon and checks what callers get back and what the
 * daemon receives. Failures are all compared with one fixed map, while the time-out and stop tests
 * hold the reply back and run the call on a second thread.
 */
#include "plugin/frame/daemon_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "plugin/frame/test_daemon.h"

namespace varovuruz {
namespace {

using namespace std::chrono_literals;
using testing::TestDaemon;
using Reply = DaemonClient::Reply;

// Spelled out rather than taken from failureReply(), so a changed key or text there makes these
// tests fail.
const Reply kUnavailable = {{"ok", "false"}, {"state", "unavailable"}};

TEST(DaemonClientNames, PinTheDaemonsServiceAndIdentity) {
  EXPECT_EQ(DaemonClient::service(), "com.ziruvod.identity.agent");
  EXPECT_EQ(DaemonClient::daemonRequirement(),
            "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and "
            "identifier \"com.ziruvod.zuzudaz\"");
}

// The client runs on the real clock, so time-outs given to it are real seconds; the time-out test
// builds its own channel on a manual clock.
class DaemonClientTest : public ::testing::Test {
 protected:
  testing_support::TempRoot root;
  AgentDaemonChannel client{platform::Clock::real()};
};

// What the caller gets for each way the daemon may answer.
TEST_F(DaemonClientTest, RepliesAndFailures) {
  struct Case {
    const char* name;
    TestDaemon::Answer answer;
    Reply expected;
  };
  TestDaemon::Answer typed = TestDaemon::strings({{"ok", "true"}});
  // Three entries of other types sit beside one string, and only "ok" may come back.
  typed.entries["count"] = int64_t{3};
  typed.entries["flag"] = true;
  typed.entries["blob"] = platform::xpc::Data{1, 2};
  TestDaemon::Answer closes;
  closes.close = true;
  std::vector<Case> cases = {
      {"strings",
       TestDaemon::strings({{"online", "true"}, {"configured", "true"}}),
       {{"online", "true"}, {"configured", "true"}}},
      {"non-string values are left out", typed, {{"ok", "true"}}},
      {"closed without a reply", closes, kUnavailable},
  };
  for (const Case& c : cases) {
    // Each case gets its own daemon on the shared root; the previous one is destroyed at the end
    // of its loop pass, before the next starts.
    TestDaemon daemon(root);
    daemon.serve([&](const TestDaemon::Request&) { return c.answer; });
    EXPECT_EQ(client.call("status", {}, 10, {}), c.expected) << c.name;
  }
}

TEST_F(DaemonClientTest, NoDaemonIsUnavailableAtOnce) {
  EXPECT_EQ(client.call("status", {}, 10, {}), kUnavailable);
}

TEST_F(DaemonClientTest, ADaemonOfAnotherIdentityIsNeverTalkedTo) {
  TestDaemon daemon(root, "com.ziruvod.diruzivaz");
  daemon.serve([](const TestDaemon::Request&) { return TestDaemon::strings({{"ok", "true"}}); });
  EXPECT_EQ(client.call("status", {}, 10, {}), kUnavailable);
  // The failure reply alone would not prove the point: the empty list shows that the identity was
  // checked before the command went out.
  EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(DaemonClientTest, ALateReplyIsUnavailableWhenTheTimeOutPassesAndChangesNothing) {
  TestDaemon daemon(root);
  TestDaemon::Answer held = TestDaemon::strings({{"ok", "true"}});
  held.hold = true;
  daemon.serve([&](const TestDaemon::Request&) { return held; });
  platform::ManualClock clock;
  AgentDaemonChannel onManualTime(clock);
  auto result =
      std::async(std::launch::async, [&] { return onManualTime.call("status", {}, 30, {}); });
  // Time may move only once the call is waiting on the clock. Advanced earlier, the clock could
  // pass those seconds before the call took its starting point, and the 30 s would then never run
  // out.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(29s);
  // At 29 of 30 seconds the call must still be pending. The 50 ms are real time, since the manual
  // clock stands still here.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(result.get(), kUnavailable);
  daemon.release();
}

// A window that goes lets go of its call at once, however long the daemon would take.
TEST_F(DaemonClientTest, ACallLetGoOfEndsAtOnceUnavailable) {
  TestDaemon daemon(root);
  TestDaemon::Answer held = TestDaemon::strings({{"ok", "true"}});
  held.hold = true;
  daemon.serve([&](const TestDaemon::Request&) { return held; });
  std::stop_source stop;
  auto result = std::async(std::launch::async,
                           [&] { return client.call("status", {}, 3600, stop.get_token()); });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // The stop has to hit a call that is already waiting for its reply, so the request must have
  // arrived first. The 10 s limit keeps a broken call from hanging the test.
  while (daemon.requests().empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(daemon.requests().size(), 1u);
  stop.request_stop();
  // Five seconds is far below the call's own 3600, so the time-out cannot be what ended it.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), kUnavailable);
  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(client.call("status", {}, 10, already.get_token()), kUnavailable);
  // Still the one request from the first call: a token stopped beforehand keeps the second from
  // reaching the daemon.
  EXPECT_EQ(daemon.requests().size(), 1u) << "nothing is sent once let go of";
  daemon.release();
}

TEST_F(DaemonClientTest, TheRequestCarriesTheCommandAndItsArgumentsAsCStrings) {
  TestDaemon daemon(root);
  daemon.serve([](const TestDaemon::Request&) { return TestDaemon::strings({{"ok", "true"}}); });
  client.call("status", {}, DaemonClient::kTimeout, {});
  client.call("qrPoll", {{"cmd", "pushPoll"}, {"id", "J-1"}}, DaemonClient::kTimeout, {});
  // The explicit lengths keep the embedded NULs in the strings: 7 bytes of "secret\0" arrive as
  // "secret", and the 5-byte key "us\0er" arrives as "us".
  client.call("enroll",
              {{"password", std::string("secret\0", 7)}, {std::string("us\0er", 5), "alice"}},
              DaemonClient::kTimeout, {});
  auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], (TestDaemon::Request{{"cmd", "status"}}));
  EXPECT_EQ(requests[1], (TestDaemon::Request{{"cmd", "pushPoll"}, {"id", "J-1"}}));
  EXPECT_EQ(requests[2],
            (TestDaemon::Request{{"cmd", "enroll"}, {"password", "secret"}, {"us", "alice"}}));
}

}  // namespace
}  // namespace varovuruz
