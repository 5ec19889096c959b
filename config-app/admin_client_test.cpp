/*
 * Runs AdminClient::call against an admin service that the test process itself offers, and checks
 * both the reply the caller gets and the request that arrived. The fixture answers with a fixed
 * map and records each request together with whether its authorization was usable at that moment.
 * Tests that need an authorization start an AuthdProcess first; leaving it or the listener out
 * produces the two failure replies.
 */
#include "config-app/admin_client.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/authorization/authorization.h"
#include "platform/base/base64.h"
#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"
#include "protocol/requirements.h"
#include "protocol/services.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace diruzivaz {
namespace {

using platform::xpc::StringMap;

const Reply kNotRunning{{"ok", "false"},
                        {"message", "The Ziruvod Identity service is not running."}};
const Reply kNoAuthorization{{"ok", "false"}, {"message", "Could not create an authorization."}};

// readlink does not terminate the path, so the string is built from the returned length. A failure
// gives an empty string.
std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Tells whether an external form still stands for an existing authorization by trying to turn it
// back into one. The reference is freed without destroying rights, so the check does not end the
// authorization it looks at. The size is compared first because the copy below writes into a fixed
// array.
bool formIsLive(const std::string& bytes) {
  AuthorizationExternalForm form{};
  if (bytes.size() != sizeof form.bytes) return false;
  std::copy(bytes.begin(), bytes.end(), form.bytes);
  AuthorizationRef ref = nullptr;
  if (AuthorizationCreateFromExternalForm(&form, &ref) != errAuthorizationSuccess) return false;
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
  return true;
}

// This test program plays the daemon (it is listed under the daemon's identity) and serves the
// admin service in-process; what it received is kept for the test.
class AdminClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.writeFile("/etc/ziruvod/code-identities.json",
                   "{\"" + selfExe() +
                       "\": {\"identifier\": \"com.ziruvod.zuzudaz\", \"teamOU\": "
                       "\"D8AV2IZU4D\", \"anchor\": \"developer\"}}");
  }
  void TearDown() override {
    // Tests that never call serve have no listener.
    if (listener) listener->cancel();
  }

  // Answers every request with `answer`, plus one entry of another type than string.
  void serve(StringMap answer) {
    listener = platform::xpc::Listener::create(
        std::string(protocol::Services::admin), queue,
        [this, answer](std::shared_ptr<platform::xpc::Connection> peer) {
          peer->setPeerRequirement(protocol::Requirements::daemon());
          // The handler is stored in the connection, so a shared pointer captured in it would keep
          // the connection alive through itself.
          std::weak_ptr<platform::xpc::Connection> weak = peer;
          peer->setEventHandler([this, weak, answer](const platform::xpc::Event& event) {
            const auto* message = std::get_if<platform::xpc::Message>(&event);
            if (message == nullptr) return;
            StringMap request = platform::xpc::decode(*message);
            // Has to be found out here, before the reply: the client is still waiting and has not
            // yet freed its authorization.
            bool live = false;
            if (auto auth = request.find("auth"); auth != request.end()) {
              auto bytes = platform::base64::decode(auth->second);
              live = bytes && formIsLive(*bytes);
            }
            {
              std::lock_guard<std::mutex> guard(mutex);
              // Recorded before the reply is sent, so the entry is there when the client's call
              // returns.
              received.push_back(request);
              liveWhileAsked.push_back(live);
            }
            auto reply = message->createReply();
            for (const auto& [k, v] : answer) reply->setString(k, v);
            // Entries that are not strings; the tests' exact comparisons prove that the client
            // drops them.
            reply->set("count", int64_t{7});
            reply->set("flag", true);
            if (auto connection = weak.lock()) connection->send(*reply);
          });
          peer->resume();
        });
    ASSERT_TRUE(listener);
  }

  testing_support::TempRoot root;
  platform::dispatch::SerialQueue queue{"admin-client-test"};
  std::shared_ptr<platform::xpc::Listener> listener;
  std::mutex mutex;
  std::vector<StringMap> received;
  std::vector<bool> liveWhileAsked;
};

TEST_F(AdminClientTest, SendsTheCommandOverAnArgumentOfThatNameAndKeepsOnlyStrings) {
  serve({{"ok", "true"}, {"AppId", "id"}});
  // The explicit length 8 keeps the zero byte inside the string (3 + 1 + 4). The service receives
  // "cut", which shows that string entries end at the first zero byte.
  const Reply reply = AdminClient::call(
      "getConfig", {{"cmd", "unlinkUser"}, {"note", std::string("cut\0here", 8)}}, false);
  EXPECT_EQ(reply, (Reply{{"ok", "true"}, {"AppId", "id"}}));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (StringMap{{"cmd", "getConfig"}, {"note", "cut"}}));
}

TEST_F(AdminClientTest, AReplyWithoutOkIsPassedOnUnchanged) {
  serve({{"message", "odd"}});
  EXPECT_EQ(AdminClient::call("getStatus", {}, false), (Reply{{"message", "odd"}}));
}

TEST_F(AdminClientTest, WithoutTheDaemonEveryCallSaysItIsNotRunning) {
  EXPECT_EQ(AdminClient::call("getStatus", {}, false), kNotRunning);
  // With the engine running the authorization can be made, so the second call fails for want of
  // the daemon and not with kNoAuthorization.
  testing_support::AuthdProcess authd(AUTHD_PATH);
  ASSERT_TRUE(authd.ready());
  EXPECT_EQ(AdminClient::call("setConfig", {{"AppKey", "k"}}, true), kNotRunning);
}

TEST_F(AdminClientTest, AnAuthorizedCallCarriesAFormThatLivesOnlyForTheCall) {
  testing_support::AuthdProcess authd(AUTHD_PATH);
  ASSERT_TRUE(authd.ready());
  serve({{"ok", "true"}});
  EXPECT_EQ(AdminClient::call("unlinkUser", {{"user", "alice"}}, true), (Reply{{"ok", "true"}}));
  EXPECT_EQ(AdminClient::call("unlinkUser", {{"user", "alice"}}, true), (Reply{{"ok", "true"}}));
  ASSERT_EQ(received.size(), 2u);
  std::vector<std::string> forms;
  for (const StringMap& request : received) {
    const std::string auth = request.at("auth");
    EXPECT_EQ(auth.find('\n'), std::string::npos);
    auto bytes = platform::base64::decode(auth);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    forms.push_back(*bytes);
    EXPECT_EQ(request.at("user"), "alice");
    EXPECT_EQ(request.at("cmd"), "unlinkUser");
  }
  // Equal forms would mean that the second call reused the first one's authorization.
  EXPECT_NE(forms[0], forms[1]) << "one authorization per request";
  // Both forms were usable while the service handled them; the loop below shows the same bytes
  // refused after the calls.
  EXPECT_EQ(liveWhileAsked, (std::vector<bool>{true, true}));
  // Freed with its rights destroyed once the reply was in.
  for (const std::string& form : forms) EXPECT_FALSE(formIsLive(form));
  EXPECT_EQ(authd.stop(), 0);
}

TEST_F(AdminClientTest, WithoutTheEngineNoAuthorizationIsMadeAndNothingIsSent) {
  // The service is listening, so an empty `received` proves that the client stopped before
  // sending, not that nobody was there.
  serve({{"ok", "true"}});
  EXPECT_EQ(AdminClient::call("setConfig", {{"AppKey", "k"}}, true), kNoAuthorization);
  EXPECT_TRUE(received.empty());
  // An unauthorized request still goes through.
  EXPECT_EQ(AdminClient::call("getConfig", {}, false), (Reply{{"ok", "true"}}));
}

}  // namespace
}  // namespace diruzivaz
