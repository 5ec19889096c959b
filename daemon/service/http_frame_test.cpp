// The request frame over real TLS on loopback: headers, answers, log lines, time limits, faults,
// trust, and the guards on headers, path ids and logged values.

#include <filesystem>
#include <future>
#include <thread>

#include "daemon/service/http_transport.h"
#include "daemon/service/service_test_support.h"

namespace service_test {
namespace {

using ::testing::IsEmpty;
using zuzudaz::DeviceStatus;
using zuzudaz::HTTPResult;
using zuzudaz::RorezovClient;
using namespace std::chrono_literals;

const std::string kUdid = "9F1C2D3E-0000-4000-8000-00000000ABCD";
// Built from kUdid during static initialization, so it must stay below it in this file.
const std::string kLockPath = "/v1.4/user-devices/" + kUdid + "/lock-status";

class FrameTest : public ServiceTest {};

TEST_F(FrameTest, TrustsTheSystemBundleUnderTheRoot) {
  EXPECT_EQ(zuzudaz::http::trustedCABundle(), root.root() + "/etc/ssl/certs/ca-certificates.crt");
}

TEST_F(FrameTest, SendsOnlyTheServiceHeaders) {
  auto device = aliceDevice();
  const std::string lookupPath = "/v1.3/mfa/options/by-username/alice@example.com";
  struct Case {
    std::string path;
    std::optional<std::string> sessionId;
    RorezovClient::Headers extra;
    std::optional<std::string> sentSession;
    std::string sentTenant;
  } cases[] = {
      {lookupPath, std::nullopt, {}, std::nullopt, "tenant-1"},
      {lookupPath, "", {}, std::nullopt, "tenant-1"},
      {kLockPath, device.sessionId, {}, device.sessionId, "tenant-1"},
      // An extra header replaces the frame's own of the same name, whatever its letter case.
      {kLockPath,
       device.sessionId,
       {{"rorezov-tenantid", "tenant-2"}},
       device.sessionId,
       "tenant-2"},
  };
  for (const auto& c : cases) {
    auto result = client().call("GET", c.path, {}, std::nullopt, c.sessionId, c.extra, 8);
    ASSERT_TRUE(result);
    auto sent = standin->requests().back();
    EXPECT_EQ(sent.headers.count("rorezov-sessionid"), c.sentSession ? 1u : 0u);
    if (c.sentSession) {
      EXPECT_EQ(sent.header("rorezov-sessionid"), *c.sentSession);
    }
    // Checked for the override case too: the extra header must take the place of the configured
    // tenant, not travel beside it.
    EXPECT_EQ(sent.headers.count("rorezov-tenantid"), 1u);
    EXPECT_EQ(sent.header("rorezov-tenantid"), c.sentTenant);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // libcurl adds an Accept header by itself unless told not to, so its absence has to be tested.
    EXPECT_FALSE(sent.hasHeader("accept"));
    EXPECT_FALSE(sent.hasHeader("user-agent"));
  }
  // The overriding tenant is a deviation the stand-in reports; it is what this case asks for.
  auto violations = standin->violations();
  // Four requests went out but one violation is expected, because the last case alone sends
  // tenant-2.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_THAT(violations[0], ::testing::HasSubstr("Rorezov-TenantId"));
  standin->clearViolations();
}

TEST_F(FrameTest, LargeBodyGoesWithoutExpect) {
  // libcurl would ask "Expect: 100-continue" before a body this large; the frame never does.
  std::string password(2 * 1024 * 1024, 'p');
  auto check = client().verifyPassword(alice.name, password, "DEV-1");
  // The verdict on the password shows that the large request was answered, so the header check
  // below looks at a completed exchange.
  EXPECT_EQ(check, RorezovClient::PasswordCheck{
                       RorezovClient::PasswordCheck::Wrong{"Invalid credentials"}});
  EXPECT_FALSE(standin->requests().back().hasHeader("expect"));
}

class NoTenantTest : public ServiceTest {
  void adjust(testing_support::RorezovStandin::Options& o) override { o.tenantId = ""; }
};

TEST_F(NoTenantTest, NoTenantHeaderWithoutTenant) {
  ASSERT_TRUE(client().startSignin("DEV-1", "0f0e0d0c-aaaa-4bbb-8ccc-111122223333"));
  EXPECT_FALSE(standin->requests().back().hasHeader("rorezov-tenantid"));
}

// The table fixes what counts as success: status 200 together with a true Success field. A 201
// with Success true does not qualify. The json member is filled for objects alone, so the array
// [1, 2] leaves it empty although it is valid JSON, while a 500 with an object body still has it.
TEST_F(FrameTest, AnswersBecomeResults) {
  aliceDevice();
  struct Case {
    Answer answer;
    int64_t status;
    bool json;
    bool success;
  } cases[] = {
      {Answer::json(200, {{"Success", true}}), 200, true, true},
      {Answer::json(201, {{"Success", true}}), 201, true, false},
      {Answer::json(200, Json::array({1, 2})), 200, false, false},
      {Answer::text(200, "<html>busy</html>"), 200, false, false},
      {Answer::empty(204), 204, false, false},
      {Answer::json(500, {{"Success", false}, {"Message", "broken"}}), 500, true, false},
      {Answer::empty(302).header("Location", "https://127.0.0.1:1/elsewhere"), 302, false, false},
  };
  // The answers are queued up front and used up in order, one per call, so both loops must walk
  // the table in the same direction.
  for (const auto& c : cases) standin->script(Endpoint::LockStatus, c.answer);
  for (const auto& c : cases) {
    auto result = client().call("GET", kLockPath, {}, std::nullopt, "SES-ALICE-1", {}, 8);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->json.has_value(), c.json);
    EXPECT_EQ(result->success(), c.success);
    // An answer with an empty or HTML body still carries its response; it differs from a call that
    // got no answer, which gives an empty result.
    ASSERT_TRUE(result->response);
  }
  // The redirect was not followed.
  EXPECT_EQ(standin->requests().size(), std::size(cases));
}

// Five answers should leave two info lines. The 204, the plain success and the 401 to the poll add
// none; the 200 with Success false and the 400 to the sign-in start add one each.
TEST_F(FrameTest, AnsweredLogLines) {
  aliceDevice();
  standin->script(Endpoint::LockStatus, Answer::empty(204));
  standin->script(Endpoint::LockStatus,
                  Answer::json(200, {{"Success", false}, {"Message", "not now"}}));
  standin->script(Endpoint::LockStatus, Answer::json(200, {{"Success", true}}));
  standin->script(Endpoint::SigninStart, Answer::json(400, {{"Success", false}}));
  auto c = client();
  for (int i = 0; i < 3; ++i) c.call("GET", kLockPath, {}, std::nullopt, "SES-ALICE-1", {}, 8);
  EXPECT_FALSE(c.startSignin("DEV-1", "0f0e0d0c-aaaa-4bbb-8ccc-111122223333"));
  standin->script(Endpoint::SigninPoll, Answer::json(401, {{"Success", false}}));
  c.pollSignin("SI-ABC", "0f0e0d0c-aaaa-4bbb-8ccc-111122223333");

  std::vector<std::string> info;
  for (const auto& line : logs.lines()) {
    // Other levels are left out, so the exact comparison below covers info lines alone.
    if (line.level == platform::log::Level::Info) info.push_back(line.message);
  }
  // The second line ends in a space because that answer has no Message to follow the status.
  EXPECT_EQ(info, (std::vector<std::string>{"GET " + kLockPath + " answered 200 not now",
                                            "POST /v1.3/signin answered 400 "}));
}

// The calls here are refused or fail, which is when request lines reach the log. Path parts that
// identify a user or a sign-in must appear there as <private>, and the other secrets not at all.
TEST_F(FrameTest, PrivatePathPartsAndSecretsStayOutOfTheLog) {
  auto device = aliceDevice();
  auto c = client();
  // A user name in the path.
  EXPECT_EQ(c.mobileAuthenticatorId("nobody@example.com"),
            RorezovClient::AuthenticatorLookup{RorezovClient::AuthenticatorLookup::None{}});
  EXPECT_TRUE(logs.has(platform::log::Level::Info,
                       "GET /v1.3/mfa/options/by-username/<private> answered 404 User not found"));
  // A sign-in token in the path of a poll that fails.
  standin->script(Endpoint::SigninPoll, Answer::drop());
  c.pollSignin("SI-SECRET-TOKEN", "0f0e0d0c-aaaa-4bbb-8ccc-111122223333");
  // A password and a device signature in failing requests.
  c.verifyPassword(alice.name, "wrong horse", "DEV-1");
  standin->script(Endpoint::RemoveDevice, Answer::empty(500));
  // With no message in the body, the error text falls back to the status.
  EXPECT_EQ(c.removeDevice(device.userDeviceId, device.serverDeviceId, device.sessionId,
                           device.deviceSecret),
            "HTTP 500");

  bool pollLogged = false;
  for (const auto& line : logs.lines()) {
    // Matching the start alone leaves the transport's wording of the failure open.
    pollLogged = pollLogged || line.message.starts_with("GET /v1.3/signin/<private> failed: ");
  }
  EXPECT_TRUE(pollLogged);
  // The short "nobody" is searched for instead of the full address, so a partly logged user name
  // is caught as well.
  for (const std::string& secret :
       {std::string("nobody"), std::string("SI-SECRET-TOKEN"), std::string("wrong horse"),
        config.AppKey, device.deviceSecret, device.sessionId}) {
    EXPECT_FALSE(logged(secret)) << secret;
  }
}

TEST_F(FrameTest, HeaderWithLineBreakOrNulBuildsNoRequest) {
  aliceDevice();
  struct Case {
    // Selects the config field that receives the bad value. Null leaves the config as it is, and
    // the fault then sits in the session id or the extra header.
    std::string zuzudaz::AppConfig::*field;
    // The tenant case passes a length of 8: six letters, the NUL and the "x". Without the length
    // the string would end before the NUL and hold nothing to reject.
    std::string value;
    std::optional<std::string> sessionId;
    RorezovClient::Headers extra;
  } cases[] = {
      {&zuzudaz::AppConfig::AppId, "app-1\r\nX-Injected: 1", std::nullopt, {}},
      {&zuzudaz::AppConfig::AppKey, "test-app-key\n", std::nullopt, {}},
      {&zuzudaz::AppConfig::TenantId, std::string("tenant\0x", 8), std::nullopt, {}},
      {nullptr, "", std::string("SES\r1"), {}},
      {nullptr, "", std::nullopt, {{"X-Extra\r", "v"}}},
      {nullptr, "", std::nullopt, {{"X-Extra", "a\nb"}}},
  };
  for (const auto& c : cases) {
    zuzudaz::AppConfig bad = config;
    if (c.field != nullptr) bad.*(c.field) = c.value;
    auto client = RorezovClient::make(bad, context);
    // A bad value does not stop the client from being made; the refusal comes when a request is
    // built.
    ASSERT_TRUE(client);
    logs.clear();
    EXPECT_FALSE(client->call("GET", kLockPath, {}, std::nullopt, c.sessionId, c.extra, 8));
    // One error line per refused call, and the next check makes sure it does not repeat the
    // offending value.
    EXPECT_EQ(errorLines(), 1u);
    EXPECT_FALSE(logged("Injected") || logged("SES") || logged("test-app-key") || logged("a\nb"));
  }
  // Through an endpoint: its "no answer" result.
  zuzudaz::AppConfig bad = config;
  bad.AppKey = "key\r\n";
  EXPECT_EQ(RorezovClient::make(bad, context)->lockStatus(kUdid, "SES-ALICE-1").status,
            DeviceStatus{DeviceStatus::Failed{"no response"}});
  EXPECT_THAT(standin->requests(), IsEmpty());
}

// "?" and "#" would end the path early, "." and ".." segments could be resolved into a different
// path, and an empty id would leave a segment blank. Such ids, like those with blanks or control
// characters, must be refused before a connection is used. Each endpoint reports this as its usual
// result for no answer.
TEST_F(FrameTest, UnusablePathIdsSendNothing) {
  auto c = client();
  const std::string nonce = "0f0e0d0c-aaaa-4bbb-8ccc-111122223333";
  // Two literals are split before the "b" because it is a hex digit and would otherwise be read as
  // part of the escape.
  for (const std::string& id :
       {std::string("a?b"), std::string("a#b"), std::string("a b"), std::string("a\tb"),
        std::string("a\x01"
                    "b"),
        std::string("a\xc2\xa0"
                    "b"),
        std::string("."), std::string(".."), std::string("x/../y"), std::string("x/./y"),
        std::string("")}) {
    SCOPED_TRACE(id);
    logs.clear();
    // A poll has no failure value for this: a request that could not be sent looks like a sign-in
    // still pending.
    EXPECT_EQ(c.pollSignin(id, nonce), zuzudaz::SigninPoll{zuzudaz::SigninPoll::Pending{}});
    EXPECT_EQ(c.removeDevice(id, "SRV", "SES", "secret"), "Rorezov cannot be reached.");
    EXPECT_EQ(c.lockStatus(id, "SES").status, DeviceStatus{DeviceStatus::Failed{"no response"}});
    EXPECT_EQ(c.presenceCheck(id, "SES"),
              RorezovClient::PresenceCheck{RorezovClient::PresenceCheck::Unreachable{}});
    EXPECT_EQ(c.unlockStatus(id, "SES", "SRV", "secret"),
              DeviceStatus{DeviceStatus::Failed{"no response"}});
    EXPECT_EQ(c.pushRound(id, std::nullopt, "DEV-1"),
              zuzudaz::PushResult{zuzudaz::PushResult::Failed{"No response from the server."}});
    // The usage id is the second path part of a push request and gets the same check. An empty one
    // is not tried here.
    if (!id.empty()) {
      EXPECT_EQ(c.pushRound("AUTH-U-ALICE", id, "DEV-1"),
                zuzudaz::PushResult{zuzudaz::PushResult::Failed{"No response from the server."}});
    }
    // Six calls run for every id, and the second pushRound adds a seventh when the id is not
    // empty.
    EXPECT_EQ(errorLines(), id.empty() ? 6u : 7u);
  }
  // User names become a path part too. The result must be Unreachable, since None is what a real
  // 404 from the service gives.
  for (const std::string& name : {std::string("."), std::string(".."), std::string("a\nb")}) {
    EXPECT_EQ(
        c.mobileAuthenticatorId(name),
        RorezovClient::AuthenticatorLookup{RorezovClient::AuthenticatorLookup::Unreachable{}});
  }
  EXPECT_THAT(standin->requests(), IsEmpty());

  // Ordinary characters of ids (such as "+", "=", "/") still go into the path as they are.
  standin->scriptPush("A+b=c", {testing_support::RorezovStandin::PushStep::Decline});
  c.pushRound("A+b=c", "d", "DEV-1");
  // One request in the whole test: the refused calls above sent nothing.
  ASSERT_EQ(standin->requests().size(), 1u);
  EXPECT_EQ(standin->requests()[0].target, "/api/v1.3/mfa/request/A+b=c/d");
  standin->clearViolations();  // "d" is not a usage id the stand-in gave
}

// --- time limits and faults ------------------------------------------------------------------

TEST_F(FrameTest, StalledAnswerEndsAtTheWaitOnTheDaemonClock) {
  aliceDevice();
  standin->script(Endpoint::LockStatus, Answer::stall());
  auto c = client();
  auto result = std::async(std::launch::async, [&] { return c.lockStatus(kUdid, "SES-ALICE-1"); });
  // The clock may move only once the request is under way. Advanced earlier, it would shift the
  // start of the wait too, and the steps below would fall short of the limit.
  ASSERT_TRUE(standin->awaitRequests(Endpoint::LockStatus, 1));
  // The wait is the time-out (8 s) plus 5 s, from the start of the request.
  clock.advance(13s - 1ms);
  // The test clock stands 1 ms before the limit. The 200 ms are real time, enough for several of
  // the transfer loop's 50 ms rounds to notice a limit set too early.
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  // Brings the clock to exactly 13 s, where the wait must already count as over.
  clock.advance(1ms);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().status, DeviceStatus{DeviceStatus::Failed{"no response"}});
  EXPECT_TRUE(
      logs.has(platform::log::Level::Info, "GET " + kLockPath + " failed: The request timed out."));
  standin->releaseStalls();
}

TEST_F(FrameTest, HealthCheckWaitsThreeSeconds) {
  standin->script(Endpoint::Ping, Answer::stall());
  auto c = client();
  auto healthy = std::async(std::launch::async, [&] { return c.isHealthy(); });
  ASSERT_TRUE(standin->awaitRequests(Endpoint::Ping, 1));
  // Same method as the lock status test above, with a limit of 3 s in total.
  clock.advance(3s - 1ms);
  EXPECT_EQ(healthy.wait_for(200ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(healthy.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(healthy.get());
  // A failed health check is expected to log nothing at any level, unlike the other endpoints,
  // which write a "failed" line.
  EXPECT_THAT(logs.lines(), IsEmpty());
  standin->releaseStalls();
}

class ShortTransferTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // libcurl's own limits, short so that the test does not wait the production values out.
    context.idleTimeoutOverride = 1s;
    context.transferCapOverride = 2s;
  }
};

// The daemon clock is not advanced here, so the stalled and trickling answers have to be ended by
// libcurl's limits in real time. Ten bytes a second is above the limit of one byte a second, so
// the trickle passes the idle check and runs until the 2 s cap.
TEST_F(ShortTransferTest, StalledOrTricklingOrDroppedAnswerIsNoAnswer) {
  aliceDevice();
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"stall", Answer::stall()},      // nothing moves: the idle limit ends it
      {"trickle", Answer::trickle()},  // a byte every 100 ms: the transfer cap ends it
      {"drop", Answer::drop()},        // the connection closes mid-answer
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    standin->script(Endpoint::LockStatus, k.answer);
    // Cleared for each case, so the failure line found below belongs to this answer and not to an
    // earlier one.
    logs.clear();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.lockStatus(kUdid, "SES-ALICE-1").status,
              DeviceStatus{DeviceStatus::Failed{"no response"}});
    // Generous against the 1 s and 2 s limits, to allow for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    bool failedLine = false;
    for (const auto& line : logs.lines()) {
      failedLine = failedLine || line.message.starts_with("GET " + kLockPath + " failed: ");
    }
    EXPECT_TRUE(failedLine);
    standin->releaseStalls();
  }
}

class WrongCertificateTest : public ServiceTest {
  void adjust(testing_support::RorezovStandin::Options& o) override { o.wrongCertificate = true; }
};

TEST_F(WrongCertificateTest, UntrustedServerGetsNoRequest) {
  auto c = client();
  EXPECT_FALSE(c.isHealthy());
  EXPECT_EQ(c.startSignin("DEV-1", "0f0e0d0c-aaaa-4bbb-8ccc-111122223333"), std::nullopt);
  EXPECT_EQ(c.verifyPassword(alice.name, alice.password, "DEV-1"),
            RorezovClient::PasswordCheck{RorezovClient::PasswordCheck::Unreachable{}});
  EXPECT_THAT(standin->requests(), IsEmpty());
  bool failedLine = false;
  for (const auto& line : logs.lines()) {
    // Looks for the sign-in line, since a failed health check leaves none.
    failedLine = failedLine || line.message.starts_with("POST /v1.3/signin failed: ");
  }
  EXPECT_TRUE(failedLine);
}

TEST_F(FrameTest, NoTrustedBundleMeansNoRequest) {
  // This path lies under the test root, so the machine's own bundle is not touched.
  std::filesystem::remove(zuzudaz::http::trustedCABundle());
  EXPECT_FALSE(client().isHealthy());
  EXPECT_THAT(standin->requests(), IsEmpty());
}

// The daemon clock stands still, so the wait measured on it cannot be what ends this call.
TEST_F(FrameTest, ClosedPortFailsAtOnce) {
  auto c = client();
  standin->stop();
  EXPECT_EQ(c.verifyPassword(alice.name, alice.password, "DEV-1"),
            RorezovClient::PasswordCheck{RorezovClient::PasswordCheck::Unreachable{}});
}

TEST_F(FrameTest, ConcurrentFirstCalls) {
  auto c = client();
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&c] { return c.isHealthy(); }));
  }
  for (auto& f : calls) EXPECT_TRUE(f.get());
  EXPECT_EQ(standin->requests(Endpoint::Ping).size(), 16u);
}

TEST_F(FrameTest, SurplusConnectionsGoAfterABurst) {
  // Three health checks at once, each held by the service until all three have arrived.
  constexpr size_t kBurst = 3;
  for (size_t i = 0; i < kBurst; ++i) {
    // Without the hold, a quick answer could free its connection for the next call, and the pool
    // might not grow to three.
    standin->script(Endpoint::Ping, Answer::json(200, {{"IsHealthy", true}}).held());
  }
  auto c = client();
  std::vector<std::future<bool>> calls;
  for (size_t i = 0; i < kBurst; ++i) {
    calls.push_back(std::async(std::launch::async, [&c] { return c.isHealthy(); }));
  }
  // Releasing before all three have arrived would lose the overlap the test depends on.
  ASSERT_TRUE(standin->awaitRequests(Endpoint::Ping, kBurst));
  standin->releaseStalls();
  for (auto& f : calls) EXPECT_TRUE(f.get());
  // At least three and not exactly three, because the count is not tied to this client.
  ASSERT_GE(zuzudaz::http::pooledConnectionHolders(), kBurst);

  // Not unused long enough yet: all stay.
  const size_t afterBurst = zuzudaz::http::pooledConnectionHolders();
  zuzudaz::http::releaseSurplusConnections(1h);
  EXPECT_EQ(zuzudaz::http::pooledConnectionHolders(), afterBurst);

  // With a zero age every idle holder is old enough to go, yet one must remain for the next call.
  zuzudaz::http::releaseSurplusConnections(0s);
  EXPECT_EQ(zuzudaz::http::pooledConnectionHolders(), 1u);
  // The one kept still serves, and the pool does not grow for one caller.
  EXPECT_TRUE(c.isHealthy());
  // The second call in a row must reuse the holder the first gave back, or the count below would
  // be 2.
  EXPECT_TRUE(c.isHealthy());
  EXPECT_EQ(zuzudaz::http::pooledConnectionHolders(), 1u);
}

}  // namespace
}  // namespace service_test
