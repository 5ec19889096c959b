// QR sign-in against the stand-in service over TLS: the code handed out, the lifetimes of the
// sessions on the manual clock, and each answer of a poll.
#include <regex>

#include "daemon/broker/broker_test_support.h"

namespace broker_test {
namespace {

using testing_support::Tamper;
using zuzudaz::AuditEvent;

// Third group opens with 4 and the fourth with 8, 9, A or B, as in a random (version 4) UUID.
// Letter case is part of the check: the session id has to be upper case and the nonce lower case,
// so the two patterns can't be merged.
const std::regex kUpperUuid(
    "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
const std::regex kLowerUuid(
    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// Polls are compared with the whole dictionary, so an extra key in the reply fails the test as
// well.
const Dict kExpired = {{"state", "expired"}};
const Dict kPending = {{"state", "pending"}};

class QRTest : public BrokerTest {
 protected:
  // Hands back a copy made under the broker's lock, so a test can look at it after the lock is
  // released. An empty result means the session has left the table. Don't call it from inside
  // another withTables(), as the lock is not recursive.
  std::optional<Broker::QRSession> session(const std::string& id) {
    return broker->withTables([&](Broker::Tables& t) -> std::optional<Broker::QRSession> {
      auto it = t.qr.find(id);
      if (it == t.qr.end()) return std::nullopt;
      return it->second;
    });
  }
  size_t polls() const { return standin->requests(Endpoint::SigninPoll).size(); }
  size_t starts() const { return standin->requests(Endpoint::SigninStart).size(); }

 public:
  // The set-up steps are public because the case table below takes their addresses from outside
  // the class.
  void removeConfig() { keychain->remove(Store::keychainService, Store::configAccount); }
  void dropAppKey() {
    saveConfig([](zuzudaz::AppConfig& c) { c.AppKey.clear(); });
  }
  // Needs all three parts: the setting alone refuses nothing as long as no offline secret is
  // stored.
  void offlineOnlyWithSecret() {
    saveConfig([](zuzudaz::AppConfig& c) { c.OfflineOnly = "true"; });
    link("carol", 502, "carol@example.com", "pw");
    store->writeSecret("otp:carol", "JBFHX9CSUMMI2IFV");
  }
  // The start request does go out here and is answered with 503, which is why this case expects
  // one start and the others none.
  void noSignIn() {
    standin->script(Endpoint::SigninStart, Answer::json(503, {{"Success", false}}));
  }
};

TEST_F(QRTest, StartHandsOutTheCodeOfANewSignIn) {
  Dict reply = broker->qrStart(Mode::login);
  // Checked before the lookups below, because indexing a map adds an empty text for a missing key.
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply["ok"], "true");
  EXPECT_TRUE(std::regex_match(reply["id"], kUpperUuid)) << reply["id"];
  auto tokens = standin->issuedTokens();
  // Stops the test here if no token was issued, since tokens[0] is read next.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(reply["payload"], "rorezov://passwordless/" + tokens[0] +
                                  "?t=tenant-1&url=" + standin->accountURL() + "/api");
  auto s = session(reply["id"]);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token, tokens[0]);
  EXPECT_TRUE(std::regex_match(s->nonce, kLowerUuid)) << s->nonce;
  EXPECT_EQ(s->mode, Mode::login);
  EXPECT_EQ(s->target, std::nullopt);
  // The service received the device id of this Mac and the nonce.
  auto start = standin->requests(Endpoint::SigninStart).at(0);
  // The nonce sent has to be the one kept in the session, since the signed approval is later
  // checked against it.
  EXPECT_NE(start.target.find(s->nonce), std::string::npos);
}

TEST_F(QRTest, PromptCodeIsForTheConsoleUser) {
  setConsole("alice", 501);
  EXPECT_EQ(session(broker->qrStart(Mode::privilege)["id"])->target, "alice");
  // A login code has no target even though alice is still at the console; only privilege mode
  // binds one.
  EXPECT_EQ(session(broker->qrStart(Mode::login)["id"])->target, std::nullopt);
  // Nobody at the console: the code is still made, in privilege mode but without a target.
  console.set(std::nullopt);
  auto atLoginWindow = broker->qrStart(Mode::privilege)["id"];
  EXPECT_EQ(session(atLoginWindow)->target, std::nullopt);
  EXPECT_EQ(session(atLoginWindow)->mode, Mode::privilege);

  // Without a target the approval finds no account: a link grant the person names.
  standin->approveSignin(standin->issuedTokens().back(), alice.name);
  Dict reply = broker->qrPoll(atLoginWindow);
  EXPECT_EQ(reply["kind"], "link");
  EXPECT_EQ(reply["fixed"], "false");
}

// One refused start. The step in `setup` runs on the case's own fixture, and `starts` is the
// number of start requests the service may have seen: 0 when the broker refuses before asking.
struct StartRefusal {
  const char* name;
  void (QRTest::*setup)();
  Dict reply;
  size_t starts;
};

class QRStartRefusalTest : public QRTest, public ::testing::WithParamInterface<StartRefusal> {};

TEST_P(QRStartRefusalTest, IsAnsweredWithoutASession) {
  (this->*GetParam().setup)();
  EXPECT_EQ(broker->qrStart(Mode::login), GetParam().reply);
  EXPECT_EQ(starts(), GetParam().starts);
  // Refusals carry no id to look up, so the size of the whole table is checked.
  EXPECT_EQ(broker->withTables([](Broker::Tables& t) { return t.qr.size(); }), 0u);
}

const Dict kNotConfigured = {{"ok", "false"},
                             {"message", "This Mac is not configured for Ziruvod Identity."}};

// The last argument turns each name into part of the test's name, where GoogleTest takes no
// spaces; hence the joined words, unlike the case names in the loops further down.
INSTANTIATE_TEST_SUITE_P(
    Cases, QRStartRefusalTest,
    ::testing::Values(StartRefusal{"NoConfiguration", &QRTest::removeConfig, kNotConfigured, 0},
                      StartRefusal{"NoApplicationKey", &QRTest::dropAppKey, kNotConfigured, 0},
                      StartRefusal{"OfflineOnlyWithAnOfflineSecret",
                                   &QRTest::offlineOnlyWithSecret,
                                   {{"ok", "false"}, {"message", "Use your offline code."}},
                                   0},
                      StartRefusal{"ServiceGivesNoSignIn",
                                   &QRTest::noSignIn,
                                   {{"ok", "false"}, {"offline", "true"}},
                                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart of the OfflineOnlyWithAnOfflineSecret case: same setting and same linked account,
// and only the missing secret turns the refusal into a code.
TEST_F(QRTest, OfflineOnlyWithoutAnySecretStillOffersTheCode) {
  saveConfig([](zuzudaz::AppConfig& c) { c.OfflineOnly = "true"; });
  link("carol", 502, "carol@example.com", "pw");
  EXPECT_EQ(broker->qrStart(Mode::login)["ok"], "true");
}

TEST_F(QRTest, ACodeIsPolledUpToOneHundredFortySeconds) {
  std::string id = broker->qrStart(Mode::login)["id"];
  EXPECT_EQ(broker->qrPoll(id), kPending);
  // The limit is inclusive: at exactly 140 s the poll still reaches the service, making two polls.
  clock.advance(std::chrono::seconds(140));
  EXPECT_EQ(broker->qrPoll(id), kPending);
  EXPECT_EQ(polls(), 2u);
  // At 140.001 s the broker answers by itself, so the count stays at two, and it drops the
  // session.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(broker->qrPoll(id), kExpired);
  EXPECT_EQ(polls(), 2u);
  // This removal is what keeps the code dead: set back by 10 s, the clock reads 130.001 s, which
  // is within the lifetime again.
  EXPECT_FALSE(session(id));
  // Time set back does not bring it back.
  clock.advance(-std::chrono::seconds(10));
  EXPECT_EQ(broker->qrPoll(id), kExpired);
}

TEST_F(QRTest, UnknownIdsAndAMissingConfigurationAnswerExpired) {
  EXPECT_EQ(broker->qrPoll("never-handed-out"), kExpired);
  EXPECT_EQ(broker->qrPoll(""), kExpired);
  std::string id = broker->qrStart(Mode::login)["id"];
  // A restarted daemon has forgotten every code.
  broker = makeBroker();
  EXPECT_EQ(broker->qrPoll(id), kExpired);

  // The earlier id went with the old broker, so a new code is needed. It has to be made before the
  // configuration is removed, since a start without one is refused.
  id = broker->qrStart(Mode::login)["id"];
  keychain->remove(Store::keychainService, Store::configAccount);
  EXPECT_EQ(broker->qrPoll(id), kExpired);
  EXPECT_TRUE(session(id));  // left in place
  // None of these answers cost a request to the service.
  EXPECT_EQ(polls(), 0u);
}

// Old sessions are swept when a code is made, not by a timer. The first is made at 0 s, the second
// at 599.999 s and the third at 600 s; by then the first is exactly 600 s old and goes, while the
// second is 1 ms old and stays.
TEST_F(QRTest, CodesAreForgottenAtSixHundredSecondsWhenTheNextOneIsMade) {
  std::string first = broker->qrStart(Mode::login)["id"];
  clock.advance(std::chrono::milliseconds(599'999));
  std::string second = broker->qrStart(Mode::login)["id"];
  // Long past its 140 s of polling, yet still in the table, because no poll has asked for it
  // since.
  EXPECT_TRUE(session(first));
  clock.advance(std::chrono::milliseconds(1));
  std::string third = broker->qrStart(Mode::login)["id"];
  EXPECT_FALSE(session(first));
  EXPECT_TRUE(session(second));
  EXPECT_TRUE(session(third));
}

TEST_F(QRTest, EachAnswerOfAPoll) {
  // `answer` prepares the service's next word on the token it is given. An empty `event` means
  // that the case must leave no audit record at all.
  struct Case {
    const char* name;
    std::function<void(const std::string& token)> answer;
    Dict reply;
    std::optional<AuditEvent> event;
  } cases[] = {
      {"refused with a reason",
       [this](const std::string& token) {
         // Of the two numbers the second reaches the audit event: 10289 here and 10302 in the next
         // case, while the first is the same in both.
         standin->rejectSignin(token, 10302, 10289, "access ended");
       },
       {{"state", "error"},
        {"message", "Your access to this Mac has expired. Ask your administrator."}},
       AuditEvent{Type::UserLoginError, "", "", "QR", "online", "privilege", "signin_rejected",
                  std::nullopt, Dict{{"stage", "signin_poll"}, {"code", "10289"}}}},
      {"refused with reason code 10302",
       [this](const std::string& token) { standin->rejectSignin(token, 10302, 10302, "no"); },
       {{"state", "error"}, {"message", "This sign-in was not allowed. Scan the new QR code."}},
       AuditEvent{Type::UserLoginError, "", "", "QR", "online", "privilege", "signin_rejected",
                  std::nullopt, Dict{{"stage", "signin_poll"}, {"code", "10302"}}}},
      {"code already used",
       [this](const std::string&) {
         standin->script(Endpoint::SigninPoll, Answer::json(409, {{"Success", false}}));
       },
       {{"state", "error"}, {"message", "This QR code was already used."}},
       std::nullopt},
      {"approval that does not verify",
       [this](const std::string& token) {
         // The approval carries another nonce than the one the session keeps, so it is refused as
         // unverified even though the person approved.
         standin->approveSignin(token, alice.name, Tamper::kWrongNonce);
       },
       {{"state", "error"}, {"message", "The sign-in approval could not be verified."}},
       AuditEvent{Type::UserLoginErrorWithMFA, "", "", "QR", "online", "privilege",
                  "signature_invalid", std::nullopt, Dict{{"stage", "signin_poll"}}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one broker and one audit log, so records of an earlier case would spoil the
    // exact comparison below.
    audit.clear();
    std::string id = broker->qrStart(Mode::privilege)["id"];
    EXPECT_EQ(broker->qrPoll(id), kPending);
    EXPECT_TRUE(session(id));
    // Each round starts a sign-in of its own; the last token issued is this round's.
    k.answer(standin->issuedTokens().back());
    EXPECT_EQ(broker->qrPoll(id), k.reply);
    // A pending answer keeps the session, a final one of whatever kind removes it, so the next
    // poll finds nothing and says expired.
    EXPECT_FALSE(session(id));
    EXPECT_EQ(broker->qrPoll(id), kExpired);
    if (k.event) {
      // Comparing the full list also shows that the start and the pending poll recorded nothing.
      EXPECT_EQ(audit.all(), std::vector<AuditEvent>{*k.event});
    } else {
      EXPECT_TRUE(audit.all().empty());
    }
  }
  standin->clearViolations();  // the tampered approval is one on purpose
}

TEST_F(QRTest, AnApprovalIsCompletedWithTheSessionsModeAndTarget) {
  addLocalUser("alice", 501, "mac-pw");
  // Alice's Mac account is linked to carol's service account on purpose, so an approval by
  // alice.name meets a record of someone else.
  link("alice", 501, "carol@example.com", "mac-pw");
  setConsole("alice", 501);
  EXPECT_EQ(
      qrSignIn(Mode::privilege, alice.name),
      (Dict{{"state", "error"}, {"message", "This approval belongs to a different account."}}));
  EXPECT_EQ(audit.all().back().provider, "QR");
  EXPECT_EQ(audit.all().back().context, "privilege");
  // The approval itself is genuine: it is verified and logged, with the name masked, and only then
  // refused for the account it belongs to.
  EXPECT_TRUE(logs.has(platform::log::Level::Info, "QR approval verified for <private>", "daemon"));
}

class EmptyTenantQRTest : public QRTest {
 protected:
  void adjust(testing_support::RorezovStandin::Options& options) override { options.tenantId = ""; }
};

// The t parameter stays in the address with nothing after its equals sign, instead of being
// dropped.
TEST_F(EmptyTenantQRTest, PayloadStillCarriesTheTenantPart) {
  Dict reply = broker->qrStart(Mode::login);
  EXPECT_EQ(reply["payload"], "rorezov://passwordless/" + standin->issuedTokens().at(0) +
                                  "?t=&url=" + standin->accountURL() + "/api");
}

}  // namespace
}  // namespace broker_test
