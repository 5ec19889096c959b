// Every endpoint of the sign-in, device, push and device-status groups over real TLS on loopback,
// against the stand-in service, whose request checks must stay empty.

#include "daemon/service/service_test_support.h"

namespace service_test {
namespace {

using PushStep = testing_support::RorezovStandin::PushStep;
using testing_support::Tamper;
using zuzudaz::DeviceRegistration;
using zuzudaz::DeviceStatus;
using zuzudaz::LocalAccountDecision;
using zuzudaz::PushResult;
using zuzudaz::RorezovClient;
using zuzudaz::SigninPoll;
using AuthenticatorLookup = RorezovClient::AuthenticatorLookup;
using PasswordCheck = RorezovClient::PasswordCheck;
using PresenceCheck = RorezovClient::PresenceCheck;

// The same nonce goes to startSignin and pollSignin, because an approval made for another nonce is
// rejected with "nonce mismatch".
const std::string kNonce = "0f0e0d0c-aaaa-4bbb-8ccc-111122223333";
// The capitals matter: when a registration answer names no server device id, this id is expected
// back with its letter case unchanged.
const std::string kDeviceId = "5A2B3C4D-1111-4222-8333-444455556666";

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class EndpointTest : public ServiceTest {};

// --- health --------------------------------------------------------------------------------

TEST_F(EndpointTest, HealthCheck) {
  // "IsHealthy" wins over "isHealthy" when it is a boolean, so false beside a true lower-case twin
  // means unhealthy. As the string "true" it is passed over and the twin decides. The number 1
  // does not count, and a 503 is unhealthy whatever its body says.
  struct Case {
    std::optional<Answer> answer;  // none: the stand-in's own
    bool healthy;
  } cases[] = {
      {std::nullopt, true},
      {Answer::json(200, {{"isHealthy", true}}), true},
      {Answer::json(200, {{"IsHealthy", false}, {"isHealthy", true}}), false},
      {Answer::json(200, {{"IsHealthy", "true"}, {"isHealthy", true}}), true},
      {Answer::json(200, {{"IsHealthy", 1}}), false},
      {Answer::json(503, {{"IsHealthy", true}}), false},
      {Answer::text(200, "ok"), false},
      {Answer::drop(), false},
  };
  auto c = client();
  for (const auto& k : cases) {
    if (k.answer) standin->script(Endpoint::Ping, *k.answer);
    EXPECT_EQ(c.isHealthy(), k.healthy);
  }
  // Failed checks, the dropped connection included, must leave no log line.
  EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
}

// --- QR sign-in ----------------------------------------------------------------------------

TEST_F(EndpointTest, SigninApprovedOnceThenUsed) {
  // Walks one token through its whole life: pending, approved, used. The approval has to come
  // between the first two polls, and the third poll shows that the service gives an approval out
  // once.
  auto c = client();
  auto token = c.startSignin(kDeviceId, kNonce);
  ASSERT_TRUE(token);
  EXPECT_EQ(standin->issuedTokens(), std::vector<std::string>{*token});
  EXPECT_EQ(c.pollSignin(*token, kNonce), SigninPoll{SigninPoll::Pending{}});

  standin->approveSignin(*token, alice.name);
  SigninPoll poll = c.pollSignin(*token, kNonce);
  // get_if points into `poll`, so the result is kept in a named variable for as long as `approved`
  // is read.
  const auto* approved = std::get_if<SigninPoll::Approved>(&poll.value);
  ASSERT_NE(approved, nullptr);
  EXPECT_EQ(approved->userName, alice.name);
  EXPECT_EQ(approved->userId, alice.userId);
  EXPECT_FALSE(approved->sessionId.empty());
  EXPECT_EQ(approved->profile, (zuzudaz::SigninProfile{"Alice Liddell", "2024-05-01T10:00:00Z"}));
  EXPECT_EQ(approved->decision, (LocalAccountDecision{"P-1", true, true}));

  // The same token and nonce now give a final failure rather than Pending, so a caller that polls
  // in a loop can stop.
  EXPECT_EQ(c.pollSignin(*token, kNonce),
            SigninPoll{SigninPoll::Failed{"This QR code was already used."}});
  // The session the approval gave is one the service accepts for a registration.
  EXPECT_TRUE(c.registerDevice(alice.userId, approved->sessionId, kDeviceId));
}

TEST_F(EndpointTest, SigninStartWithoutToken) {
  // Success alone does not make a sign-in: an empty token and a numeric one both have to be
  // treated as no token.
  standin->script(Endpoint::SigninStart,
                  Answer::json(200, {{"Success", true}, {"Data", {{"AuthToken", ""}}}}));
  standin->script(Endpoint::SigninStart,
                  Answer::json(200, {{"Success", true}, {"Data", {{"AuthToken", 5}}}}));
  standin->script(Endpoint::SigninStart,
                  Answer::json(400, {{"Success", false}, {"Message", "Tenant disabled"}}));
  auto c = client();
  // The three scripted answers are used up in the order they were queued, one for each call.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.startSignin(kDeviceId, kNonce), std::nullopt);
  // The logged path starts after the base URL, so it lacks the "/api" that the request target
  // carries.
  EXPECT_TRUE(
      logs.has(platform::log::Level::Info, "POST /v1.3/signin answered 400 Tenant disabled"));
}

TEST_F(EndpointTest, SpoiledApprovalIsNotApproved) {
  // Each row spoils the approval in one way and names the reason expected in the log. A truncated
  // signature is reported like one made with another secret, as a plain mismatch.
  struct Case {
    Tamper tamper;
    const char* reason;
  } cases[] = {
      {Tamper::kOmitSignature, "missing signature headers"},
      {Tamper::kIv15, "message id does not decrypt"},
      {Tamper::kWrongNonce, "nonce mismatch"},
      {Tamper::kSignWithOtherSecret, "signature mismatch"},
      {Tamper::kSignatureTruncated, "signature mismatch"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reason);
    // Each row starts its own sign-in, so that a token spent by an earlier row cannot decide the
    // result.
    auto token = c.startSignin(kDeviceId, kNonce);
    ASSERT_TRUE(token);
    standin->approveSignin(*token, alice.name, k.tamper);
    // The last two rows expect the same reason; without clearing, the last could pass on the line
    // left by the one before it.
    logs.clear();
    // The result carries one general message for every kind of spoiling, and the precise reason
    // goes to the log alone.
    EXPECT_EQ(c.pollSignin(*token, kNonce),
              SigninPoll{SigninPoll::Failed{"The sign-in approval could not be verified."}});
    EXPECT_TRUE(logs.has(platform::log::Level::Error,
                         std::string("sign-in approval rejected: ") + k.reason));
  }
}

TEST_F(EndpointTest, ReplayedApprovalIsRefused) {
  auto c = client();
  auto token = c.startSignin(kDeviceId, kNonce);
  ASSERT_TRUE(token);
  standin->approveSignin(*token, alice.name, Tamper::kNone, /*replay=*/true);
  EXPECT_TRUE(std::holds_alternative<SigninPoll::Approved>(c.pollSignin(*token, kNonce).value));
  // Nonce and signature are as good as in the first poll; what differs is that the message id has
  // already been accepted.
  EXPECT_EQ(c.pollSignin(*token, kNonce),
            SigninPoll{SigninPoll::Failed{"The sign-in approval could not be verified."}});
  EXPECT_TRUE(logs.has(platform::log::Level::Error, "sign-in approval rejected: replayed message"));
}

// Every client made with one context remembers the answers any of them accepted.
TEST_F(EndpointTest, ClientsOfOneContextShareOneReplayCache) {
  auto first = client();
  auto token = first.startSignin(kDeviceId, kNonce);
  ASSERT_TRUE(token);
  standin->approveSignin(*token, alice.name, Tamper::kNone, /*replay=*/true);
  EXPECT_TRUE(std::holds_alternative<SigninPoll::Approved>(first.pollSignin(*token, kNonce).value));
  // This second client has accepted nothing itself. It refuses because the context holds a
  // reference to the cache, so copies of the context still lead to one cache; a cache for each
  // client would let the approval through twice.
  EXPECT_EQ(client().pollSignin(*token, kNonce),
            SigninPoll{SigninPoll::Failed{"The sign-in approval could not be verified."}});
  EXPECT_TRUE(logs.has(platform::log::Level::Error, "sign-in approval rejected: replayed message"));
}

TEST_F(EndpointTest, SigninRefusalsAndUndecidedAnswers) {
  // Expected where no more specific text applies: for code 10102, for 10302 without a reason, and
  // for a session reported as expired.
  const std::string generic = "This sign-in was not allowed. Scan the new QR code.";
  // A 409 means the code was used. Under a 400, a terminal code rejects the sign-in and serves as
  // its own reason, except that 10302 takes Data.ReasonCode: 10289 when given, 0 when missing. A
  // code outside the set still rejects when the internal message says the session is expired, in
  // any letter case. The rest stays pending, including code 10102 under a 401, a success without a
  // user name, an HTML page and a dropped connection, so that a passing fault does not end the
  // sign-in.
  struct Case {
    Answer answer;
    SigninPoll expected;
    std::string log;  // info line, empty for none
  } cases[] = {
      {Answer::json(409, {{"Success", false}}),
       {SigninPoll::Failed{"This QR code was already used."}},
       ""},
      {Answer::json(400, {{"Success", false},
                          {"Code", 10302},
                          {"Data", {{"ReasonCode", 10289}}},
                          {"InternalMessage", "expired"}}),
       {SigninPoll::Rejected{"Your access to this Mac has expired. Ask your administrator.",
                             10289}},
       "QR sign-in rejected by Rorezov: code 10302 reason 10289 expired"},
      {Answer::json(400, {{"Success", false}, {"Code", 10302}}),
       {SigninPoll::Rejected{generic, 0}},
       "QR sign-in rejected by Rorezov: code 10302 reason 0 "},
      {Answer::json(400, {{"Success", false}, {"Code", 10102}}),
       {SigninPoll::Rejected{generic, 10102}},
       "QR sign-in rejected by Rorezov: code 10102 reason 10102 "},
      {Answer::json(400, {{"Success", false}, {"Code", 10111}}),
       {SigninPoll::Rejected{
           "Your account is not allowed to sign in on this Mac. Ask your administrator.", 10111}},
       "QR sign-in rejected by Rorezov: code 10111 reason 10111 "},
      {Answer::json(
           400, {{"Success", false}, {"Code", 1}, {"InternalMessage", "The Session Is EXPIRED"}}),
       {SigninPoll::Rejected{generic, 0}},
       "QR sign-in rejected by Rorezov: The Session Is EXPIRED"},
      {Answer::json(400, {{"Success", false}, {"Code", 1}, {"InternalMessage", "try later"}}),
       {SigninPoll::Pending{}},
       ""},
      {Answer::json(401, {{"Success", false}, {"Code", 10102}}), {SigninPoll::Pending{}}, ""},
      {Answer::json(200, {{"Success", true}, {"Data", {{"UserName", ""}}}}),
       {SigninPoll::Pending{}},
       ""},
      {Answer::text(200, "<html>"), {SigninPoll::Pending{}}, ""},
      {Answer::drop(), {SigninPoll::Pending{}}, ""},
  };
  auto c = client();
  for (const auto& k : cases) {
    // The scripted answer stands in for the token lookup, so the poll can use a token that no
    // sign-in has issued.
    standin->script(Endpoint::SigninPoll, k.answer);
    logs.clear();
    EXPECT_EQ(c.pollSignin("SI-0123", kNonce), k.expected) << k.log;
    // Rows without a log text check the result only. In the expected texts the internal message
    // comes last, which is why a line without one ends in a blank.
    if (!k.log.empty()) {
      EXPECT_TRUE(logs.has(platform::log::Level::Info, k.log)) << k.log;
    }
  }
}

// --- password check ------------------------------------------------------------------------

TEST_F(EndpointTest, PasswordCheck) {
  auto c = client();
  EXPECT_EQ(c.verifyPassword(alice.name, alice.password, kDeviceId),
            PasswordCheck{PasswordCheck::Ok{}});
  // The service answers with its own spelling of the name.
  EXPECT_EQ(c.verifyPassword("ALICE@example.com", alice.password, kDeviceId),
            PasswordCheck{PasswordCheck::Ok{}});
  // A refusal passes on the service's own message; the client's fixed text is for answers that
  // bring none.
  EXPECT_EQ(c.verifyPassword(alice.name, "nope", kDeviceId),
            PasswordCheck{PasswordCheck::Wrong{"Invalid credentials"}});

  // A success that names another user is not accepted, since it does not show that the password
  // belongs to the name asked about. The comparison ignores letter case, as the capitalised name
  // above shows.
  standin->script(
      Endpoint::UserLogin,
      Answer::json(200, {{"Success", true}, {"Data", {{"UserName", "bob@example.com"}}}}));
  EXPECT_EQ(c.verifyPassword(alice.name, alice.password, kDeviceId),
            PasswordCheck{PasswordCheck::Wrong{"The Rorezov password is not correct."}});
  // An unreadable answer counts as a wrong password, because an HTTP answer did arrive.
  // Unreachable is kept for the case where none came.
  standin->script(Endpoint::UserLogin, Answer::text(200, "<html>"));
  EXPECT_EQ(c.verifyPassword(alice.name, alice.password, kDeviceId),
            PasswordCheck{PasswordCheck::Wrong{"The Rorezov password is not correct."}});
  standin->script(Endpoint::UserLogin, Answer::drop());
  EXPECT_EQ(c.verifyPassword(alice.name, alice.password, kDeviceId),
            PasswordCheck{PasswordCheck::Unreachable{}});
}

TEST_F(EndpointTest, ComputerNameAndVersionFallBack) {
  // An empty computer name has to be replaced by "Mac" in the request, and a version whose minor
  // and patch numbers are zero must still be sent with all three parts, as "13.0.0".
  system.name = "";
  system.version = platform::system::OSVersion{13, 0, 0};
  standin.reset();
  testing_support::RorezovStandin::Options options;
  options.clock = &clock;
  options.computerName = "Mac";
  options.osVersion = "13.0.0";
  standin = std::make_unique<testing_support::RorezovStandin>(options);
  standin->trustUnder(root.root());
  standin->addUser(alice);
  config.AccountURL = standin->accountURL();
  EXPECT_EQ(client().verifyPassword(alice.name, alice.password, kDeviceId),
            PasswordCheck{PasswordCheck::Ok{}});
}

// --- device registration and removal -------------------------------------------------------

TEST_F(EndpointTest, RegistrationGivesTheServiceIds) {
  std::string session = standin->issueSession(alice.name);
  auto registration = client().registerDevice(alice.userId, session, kDeviceId);
  ASSERT_TRUE(registration);
  auto device = standin->device(registration->userDeviceId);
  ASSERT_TRUE(device);
  std::string lowered = device->userDeviceId;
  // The cast to unsigned char is needed because tolower has undefined behaviour for negative
  // values, which a plain char can hold.
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The user device id is expected in small letters, while the other ids and the secrets must come
  // back exactly as the service stored them.
  EXPECT_EQ(*registration,
            (DeviceRegistration{lowered, device->serverDeviceId, device->deviceSecret,
                                device->offlineSecret, 5, device->sessionId}));
}

// The daemon reports the project's version, the one the stand-in checks every registration for.
TEST(ServiceContextTest, ReportsTheProjectsVersion) {
  std::string version = zuzudaz::ServiceContext::projectVersion();
  EXPECT_EQ(version, testing_support::RorezovStandin::projectVersion());
  // Tested apart from the character check below, which an empty string would pass.
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
}

TEST_F(EndpointTest, RegistrationAnswerVariants) {
  std::string session = standin->issueSession(alice.name);
  // UserDeviceId is the one required member: missing or numeric, it gives no registration. It is
  // lowered, so "ABC-DEF" becomes "abc-def". A missing DeviceId falls back to the id that was
  // sent. An OfflineLimit of 3.0 reads as 3, the string "3" as 0, and a numeric DeviceSecret as
  // none, without failing the registration.
  struct Case {
    Json data;
    std::optional<DeviceRegistration> expected;
  } cases[] = {
      {{{"UserDeviceId", "ABC-DEF"}}, DeviceRegistration{"abc-def", kDeviceId, {}, {}, 0, {}}},
      {{{"UserDeviceId", "X"}, {"DeviceId", "S"}, {"OfflineLimit", 3.0}, {"SessionId", "N"}},
       DeviceRegistration{"x", "S", {}, {}, 3, "N"}},
      {{{"UserDeviceId", "X"}, {"OfflineLimit", "3"}, {"DeviceSecret", 7}},
       DeviceRegistration{"x", kDeviceId, {}, {}, 0, {}}},
      {{{"DeviceId", "S"}}, std::nullopt},
      {{{"UserDeviceId", 12}}, std::nullopt},
  };
  auto c = client();
  for (const auto& k : cases) {
    standin->script(Endpoint::RegisterDevice,
                    Answer::json(200, {{"Success", true}, {"Data", k.data}}));
    logs.clear();
    EXPECT_EQ(c.registerDevice(alice.userId, session, kDeviceId), k.expected);
    // Checks both directions: the error line appears when no registration results and is absent
    // when one does.
    EXPECT_EQ(logs.has(platform::log::Level::Error, "device registration failed"), !k.expected);
  }
  // A failed status gives none as well, whatever members a body might have had.
  standin->script(Endpoint::RegisterDevice, Answer::json(500, {{"Success", false}}));
  EXPECT_EQ(c.registerDevice(alice.userId, session, kDeviceId), std::nullopt);
}

TEST_F(EndpointTest, RemovalSignedAndUnsigned) {
  auto c = client();
  auto device = aliceDevice();
  // Signed with the device secret; the stand-in checks the signature on its own.
  EXPECT_EQ(c.removeDevice(device.userDeviceId, device.serverDeviceId, device.sessionId,
                           device.deviceSecret),
            std::nullopt);
  EXPECT_FALSE(standin->device(device.userDeviceId));
  auto sent = standin->requests(Endpoint::RemoveDevice).back();
  // The fixed value holds because the client takes the time from the clock in its context, not
  // from the running system.
  EXPECT_EQ(sent.header("rorezov-device-timestamp"), "1800000000");

  // Without a secret: no signature headers. Already gone (404): removed as well.
  auto again = aliceDevice();
  // A second device is needed, as the first is gone. Without a secret the request must still go
  // out, authorised by the session alone.
  EXPECT_EQ(c.removeDevice(again.userDeviceId, again.serverDeviceId, again.sessionId, std::nullopt),
            std::nullopt);
  EXPECT_FALSE(
      standin->requests(Endpoint::RemoveDevice).back().hasHeader("rorezov-device-signature"));
  EXPECT_EQ(c.removeDevice(again.userDeviceId, again.serverDeviceId, again.sessionId, ""),
            std::nullopt);
}

TEST_F(EndpointTest, RemovalFailures) {
  auto device = aliceDevice();
  // The reason is the service's message if it sent one, otherwise the status, as in "HTTP 500". A
  // 200 whose Success is false is still a failure and reads "HTTP 200". No answer at all has its
  // own text, so a caller can tell the two apart.
  struct Case {
    Answer answer;
    std::optional<std::string> expected;
  } cases[] = {
      {Answer::empty(500), "HTTP 500"},
      {Answer::json(400, {{"Success", false}, {"Message", "Device is locked"}}),
       "Device is locked"},
      {Answer::json(200, {{"Success", false}}), "HTTP 200"},
      {Answer::drop(), "Rorezov cannot be reached."},
  };
  auto c = client();
  for (const auto& k : cases) {
    standin->script(Endpoint::RemoveDevice, k.answer);
    EXPECT_EQ(c.removeDevice(device.userDeviceId, device.serverDeviceId, device.sessionId,
                             device.deviceSecret),
              k.expected);
  }
}

// --- authenticator lookup and push ---------------------------------------------------------

TEST_F(EndpointTest, MobileAuthenticator) {
  auto c = client();
  // The list holds "mobile" before "Mobile"; only the exact name counts.
  EXPECT_EQ(c.mobileAuthenticatorId(alice.name),
            AuthenticatorLookup{AuthenticatorLookup::Found{"AUTH-U-ALICE"}});
  // A name with a blank and a slash travels as one encoded path segment.
  testing_support::RorezovStandin::User odd = alice;
  odd.name = "j doe/x@example.com";
  odd.userId = "U-ODD";
  standin->addUser(odd);
  EXPECT_EQ(c.mobileAuthenticatorId(odd.name),
            AuthenticatorLookup{AuthenticatorLookup::Found{"AUTH-U-ODD"}});
  // The blank becomes %20 and the slash %2F, while @ stays. An unescaped slash would split the
  // name into two path segments and ask for another resource.
  EXPECT_EQ(standin->requests(Endpoint::MfaOptions).back().target,
            "/api/v1.3/mfa/options/by-username/j%20doe%2Fx@example.com");

  // An answer whose Data is not a list of objects is refused as a whole: the stray 5 spoils the
  // list although a good "Mobile" entry stands before it. The first entry with the exact name
  // decides, so a numeric Id there gives None and "B" is not tried. None means that the service
  // answered; Unreachable means that it did not.
  struct Case {
    Answer answer;
    AuthenticatorLookup expected;
  } cases[] = {
      {Answer::json(404, {{"Success", false}}), {AuthenticatorLookup::None{}}},
      {Answer::json(200, {{"Success", true}, {"Data", {{"Name", "Mobile"}}}}),
       {AuthenticatorLookup::None{}}},
      {Answer::json(
           200, {{"Success", true}, {"Data", Json::array({{{"Name", "Mobile"}, {"Id", "A"}}, 5})}}),
       {AuthenticatorLookup::None{}}},
      {Answer::json(200, {{"Success", true},
                          {"Data", Json::array({{{"Name", "Mobile"}, {"Id", 5}},
                                                {{"Name", "Mobile"}, {"Id", "B"}}})}}),
       {AuthenticatorLookup::None{}}},
      {Answer::json(200,
                    {{"Success", true}, {"Data", Json::array({{{"Name", "Email"}, {"Id", "E"}}})}}),
       {AuthenticatorLookup::None{}}},
      {Answer::text(200, "[]"), {AuthenticatorLookup::None{}}},
      {Answer::drop(), {AuthenticatorLookup::Unreachable{}}},
  };
  for (const auto& k : cases) {
    standin->script(Endpoint::MfaOptions, k.answer);
    EXPECT_EQ(c.mobileAuthenticatorId(alice.name), k.expected);
  }
}

TEST_F(EndpointTest, PushRoundsChainTheirUsageIds) {
  // The script gives one step for each round, so the loop below needs exactly three rounds to
  // reach the approval.
  standin->scriptPush("AUTH-U-ALICE", {PushStep::Pending, PushStep::Pending, PushStep::Approve});
  auto c = client();
  std::optional<std::string> usage;
  PushResult round;
  for (int i = 0; i < 3; ++i) {
    round = c.pushRound("AUTH-U-ALICE", usage, kDeviceId);
    // Each pending round returns the usage id that the next one must send. The approval brings
    // none, so after the loop `usage` still holds the id from the second round.
    if (const auto* pending = std::get_if<PushResult::Pending>(&round.value))
      usage = pending->usageId;
  }
  const auto* approved = std::get_if<PushResult::Approved>(&round.value);
  ASSERT_NE(approved, nullptr);
  EXPECT_EQ(approved->userId, alice.userId);
  EXPECT_FALSE(approved->sessionId.empty());
  EXPECT_EQ(approved->decision, (LocalAccountDecision{"P-1", true, true}));
  auto sent = standin->requests(Endpoint::MfaRequest);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/api/v1.3/mfa/request/AUTH-U-ALICE");
  // The third request carries the id from the second round in its path, while the first request
  // has no such segment.
  EXPECT_EQ(sent[2].path, "/api/v1.3/mfa/request/AUTH-U-ALICE/" + *usage);

  standin->scriptPush("AUTH-U-ALICE", {PushStep::Decline});
  // An empty usage id is treated like a missing one, so the path ends after the authenticator id
  // instead of in a bare slash.
  EXPECT_EQ(c.pushRound("AUTH-U-ALICE", "", kDeviceId),
            PushResult{PushResult::Declined{"Your MFA is declined."}});
  EXPECT_EQ(standin->requests(Endpoint::MfaRequest).back().path,
            "/api/v1.3/mfa/request/AUTH-U-ALICE");
}

TEST_F(EndpointTest, PushAnswerVariants) {
  // Approval needs a success with an object as Data; without one the round is declined, even under
  // a 200. Code 499 means pending only when the answer is not a success and carries a UsageId: the
  // same code and id under Success true are an approval, with empty ids because none were sent.
  // Failed is for a missing answer, so even the 502 counts as declined.
  struct Case {
    Answer answer;
    PushResult expected;
  } cases[] = {
      {Answer::json(200, {{"Success", true}}), {PushResult::Declined{"The request was declined."}}},
      {Answer::json(200, {{"Success", true}, {"Code", 499}, {"Data", Json::array()}}),
       {PushResult::Declined{"The request was declined."}}},
      {Answer::json(200, {{"Success", true}, {"Code", 499.0}, {"Data", {{"UsageId", "U-9"}}}}),
       {PushResult::Approved{"", "", std::nullopt}}},
      {Answer::json(400, {{"Success", false}, {"Code", 499}, {"Data", {{"UsageId", "U-9"}}}}),
       {PushResult::Pending{"U-9"}}},
      {Answer::json(400, {{"Success", false}, {"Code", 499}, {"Message", "Waiting"}}),
       {PushResult::Declined{"Waiting"}}},
      {Answer::json(200, {{"Success", true}, {"Data", {{"SessionId", "S-1"}}}}),
       {PushResult::Approved{"", "S-1", std::nullopt}}},
      {Answer::text(502, "Bad gateway"), {PushResult::Declined{"The request was declined."}}},
      {Answer::drop(), {PushResult::Failed{"No response from the server."}}},
  };
  auto c = client();
  for (const auto& k : cases) {
    standin->script(Endpoint::MfaRequest, k.answer);
    EXPECT_EQ(c.pushRound("AUTH-U-ALICE", std::nullopt, kDeviceId), k.expected);
  }
}

// --- lock status and presence --------------------------------------------------------------

// The daemon keeps session ids in small letters; the service takes them in no other form, so a
// client that sent one as issued would be refused.
TEST_F(EndpointTest, SessionIdsCountOnlyInSmallLetters) {
  auto device = aliceDevice();
  auto c = client();
  using Lock = RorezovClient::LockStatus;
  // What a known session gets for an unlocked device while no admin header is set.
  const Lock idle{{DeviceStatus::Idle{}}, {}};
  EXPECT_EQ(c.lockStatus(device.userDeviceId, device.sessionId), idle);
  EXPECT_FALSE(c.lockStatus(device.userDeviceId, "SES-ALICE-1") == idle);
  EXPECT_FALSE(c.lockStatus(device.userDeviceId, "Ses-Alice-1") == idle);
}

TEST_F(EndpointTest, LockStatusFromTheService) {
  auto device = aliceDevice();
  // Versions are set once and travel with each answer, scripted ones too. Eight calls follow, and
  // the last is dropped, which leaves the seven hints expected at the end.
  standin->setVersions("7", "3");
  auto c = client();
  using Lock = RorezovClient::LockStatus;
  EXPECT_EQ(c.lockStatus(device.userDeviceId, device.sessionId),
            (Lock{{DeviceStatus::Idle{}}, {}}));
  // The header is read without regard to letter case.
  standin->setAdminHeader(device.userDeviceId, "TRUE");
  EXPECT_EQ(c.lockStatus(device.userDeviceId, device.sessionId),
            (Lock{{DeviceStatus::Idle{}}, true}));
  // A header with another value means false, which is different from no header, where the admin
  // flag stays empty.
  standin->setAdminHeader(device.userDeviceId, "yes");
  EXPECT_EQ(c.lockStatus(device.userDeviceId, device.sessionId),
            (Lock{{DeviceStatus::Idle{}}, false}));
  // For lockStatus, Active means that the lock is on. unlockStatus uses the same type the other
  // way round: there Idle means still waiting and Active means released, with a new session.
  standin->lockDevice(device.userDeviceId, true);
  EXPECT_EQ(c.lockStatus(device.userDeviceId, device.sessionId),
            (Lock{{DeviceStatus::Active{}}, false}));
  // A session the service does not know: refused (401), admin none.
  EXPECT_EQ(c.lockStatus(device.userDeviceId, "SES-OTHER"), (Lock{{DeviceStatus::Refused{}}, {}}));

  // A 200 that reports no lock leaves the device idle even though Success is false. Only the next
  // case, with status 400, turns into a refusal.
  standin->script(Endpoint::LockStatus, Answer::json(200, {{"Success", false}}));
  EXPECT_EQ(c.lockStatus(device.userDeviceId, device.sessionId),
            (Lock{{DeviceStatus::Idle{}}, {}}));
  standin->script(Endpoint::LockStatus, Answer::json(400, {{"Success", false}}));
  EXPECT_EQ(c.lockStatus(device.userDeviceId, device.sessionId),
            (Lock{{DeviceStatus::Refused{}}, {}}));
  standin->script(Endpoint::LockStatus, Answer::drop());
  EXPECT_EQ(c.lockStatus(device.userDeviceId, device.sessionId),
            (Lock{{DeviceStatus::Failed{"no response"}}, {}}));

  // Every answer, the refusals included, passed the versions on; the dropped one had none.
  EXPECT_EQ(hints.all(), std::vector<RecordingHints::Hint>(7, RecordingHints::Hint{"7", "3"}));
}

TEST_F(EndpointTest, PresenceCheck) {
  auto device = aliceDevice();
  auto c = client();
  EXPECT_EQ(c.presenceCheck(device.userDeviceId, device.sessionId),
            PresenceCheck{PresenceCheck::Clear{std::nullopt}});
  standin->setAdminHeader(device.userDeviceId, "true");
  EXPECT_EQ(c.presenceCheck(device.userDeviceId, device.sessionId),
            PresenceCheck{PresenceCheck::Clear{true}});
  standin->lockDevice(device.userDeviceId, true);
  EXPECT_EQ(c.presenceCheck(device.userDeviceId, device.sessionId),
            PresenceCheck{PresenceCheck::Locked{}});
  // Here a 200 with Success false is a refusal and keeps its code and message, whereas lockStatus
  // reads such an answer as idle.
  standin->script(
      Endpoint::LockStatus,
      Answer::json(200, {{"Success", false}, {"Code", 10102}, {"Message", "Disabled"}}));
  EXPECT_EQ(c.presenceCheck(device.userDeviceId, device.sessionId),
            (PresenceCheck{PresenceCheck::Refused{10102, "Disabled"}}));
  // The service's refusal of an unknown session has a message but no code, so the code stays empty
  // rather than becoming 0.
  EXPECT_EQ(c.presenceCheck(device.userDeviceId, "SES-OTHER"),
            (PresenceCheck{PresenceCheck::Refused{std::nullopt, "Session not found"}}));
  standin->script(Endpoint::LockStatus, Answer::drop());
  EXPECT_EQ(c.presenceCheck(device.userDeviceId, device.sessionId),
            PresenceCheck{PresenceCheck::Unreachable{}});
  // Six calls were made, and the dropped one brought no versions. The refusals and the locked
  // answer pass their hints on as well.
  EXPECT_EQ(hints.all().size(), 5u);
}

// --- unlock --------------------------------------------------------------------------------

TEST_F(EndpointTest, UnlockReleasedAndVerified) {
  auto device = aliceDevice();
  // The device is locked first, so that the first poll finds it waiting and the later check of
  // `locked` proves a change.
  standin->lockDevice(device.userDeviceId, true);
  auto c = client();
  // Idle tells the caller to go on polling: the unlock has not been released yet.
  EXPECT_EQ(c.unlockStatus(device.userDeviceId, device.sessionId, device.serverDeviceId,
                           device.deviceSecret),
            DeviceStatus{DeviceStatus::Idle{}});
  standin->releaseUnlock(device.userDeviceId);
  DeviceStatus status = c.unlockStatus(device.userDeviceId, device.sessionId, device.serverDeviceId,
                                       device.deviceSecret);
  // Looked up after the poll, because the release gives the device a new session and the status
  // must carry that one, not the session the poll was sent with.
  auto after = standin->device(device.userDeviceId);
  ASSERT_TRUE(after);
  EXPECT_EQ(status, DeviceStatus{DeviceStatus::Active{after->sessionId}});
  EXPECT_FALSE(after->locked);

  // Every poll sends a fresh nonce (the stand-in also refuses a repeated one).
  auto polls = standin->requests(Endpoint::UnlockStatus);
  ASSERT_EQ(polls.size(), 2u);
  // The nonce ties a signed answer to one poll; with a repeated nonce, an older release could
  // match a later request.
  EXPECT_NE(polls[0].query.find("nonce")->second, polls[1].query.find("nonce")->second);
}

TEST_F(EndpointTest, UnlockThatFailsVerification) {
  auto device = aliceDevice();
  auto c = client();
  standin->releaseUnlock(device.userDeviceId, Tamper::kSignWithOtherSecret);
  // The service did release the device, but the answer is signed with another secret, so the
  // result is a failure with the reason and no session is handed over.
  EXPECT_EQ(c.unlockStatus(device.userDeviceId, device.sessionId, device.serverDeviceId,
                           device.deviceSecret),
            DeviceStatus{DeviceStatus::Failed{"signature mismatch"}});
  EXPECT_TRUE(logs.has(platform::log::Level::Error, "unlock rejected: signature mismatch"));
  // Verified against the wrong device: the signed text names another server device id.
  standin->releaseUnlock(device.userDeviceId);
  // The new session as the daemon keeps it: in small letters.
  std::string session = standin->device(device.userDeviceId)->sessionId;
  for (char& ch : session) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The secret is right this time and only the server device id is wrong. The mismatch shows that
  // the id is part of the signed text, so a release for one device does not verify for another.
  EXPECT_EQ(c.unlockStatus(device.userDeviceId, session, "SRV-OTHER", device.deviceSecret),
            DeviceStatus{DeviceStatus::Failed{"signature mismatch"}});
}

TEST_F(EndpointTest, UnlockAnswerVariants) {
  auto device = aliceDevice();
  // An empty 204 means not released yet. A 400 is a refusal, but a 401 is one only if its message
  // mentions the session, in any letter case: "SESSION expired" refuses, "Forbidden" fails with
  // that text, and an empty body fails as "HTTP 401". A success without signature headers fails
  // too, so its session "S" is not used.
  struct Case {
    Answer answer;
    DeviceStatus expected;
  } cases[] = {
      {Answer::empty(204), {DeviceStatus::Idle{}}},
      {Answer::json(400, {{"Success", false}}), {DeviceStatus::Refused{}}},
      {Answer::json(401, {{"Message", "SESSION expired"}}), {DeviceStatus::Refused{}}},
      {Answer::json(401, {{"Message", "Forbidden"}}), {DeviceStatus::Failed{"Forbidden"}}},
      {Answer::empty(401), {DeviceStatus::Failed{"HTTP 401"}}},
      {Answer::json(200, {{"Success", false}}), {DeviceStatus::Failed{"HTTP 200"}}},
      {Answer::json(200, {{"Success", true}, {"Data", {{"SessionId", "S"}}}}),
       {DeviceStatus::Failed{"missing signature headers"}}},
      {Answer::text(200, "<html>"), {DeviceStatus::Failed{"HTTP 200"}}},
      {Answer::drop(), {DeviceStatus::Failed{"no response"}}},
  };
  auto c = client();
  for (const auto& k : cases) {
    standin->script(Endpoint::UnlockStatus, k.answer);
    EXPECT_EQ(c.unlockStatus(device.userDeviceId, device.sessionId, device.serverDeviceId,
                             device.deviceSecret),
              k.expected);
  }
}

// --- answers that are not JSON -------------------------------------------------------------

TEST_F(EndpointTest, NonJsonAnswersGiveFailureResults) {
  auto device = aliceDevice();
  std::string session = standin->issueSession(alice.name);
  // LockStatus is queued twice because lockStatus and presenceCheck both ask that endpoint, and
  // each call uses up one answer.
  for (Endpoint e : {Endpoint::SigninStart, Endpoint::RegisterDevice, Endpoint::LockStatus,
                     Endpoint::LockStatus}) {
    standin->script(e, Answer::text(200, "<html>maintenance</html>"));
  }
  auto c = client();
  EXPECT_EQ(c.startSignin(kDeviceId, kNonce), std::nullopt);
  EXPECT_EQ(c.registerDevice(alice.userId, session, kDeviceId), std::nullopt);
  // The same page is read in two ways: lockStatus finds no lock in it and stays idle, while
  // presenceCheck needs a proper success and refuses, with neither code nor message to report.
  EXPECT_EQ(c.lockStatus(device.userDeviceId, device.sessionId).status,
            DeviceStatus{DeviceStatus::Idle{}});
  EXPECT_EQ(c.presenceCheck(device.userDeviceId, device.sessionId),
            (PresenceCheck{PresenceCheck::Refused{std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace service_test
