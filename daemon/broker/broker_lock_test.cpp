// Remote lock and unlock against the stand-in service over TLS, the real local directory and
// keychain under a temporary root, and a manual clock.
#include <latch>
#include <ostream>
#include <thread>

#include "daemon/broker/broker_test_support.h"
#include "testing/signed_answer/signed_answer.h"

namespace broker_test {
namespace {

using namespace std::chrono_literals;
using testing_support::Tamper;
using zuzudaz::AuditEvent;
using zuzudaz::DaemonState;

constexpr uint32_t kAliceUid = 501;
constexpr char kMacPassword[] = "mac password of alice";

// Randomness that a test can look ahead in: a copy gives the values the original gives next.
class SequenceRandom final : public platform::Random {
 public:
  void fill(void* out, size_t n) override {
    auto* bytes = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(next_++ * 37 + 11);
  }

 private:
  uint32_t next_ = 0;
};

// A message id that no earlier test of this process used: accepted ids stay refused as replays.
std::string freshMessageId() {
  static int count = 0;
  return "UNL-TEST-" + platform::SystemRandom().uuid(true) + "-" + std::to_string(++count);
}

class LockTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    addLocalUser("Alice", kAliceUid, kMacPassword);
  }

  // The device that link() records for `localUser`, as the service knows it.
  testing_support::RorezovStandin::Device serviceDevice(const std::string& localUser,
                                                        const std::string& userId) {
    testing_support::RorezovStandin::Device d;
    d.userDeviceId = "udid-" + localUser;
    d.serverDeviceId = "srv-" + localUser;
    d.deviceSecret = "device secret of " + localUser + " 0123456789";
    d.sessionId = "ses-" + localUser;
    d.userId = userId;
    standin->putDevice(d);
    return d;
  }

  size_t requests(Endpoint endpoint) const { return standin->requests(endpoint).size(); }

  std::optional<std::string> lockedUser() const { return store->snapshot().lockedLocalUser; }

  // The state as the next start of the daemon would read it.
  DaemonState stateOnDisk() {
    Store reread(*keychain, clock, random, root.root());
    reread.load();
    return reread.snapshot();
  }

  void setLocked(std::optional<std::string> name) {
    store->mutate([&](DaemonState& s) { s.lockedLocalUser = std::move(name); });
  }

  size_t linesWith(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.message.find(fragment) != std::string::npos;
    return n;
  }
};

// --- checkLock ---------------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  uint32_t uid = kAliceUid;
  bool linked = true;
  bool created = false;      // the record's createdByClient
  bool startAdmin = false;   // the account's membership in admin before the check
  const char* emptied = "";  // "userDeviceId" or "sessionId": left empty in the record
  bool serviceLocked = false;
  std::optional<std::string> adminHeader = std::nullopt;
  bool noAnswer = false;
  // What follows.
  bool result = false;
  bool asked = true;  // a lock-status request was made
  bool adminAfter = false;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckLockTest : public LockTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckLockTest, AnswersAndRecordsAsTheServiceSays) {
  const CheckCase& c = GetParam();
  if (c.linked) {
    link("Alice", kAliceUid, alice.name, kMacPassword, c.created);
    serviceDevice("Alice", alice.userId);
    store->mutate([&](DaemonState& s) {
      zuzudaz::UserRecord* r = s.user("alice");
      if (std::string_view(c.emptied) == "userDeviceId") r->userDeviceId.clear();
      if (std::string_view(c.emptied) == "sessionId") r->sessionId.clear();
    });
  }
  if (c.startAdmin) {
    ASSERT_TRUE(zuzudaz::LocalAccounts::setAdmin("Alice", true));
  }
  standin->lockDevice("udid-Alice", c.serviceLocked);
  standin->setAdminHeader("udid-Alice", c.adminHeader);
  if (c.noAnswer) standin->script(Endpoint::LockStatus, Answer::drop());

  EXPECT_EQ(broker->checkLock(c.uid), c.result);

  EXPECT_EQ(requests(Endpoint::LockStatus) > 0, c.asked);
  EXPECT_EQ(isAdmin("Alice"), c.adminAfter);
  const bool adminChanged = c.adminAfter != c.startAdmin;
  std::vector<std::string> expectedReasons;
  if (adminChanged) {
    expectedReasons.push_back(c.adminAfter ? "local_admin_granted" : "local_admin_removed");
  }
  EXPECT_EQ(audit.reasons(), expectedReasons);
  for (const auto& e : audit.all()) EXPECT_EQ(e.provider, "DevicePolicy");

  // A recorded lock keeps the record's own spelling of the name and survives a restart.
  const std::optional<std::string> lock =
      c.result ? std::optional<std::string>("Alice") : std::nullopt;
  EXPECT_EQ(lockedUser(), lock);
  EXPECT_EQ(stateOnDisk().lockedLocalUser, lock);
  EXPECT_EQ(logs.has(platform::log::Level::Info, "remote lock delivered"), c.result);
  if (c.result) {
    EXPECT_EQ(broker->status(Mode::login)["locked"], "true");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckLockTest,
    ::testing::Values(CheckCase{.name = "NoPasswdEntry", .uid = 777, .asked = false},
                      CheckCase{.name = "NoRecord", .linked = false, .asked = false},
                      CheckCase{.name = "NoDeviceId", .emptied = "userDeviceId", .asked = false},
                      CheckCase{.name = "NoSession", .emptied = "sessionId", .asked = false},
                      CheckCase{.name = "Active", .serviceLocked = true, .result = true},
                      CheckCase{.name = "IdleAdminOnCreated",
                                .created = true,
                                .adminHeader = "true",
                                .adminAfter = true},
                      CheckCase{.name = "IdleAdminOnHandMade", .adminHeader = "true"},
                      CheckCase{.name = "IdleNoAdminOnHandMadeAdmin",
                                .startAdmin = true,
                                .adminHeader = "false",
                                .adminAfter = true},
                      CheckCase{.name = "ActiveNoAdminOnCreatedAdmin",
                                .created = true,
                                .startAdmin = true,
                                .serviceLocked = true,
                                .adminHeader = "false",
                                .result = true},
                      CheckCase{.name = "Failed", .created = true, .noAnswer = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LockTest, AFlagOnEveryTickGoesToApplyAdminEveryTime) {
  link("Alice", kAliceUid, alice.name, kMacPassword, /*created=*/true);
  serviceDevice("Alice", alice.userId);
  standin->setAdminHeader("udid-Alice", "true");
  EXPECT_FALSE(broker->checkLock(kAliceUid));
  ASSERT_TRUE(isAdmin("Alice"));
  // Taken away by hand between two ticks: the next tick that brings the flag grants it again.
  ASSERT_TRUE(zuzudaz::LocalAccounts::setAdmin("Alice", false));
  EXPECT_FALSE(broker->checkLock(kAliceUid));
  EXPECT_TRUE(isAdmin("Alice"));
  EXPECT_EQ(audit.reasons(),
            (std::vector<std::string>{"local_admin_granted", "local_admin_granted"}));
}

TEST_F(LockTest, ARefusedSessionIsLeftAloneFor300SecondsAndLoggedOncePerSession) {
  link("Alice", kAliceUid, alice.name, kMacPassword);
  auto device = serviceDevice("Alice", alice.userId);
  device.sessionId = "SES-AT-THE-SERVICE";  // the service no longer knows the record's session
  standin->putDevice(device);
  const std::string refusal =
      "lock-status refused the session of <private>: a remote lock cannot reach this Mac until "
      "the next sign-in";

  EXPECT_FALSE(broker->checkLock(kAliceUid));
  EXPECT_EQ(requests(Endpoint::LockStatus), 1u);
  EXPECT_EQ(linesWith(refusal), 1u);
  EXPECT_TRUE(logs.has(platform::log::Level::Error, refusal));  // the user name is private

  clock.advance(299s);
  EXPECT_FALSE(broker->checkLock(kAliceUid));
  EXPECT_EQ(requests(Endpoint::LockStatus), 1u);

  clock.advance(1s);
  EXPECT_FALSE(broker->checkLock(kAliceUid));
  EXPECT_EQ(requests(Endpoint::LockStatus), 2u);
  EXPECT_EQ(linesWith(refusal), 1u);  // the same session again: nothing new

  // A new session (a sign-in meanwhile) is asked at once; refused too, it is logged once more.
  store->mutate([](DaemonState& s) { s.user("alice")->sessionId = "ses-new"; });
  EXPECT_FALSE(broker->checkLock(kAliceUid));
  EXPECT_EQ(requests(Endpoint::LockStatus), 3u);
  EXPECT_EQ(linesWith(refusal), 2u);

  // The first answer that is not a refusal ends the wait: the tick after it asks at once.
  device.sessionId = "ses-new";
  standin->putDevice(device);
  clock.advance(300s);
  EXPECT_FALSE(broker->checkLock(kAliceUid));
  EXPECT_EQ(requests(Endpoint::LockStatus), 4u);
  EXPECT_FALSE(broker->checkLock(kAliceUid));
  EXPECT_EQ(requests(Endpoint::LockStatus), 5u);
  EXPECT_EQ(linesWith(refusal), 2u);
}

// --- unlockPoll --------------------------------------------------------------------------------

class UnlockTest : public LockTest {
 protected:
  void SetUp() override {
    LockTest::SetUp();
    link("Alice", kAliceUid, alice.name, kMacPassword);
    device = serviceDevice("Alice", alice.userId);
    ASSERT_TRUE(store->writeSecret(Store::deviceSecretAccount("Alice"), device.deviceSecret));
    setLocked("Alice");
    standin->lockDevice(device.userDeviceId, true);
    context.random = sequence;
  }

  // An unlock answer that passes verification for the next unlock request; `data` is its "Data".
  Answer signedUnlock(const service_test::Json& data, const std::string& messageId) {
    SequenceRandom ahead = sequence;
    testing_support::SignedAnswer signedAnswer{
        device.deviceSecret,
        messageId,
        ahead.uuid(false),
        testing_support::expiryText(clock.now() + 300s),
        testing_support::SignedAnswer::Device{device.userDeviceId, device.serverDeviceId},
        ""};
    Answer answer = Answer::json(200, {{"Success", true}, {"Data", data}});
    for (const auto& [name, value] : testing_support::signAnswer(signedAnswer).asMap()) {
      answer.header(name, value);
    }
    return answer;
  }

  std::string sessionOf(const std::string& name) const { return userRecord(name)->sessionId; }

  testing_support::RorezovStandin::Device device;
  SequenceRandom sequence;
};

const Dict kNone{{"state", "none"}};
const Dict kPending{{"state", "pending"}};

struct PendingCase {
  const char* name;
  const char* arrange;  // what differs from a locked, linked account with its device secret
  Dict first;
  Dict second;  // the poll after it
  bool asked;   // an unlock-status request was made
  std::optional<Tamper> tamper;
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class UnlockPendingTest : public UnlockTest, public ::testing::WithParamInterface<PendingCase> {
 protected:
  void arrange(std::string_view what) {
    if (what == "no lock") setLocked(std::nullopt);
    if (what == "lock of an unlinked account") setLocked("carol");
    if (what == "no configuration") {
      keychain->remove(Store::keychainService, Store::configAccount);
    }
    if (what == "no device secret") {
      keychain->remove(Store::keychainService, Store::deviceSecretAccount("alice"));
    }
    if (what == "device secret not UTF-8") {
      ASSERT_TRUE(store->writeSecret(Store::deviceSecretAccount("alice"), "\xC3\x28\xFF"));
    }
    if (what == "no device id") {
      store->mutate([](DaemonState& s) { s.user("alice")->userDeviceId.clear(); });
    }
  }
};

TEST_P(UnlockPendingTest, KeepsThePasswordAndTheLock) {
  const PendingCase& c = GetParam();
  arrange(c.arrange);
  const auto lockBefore = lockedUser();
  if (c.tamper) standin->releaseUnlock(device.userDeviceId, *c.tamper);

  EXPECT_EQ(broker->unlockPoll(), c.first);
  EXPECT_EQ(broker->unlockPoll(), c.second);

  EXPECT_EQ(requests(Endpoint::UnlockStatus) > 0, c.asked);
  EXPECT_EQ(lockedUser(), lockBefore);
  EXPECT_EQ(sessionOf("alice"), "ses-alice");
  EXPECT_TRUE(audit.all().empty());
  EXPECT_FALSE(logs.contains("verified remote unlock"));
  EXPECT_FALSE(logs.contains(kMacPassword));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnlockPendingTest,
    ::testing::Values(
        PendingCase{"NoLock", "no lock", kNone, kNone, false, std::nullopt},
        PendingCase{"LockOfAnUnlinkedAccount", "lock of an unlinked account", kNone, kNone, false,
                    std::nullopt},
        PendingCase{"NoConfiguration", "no configuration", kNone, kNone, false, std::nullopt},
        PendingCase{"NoDeviceSecret", "no device secret", kPending, kPending, false, std::nullopt},
        PendingCase{"DeviceSecretNotUtf8", "device secret not UTF-8", kPending, kPending, false,
                    std::nullopt},
        PendingCase{"NoDeviceId", "no device id", kPending, kPending, false, std::nullopt},
        PendingCase{"LockNotLifted", "", kPending, kPending, true, std::nullopt},
        PendingCase{"AnswerToAnotherNonce", "", kPending, kPending, true, Tamper::kWrongNonce},
        PendingCase{"SignedWithAnotherSecret", "", kPending, kPending, true,
                    Tamper::kSignWithOtherSecret},
        PendingCase{"EncryptedWithAnotherKey", "", kPending, kPending, true,
                    Tamper::kEncryptWithOtherKey},
        PendingCase{"Unsigned", "", kPending, kPending, true, Tamper::kOmitSignature}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnlockTest, AVerifiedUnlockReleasesThePasswordAndEndsTheLock) {
  standin->releaseUnlock(device.userDeviceId);

  EXPECT_EQ(broker->unlockPoll(),
            (Dict{{"state", "approved"}, {"user", "Alice"}, {"password", kMacPassword}}));

  // The service's new session, in lower case, replaces the old one.
  const std::string newSession = standin->device(device.userDeviceId)->sessionId;
  ASSERT_NE(newSession, device.sessionId);
  EXPECT_EQ(sessionOf("alice"), zuzudaz::lowerName(newSession));
  EXPECT_FALSE(lockedUser());
  EXPECT_FALSE(stateOnDisk().lockedLocalUser);
  AuditEvent expected;
  expected.type = Type::UserLoginSuccess;
  expected.user = alice.name;
  expected.userId = "U-Alice";
  expected.provider = "RemoteUnlock";
  expected.mode = "online";
  expected.context = "login";
  expected.reason = "remote_unlock_verified";
  expected.extra = {{"localUser", "Alice"}};
  EXPECT_EQ(audit.all(), std::vector<AuditEvent>{expected});
  EXPECT_TRUE(logs.has(platform::log::Level::Info, "verified remote unlock"));
  EXPECT_FALSE(logs.contains(kMacPassword));
  EXPECT_FALSE(logs.contains(device.deviceSecret));

  EXPECT_EQ(broker->unlockPoll(), kNone);
  EXPECT_EQ(requests(Endpoint::UnlockStatus), 1u);
}

TEST_F(UnlockTest, AVerifiedUnlockWithoutASessionKeepsTheOldOne) {
  const service_test::Json withoutSession[] = {service_test::Json::object(), {{"SessionId", ""}}};
  for (const auto& data : withoutSession) {
    setLocked("Alice");
    standin->script(Endpoint::UnlockStatus, signedUnlock(data, freshMessageId()));
    EXPECT_EQ(broker->unlockPoll()["state"], "approved") << data;
    EXPECT_EQ(sessionOf("alice"), "ses-alice") << data;
    EXPECT_FALSE(lockedUser()) << data;
  }
}

TEST_F(UnlockTest, AReplayedUnlockAnswerIsNotAccepted) {
  const SequenceRandom beforeFirst = sequence;
  const Answer genuine = signedUnlock({{"SessionId", "SES-REPLAYED"}}, freshMessageId());
  standin->script(Endpoint::UnlockStatus, genuine);
  ASSERT_EQ(broker->unlockPoll()["state"], "approved");
  ASSERT_EQ(sessionOf("alice"), "ses-replayed");

  // Locked again; the same answer, headers and all, comes back for the next request: first to a
  // request with a nonce of its own, then to one that (by a fault of randomness) repeats the
  // nonce the answer was signed for.
  for (bool sameNonce : {false, true}) {
    setLocked("Alice");
    if (sameNonce) sequence = beforeFirst;
    standin->script(Endpoint::UnlockStatus, genuine);
    EXPECT_EQ(broker->unlockPoll(), kPending) << sameNonce;
    EXPECT_EQ(lockedUser(), "Alice") << sameNonce;
  }
  EXPECT_TRUE(logs.has(platform::log::Level::Error, "unlock rejected: replayed message"));
  EXPECT_EQ(audit.reasons(), std::vector<std::string>{"remote_unlock_verified"});
  // The stand-in saw the repeated nonce, which this test caused on purpose.
  EXPECT_EQ(standin->violations().size(), 1u);
  standin->clearViolations();
}

TEST_F(UnlockTest, AVerifiedUnlockWithAPasswordChangedOnTheMacEndsTheLockWithoutSignIn) {
  ASSERT_TRUE(store->writeSecret(Store::passwordAccount("Alice"), "password before the change"));
  standin->releaseUnlock(device.userDeviceId);

  EXPECT_EQ(broker->unlockPoll(), kPending);
  EXPECT_FALSE(lockedUser());
  EXPECT_EQ(broker->unlockPoll(), kNone);
  EXPECT_TRUE(audit.all().empty());
  EXPECT_FALSE(logs.contains("verified remote unlock"));
  EXPECT_FALSE(logs.contains("password before the change"));
}

// The lock monitor records a lock of another account while the unlock poll waits for the
// service: the unlock ends only its own account's lock.
TEST_F(UnlockTest, ALockOfAnotherAccountRecordedMeanwhileSurvives) {
  addLocalUser("Bob", 502, "bob's password");
  link("Bob", 502, "bob@example.com", "bob's password");
  serviceDevice("Bob", "U-Bob");
  standin->lockDevice("udid-Bob", true);
  standin->releaseUnlock(device.userDeviceId);

  // The poll's first step outside the store's lock, after it read the lock, waits for the test.
  std::latch polling(1);
  std::latch lockRecorded(1);
  std::atomic<bool> holdNext{true};
  Broker racing(
      *store, clock, random,
      [&](const zuzudaz::AppConfig& c) {
        if (holdNext.exchange(false)) {
          polling.count_down();
          lockRecorded.wait();
        }
        return zuzudaz::RorezovClient::make(c, context);
      },
      audit, assets, noHelpers);

  Dict reply;
  std::thread poll([&] {
    reply = racing.unlockPoll();
    if (holdNext.exchange(false)) polling.count_down();  // it never got that far
  });
  polling.wait();
  EXPECT_TRUE(racing.checkLock(502));
  EXPECT_EQ(lockedUser(), "Bob");
  lockRecorded.count_down();
  poll.join();

  EXPECT_EQ(reply["state"], "approved");
  EXPECT_EQ(reply["user"], "Alice");
  EXPECT_EQ(lockedUser(), "Bob");
  EXPECT_EQ(stateOnDisk().lockedLocalUser, "Bob");
}

}  // namespace
}  // namespace broker_test
