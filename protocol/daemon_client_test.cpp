/*
 * Runs DaemonClient::call against a listener in the same process. SetUp() writes an identity for
 * this executable under a temporary root, serve() starts a listener whose answers are made on a
 * global queue, and TearDown() cancels it. The tests change one condition at a time: a good reply,
 * no listener, the wrong identity, and a reply that comes too late on a manual clock.
 */
#include "protocol/daemon_client.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "protocol/requirements.h"
#include "protocol/services.h"
#include "testing/support/temp_root.h"

namespace protocol {
namespace {

using namespace std::chrono_literals;
using platform::xpc::StringMap;

// readlink() writes no terminating null, so the string is built from the returned length; a
// failure gives an empty string.
std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// This test program stands in for the daemon: it is listed under the daemon's identity, so the
// client's pinning accepts it.
class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.writeFile("/etc/ziruvod/code-identities.json",
                   "{\"" + selfExe() +
                       "\": {\"identifier\": \"com.ziruvod.zuzudaz\", \"teamOU\": "
                       "\"D8AV2IZU4D\", \"anchor\": \"developer\"}}");
  }
  // A service that answers each request with `answer(request)` on the work queue.
  void serve(std::string_view service, std::function<StringMap(const StringMap&)> answer) {
    listener = platform::xpc::Listener::create(
        std::string(service), queue,
        [this, answer](std::shared_ptr<platform::xpc::Connection> peer) {
          peer->setPeerRequirement(Requirements::daemon());
          // The peer stores this handler, so a strong pointer in it would be a cycle that keeps
          // the peer alive.
          std::weak_ptr<platform::xpc::Connection> weak = peer;
          peer->setEventHandler([weak, answer](const platform::xpc::Event& event) {
            const auto* message = std::get_if<platform::xpc::Message>(&event);
            if (message == nullptr) return;
            auto reply = message->createReply();
            auto request = platform::xpc::decode(*message);
            // Answered off `queue`, so an answer that blocks, as in the time-out test, does not
            // hold up the listener's own queue.
            platform::dispatch::globalQueue().async([weak, reply, request, answer]() mutable {
              for (const auto& [k, v] : answer(request)) reply->setString(k, v);
              if (auto connection = weak.lock()) connection->send(*reply);
            });
          });
          peer->resume();
        });
    ASSERT_TRUE(listener);
  }
  void TearDown() override {
    if (listener) listener->cancel();
  }

  testing_support::TempRoot root;
  platform::dispatch::SerialQueue queue{"daemon-client-test"};
  std::shared_ptr<platform::xpc::Listener> listener;
};

TEST_F(DaemonClientTest, ReturnsTheStringsOfTheReply) {
  serve(Services::agent, [](const StringMap& request) {
    return StringMap{{"ok", "true"}, {"echo", request.at("cmd")}};
  });
  auto reply = DaemonClient::call(Services::agent, {{"cmd", "status"}}, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (StringMap{{"ok", "true"}, {"echo", "status"}}));
}

TEST_F(DaemonClientTest, NoDaemonGivesNothing) {
  EXPECT_FALSE(DaemonClient::call(Services::overlay, {{"cmd", "state"}}, 10s));
}

TEST_F(DaemonClientTest, ADaemonThatDoesNotPassItsCheckGivesNothing) {
  // Replaces the file from SetUp(): the identifier is now the one in Requirements::admin(), which
  // the daemon's requirement does not match.
  root.writeFile("/etc/ziruvod/code-identities.json",
                 "{\"" + selfExe() +
                     "\": {\"identifier\": \"com.ziruvod.diruzivaz\", \"teamOU\": "
                     "\"D8AV2IZU4D\", \"anchor\": \"developer\"}}");
  serve(Services::admin, [](const StringMap&) { return StringMap{{"ok", "true"}}; });
  EXPECT_FALSE(DaemonClient::call(Services::admin, {{"cmd", "getConfig"}}, 10s));
}

TEST_F(DaemonClientTest, GivesUpWhenTheTimeOutPassesOnItsClock) {
  // Shared with the handler: its thread may still be leaving wait() after this test has ended.
  auto release = std::make_shared<std::latch>(1);
  serve(Services::session, [release](const StringMap&) {
    release->wait();
    return StringMap{{"ok", "true"}};
  });
  platform::ManualClock clock;
  auto result = std::async(std::launch::async, [&] {
    return DaemonClient::call(Services::session, {{"cmd", "state"}}, 5s, &clock);
  });
  // Time moves only once the call waits on the clock; advanced earlier, its 5 s could be counted
  // from the later time.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(4s);
  // At 4 s of 5 s the call must still be waiting; the next second reaches the limit. The 50 ms
  // here are real time.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_FALSE(result.get());
  // Lets the blocked answer go, so its thread does not stay in wait() for good.
  release->count_down();
}

}  // namespace
}  // namespace protocol
