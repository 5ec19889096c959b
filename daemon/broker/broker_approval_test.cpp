// The end of an online approval: the outcome for each kind of account, the user record and
// secrets it writes, and the device policy's administrator flag. Driven by finishApproval with a
// real client against the stand-in service, as the QR and push paths call it.
#include <filesystem>

#include "daemon/broker/broker_test_support.h"
#include "platform/base/files.h"

namespace broker_test {
namespace {

using ::testing::ElementsAre;
using zuzudaz::AuditEvent;
using zuzudaz::DeviceRegistration;
using zuzudaz::LocalAccount;
using zuzudaz::LocalAccountDecision;
using zuzudaz::SigninProfile;

class ApprovalTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    client.emplace(*zuzudaz::RorezovClient::make(config, context));
    session = standin->issueSession(alice.name);
  }

  // target is the Mac account the approval is for, none when it is not known. An empty who stands
  // for alice, and a missing profile or decision for a service that sent none.
  Dict finish(Mode mode, std::optional<std::string> target,
              std::optional<SigninProfile> profile = std::nullopt,
              std::optional<LocalAccountDecision> decision = std::nullopt,
              const std::string& who = "") {
    return broker->finishApproval(*client, who.empty() ? alice.name : who, alice.userId, session,
                                  mode, target, "Push", profile, decision);
  }
  size_t grants() {
    return broker->withTables([](Broker::Tables& t) { return t.grants.size(); });
  }

  std::optional<zuzudaz::RorezovClient> client;
  std::string session;
  const SigninProfile profile{"Alice Liddell", "2024-05-01T10:00:00Z"};
  // Policy P-1 with both flags on: creating Mac accounts is allowed, and the user is to be an
  // administrator.
  const LocalAccountDecision allowAdmin{"P-1", true, true};
};

Dict enrollReply(const Dict& reply) {
  Dict out = reply;
  out.erase("grant");
  return out;
}

// Every row of the outcome summary, each from its own start.
TEST_F(ApprovalTest, OutcomeForEachKindOfAccount) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    Mode mode;
    std::optional<std::string> target;
    bool withProfile;
    bool withDecision;
    Dict expected;  // without the grant id
  };
  // Builds the setup of a row with alice linked. Her Mac password is mac-pw, so a stored mac-pw
  // still opens the account, and stale stands for a password changed since; created tells whether
  // the client made the account. Both are captured by value, since the setup runs after this call
  // has returned.
  auto linkedAlice = [this](bool created, const char* stored) {
    return [this, created, stored] {
      addLocalUser("alice", 501, "mac-pw");
      link("alice", 501, alice.name, stored, created);
    };
  };
  const Dict approved = {{"state", "approved"}, {"user", "alice"}, {"password", "mac-pw"}};
  Case cases[] = {
      {"linked, password usable", linkedAlice(false, "mac-pw"), Mode::login, std::nullopt, true,
       true, approved},
      {"push approval of a created account: no dates to compare", linkedAlice(true, "mac-pw"),
       Mode::login, "alice", false, false, approved},
      {"created, password changed on the Mac, login",
       linkedAlice(true, "stale"),
       Mode::login,
       std::nullopt,
       true,
       true,
       {{"state", "enroll"}, {"kind", "sync"}, {"user", "alice"}, {"fixed", "true"}}},
      {"created, password changed on the Mac, prompt",
       linkedAlice(true, "stale"),
       Mode::privilege,
       "alice",
       true,
       true,
       {{"state", "enroll"}, {"kind", "link"}, {"user", "alice"}, {"fixed", "true"}}},
      {"linked by its own password, password changed",
       linkedAlice(false, "stale"),
       Mode::login,
       std::nullopt,
       true,
       true,
       {{"state", "enroll"}, {"kind", "link"}, {"user", "alice"}, {"fixed", "true"}}},
      {"prompt for a console user not linked yet",
       [this] { addLocalUser("alice", 501, "mac-pw"); },
       Mode::privilege,
       "alice",
       true,
       true,
       {{"state", "enroll"}, {"kind", "link"}, {"user", "alice"}, {"fixed", "true"}}},
      {"prompt with nobody at the console",
       [this] { addLocalUser("alice", 501, "mac-pw"); },
       Mode::privilege,
       std::nullopt,
       true,
       true,
       {{"state", "enroll"}, {"kind", "link"}, {"user", "alice"}, {"fixed", "false"}}},
      {"login, policy allows creation, name free",
       [] {},
       Mode::login,
       std::nullopt,
       true,
       true,
       {{"state", "enroll"}, {"kind", "create"}, {"user", "alice"}, {"fixed", "true"}}},
      {"login, policy allows creation, name taken",
       [this] { addLocalUser("Alice", 503, "x"); },
       Mode::login,
       std::nullopt,
       true,
       true,
       {{"state", "enroll"}, {"kind", "link"}, {"user", "Alice"}, {"fixed", "false"}}},
      {"login, no policy, nothing to propose",
       [] {},
       Mode::login,
       std::nullopt,
       true,
       false,
       {{"state", "enroll"}, {"kind", "link"}, {"user", "alice@example.com"}, {"fixed", "false"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each row starts without accounts and records. The keychain is not cleared here, so a
    // password stored by an earlier row can still be there, and without a record it must not
    // count.
    std::filesystem::remove_all(root.path("/var/db/ziruvod-directory"));
    store->mutate([](zuzudaz::DaemonState& s) { s.users.clear(); });
    k.setup();
    Dict reply = finish(k.mode, k.target, k.withProfile ? std::optional(profile) : std::nullopt,
                        k.withDecision ? std::optional(allowAdmin) : std::nullopt);
    if (reply["state"] == "enroll") {
      EXPECT_EQ(reply["grant"].size(), 36u);
      reply = enrollReply(reply);
    }
    EXPECT_EQ(reply, k.expected);
  }
  // Every approval registered this Mac first.
  EXPECT_EQ(standin->requests(Endpoint::RegisterDevice).size(), std::size(cases));
}

TEST_F(ApprovalTest, ApprovalByAnotherIdentityThanTheLinkedOne) {
  addLocalUser("alice", 501, "mac-pw");
  link("alice", 501, "carol@example.com", "mac-pw");
  const auto before = userRecord("alice");
  EXPECT_EQ(
      finish(Mode::privilege, "alice", profile, allowAdmin),
      (Dict{{"state", "error"}, {"message", "This approval belongs to a different account."}}));
  // The registration comes before the identity check, so it has happened even here.
  EXPECT_EQ(standin->requests(Endpoint::RegisterDevice).size(), 1u);
  EXPECT_EQ(userRecord("alice"), before);
  EXPECT_EQ(audit.all(),
            (std::vector<AuditEvent>{{Type::UserLoginError, alice.name, alice.userId, "Push",
                                      "online", "privilege", "identity_mismatch", std::nullopt,
                                      Dict{{"localUser", "alice"}}}}));
  EXPECT_TRUE(logs.has(platform::log::Level::Error,
                       "approval by a different identity than the one linked to <private>",
                       "daemon"));
  // No grant is left that could be used to link the account after the refusal.
  EXPECT_EQ(grants(), 0u);
}

TEST_F(ApprovalTest, CreatedAccountAtTheLoginWindowFollowsThePasswordChangeDate) {
  addLocalUser("Alice", 501, "mac-pw");
  // Marked as created: at the login window such an account follows the password change date of the
  // service.
  link("Alice", 501, alice.name, "mac-pw", /*created=*/true);

  // No date recorded yet: approved, and the profile's date is taken.
  EXPECT_EQ(finish(Mode::login, std::nullopt, profile, allowAdmin),
            (Dict{{"state", "approved"}, {"user", "Alice"}, {"password", "mac-pw"}}));
  EXPECT_EQ(userRecord("alice")->rorezovPasswordChange, "2024-05-01T10:00:00Z");
  EXPECT_TRUE(isAdmin("Alice"));
  EXPECT_THAT(audit.reasons(), ElementsAre("local_admin_granted", "macos_approval_released"));

  // A later change at the service: the account must take the new password first.
  audit.clear();
  // June 1 is later than the recorded May 1, so sync is due although mac-pw still opens the
  // account.
  Dict reply = finish(Mode::login, std::nullopt, SigninProfile{"A", "2024-06-01T00:00:00Z"},
                      LocalAccountDecision{"P-1", true, false});
  EXPECT_EQ(enrollReply(reply),
            (Dict{{"state", "enroll"}, {"kind", "sync"}, {"user", "Alice"}, {"fixed", "true"}}));
  EXPECT_TRUE(isAdmin("Alice"));  // no approval, so the policy waits too
  EXPECT_TRUE(audit.all().empty());

  // The same account from an administrator prompt: approved, dates and rights left alone.
  setConsole("Alice", 501);
  // A prompt compares no dates and applies no policy: the same June date and the administrator
  // flag turned off now end in an approval.
  EXPECT_EQ(finish(Mode::privilege, "Alice", SigninProfile{"A", "2024-06-01T00:00:00Z"},
                   LocalAccountDecision{"P-1", true, false}),
            (Dict{{"state", "approved"}, {"user", "Alice"}, {"password", "mac-pw"}}));
  EXPECT_TRUE(isAdmin("Alice"));
  // The May date stays, so the next login still asks for the new password.
  EXPECT_EQ(userRecord("alice")->rorezovPasswordChange, "2024-05-01T10:00:00Z");
}

TEST_F(ApprovalTest, TouchIdIsOfferedItsTurnOnlyAfterPromptApprovals) {
  // Notes each turn it is offered; the release must not be recorded yet.
  class NotingTurnOn : public zuzudaz::Approvals::TouchIdTurnOn {
   public:
    explicit NotingTurnOn(const AuditTrail& audit) : audit_(audit) {}
    void turnOnTouchIdIfAsked(const LocalAccount& account, const std::string& rorezovUser,
                              const std::string&, const std::string& provider) override {
      EXPECT_EQ(audit_.all().size(), 0u);  // before the release is recorded
      turnedOn.push_back(account.name + " " + rorezovUser + " " + provider);
    }
    std::vector<std::string> turnedOn;

   private:
    const AuditTrail& audit_;
  } noting(audit);
  // An Approvals of its own on the same store and audit trail, with the noting object where the
  // broker passes its Touch ID setup.
  zuzudaz::BrokerContext brokerContext(*store, clock, random, clientFactory(), audit, noHelpers);
  zuzudaz::Approvals approvals(brokerContext, noting);
  std::vector<std::string>& turnedOn = noting.turnedOn;
  // Hides the fixture's finish(), which would go through the broker's Approvals. Without profile
  // and decision, no change of rights adds an audit event before the turn.
  auto finish = [&](Mode mode, std::optional<std::string> target) {
    return approvals.finishApproval(*client, alice.name, alice.userId, session, mode, target,
                                    "Push", std::nullopt, std::nullopt);
  };
  addLocalUser("alice", 501, "mac-pw");
  link("alice", 501, alice.name, "mac-pw");
  EXPECT_EQ(finish(Mode::login, std::nullopt)["state"], "approved");
  EXPECT_TRUE(turnedOn.empty());
  // The login approval has been recorded by now; the check in turnOnTouchIdIfAsked() needs an
  // empty trail again.
  audit.clear();
  EXPECT_EQ(finish(Mode::privilege, "alice")["state"], "approved");
  EXPECT_EQ(turnedOn, std::vector<std::string>{"alice alice@example.com Push"});
}

TEST_F(ApprovalTest, FirstSignInLogsWhyItAsksForAMacPassword) {
  // Three ways in which a login gets no leave to create an account: no decision at all, a decision
  // without a policy id, and a policy that refuses.
  struct Case {
    std::optional<LocalAccountDecision> decision;
    const char* reason;
  } cases[] = {
      {std::nullopt, "the server sent no device policy decision"},
      {LocalAccountDecision{"", false, false}, "no device policy applies to this device"},
      {LocalAccountDecision{"P-1", false, false},
       "the device policy does not allow creating Mac accounts"},
  };
  for (const auto& k : cases) {
    logs.clear();
    // With no local account and no leave to create one, the login ends in linking, and the log
    // tells which of the reasons it was.
    EXPECT_EQ(finish(Mode::login, std::nullopt, profile, k.decision)["kind"], "link");
    EXPECT_TRUE(
        logs.has(platform::log::Level::Info,
                 std::string("first sign-in: ") + k.reason + ", asking for a Mac password to link",
                 "daemon"))
        << k.reason;
  }
  logs.clear();
  // A prompt does not count as a first sign-in, so it logs no such reason.
  finish(Mode::privilege, std::nullopt, profile, std::nullopt);
  EXPECT_FALSE(logs.contains("first sign-in"));
}

TEST_F(ApprovalTest, GrantsOlderThanThreeHundredSecondsGoWhenANewOneIsStored) {
  std::string first = finish(Mode::login, std::nullopt)["grant"];
  clock.advance(std::chrono::seconds(299));
  std::string second = finish(Mode::login, std::nullopt)["grant"];
  clock.advance(std::chrono::seconds(1));
  // At this call the first grant is exactly 300 seconds old and goes, while the second is 1 second
  // old and stays. The limit itself already counts as too old.
  std::string third = finish(Mode::login, std::nullopt)["grant"];
  auto ids = broker->withTables([](Broker::Tables& t) {
    std::set<std::string> out;
    for (const auto& [id, g] : t.grants) out.insert(id);
    return out;
  });
  EXPECT_EQ(ids, (std::set<std::string>{second, third}));
}

// --- persist -------------------------------------------------------------------------------------

TEST_F(ApprovalTest, PersistWritesTheRecordFromTheRegistration) {
  // The Mac's own device id, which serves as the server device id of a new record without a
  // registration.
  const std::string deviceId = store->snapshot().deviceId;
  struct Case {
    const char* name;
    bool existing;
    std::optional<DeviceRegistration> registration;
    std::string sessionId;
    UserRecord expected;  // the members persist decides; the rest is checked below
    std::optional<std::string> ds, otp;
  };
  // Its session id replaces the one of the approval, and its limit of 5 the usual 10. Session ids
  // are expected in small letters: SES-REG is stored as ses-reg.
  DeviceRegistration full{"udid-new", "srv-new", "ds-secret", "OTPSECRET", 5, "SES-REG"};
  // Empty or missing values fall back: a limit of 0 gives 10, and the session of the approval is
  // taken. A missing device secret leaves the old one, but a missing offline secret removes the
  // stored one.
  DeviceRegistration bare{"udid-bare", "srv-bare", std::nullopt, std::nullopt, 0, ""};
  auto rec = [](std::string udid, std::string srv, std::string session, int64_t left) {
    UserRecord r;
    r.userDeviceId = std::move(udid);
    r.serverDeviceId = std::move(srv);
    r.sessionId = std::move(session);
    r.offlineFailuresLeft = left;
    return r;
  };
  // The rows for a new record must stand first: link() stores pw:alice, no row clears the
  // keychain, and the new rows expect that secret to be absent.
  Case cases[] = {
      {"new, full registration", false, full, "SES-APPROVAL",
       rec("udid-new", "srv-new", "ses-reg", 5), "ds-secret", "OTPSECRET"},
      {"new, no registration", false, std::nullopt, "SES-APPROVAL",
       rec("", deviceId, "ses-approval", 10), "old-ds", "OLDOTP"},
      {"new, no registration, no session", false, std::nullopt, "", rec("", deviceId, "", 10),
       "old-ds", "OLDOTP"},
      {"existing, registration without secrets or limit", true, bare, "SES-APPROVAL",
       rec("udid-bare", "srv-bare", "ses-approval", 10), "old-ds", std::nullopt},
      {"existing, no registration, no session", true, std::nullopt, "",
       rec("udid-alice", "srv-alice", "ses-alice", 10), "old-ds", "OLDOTP"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    store->mutate([](zuzudaz::DaemonState& s) {
      s.users.clear();
      s.lastLocalUser = "carol";
      s.lockedLocalUser = "ALICE";
    });
    // Old secrets are there for new records too, so a row shows whether each was replaced, kept or
    // removed.
    store->writeSecret("ds:alice", "old-ds");
    store->writeSecret("otp:alice", "OLDOTP");
    if (k.existing) link("alice", 501, "old@example.com", "pw");
    clock.advance(std::chrono::seconds(10));
    const auto now = std::chrono::floor<std::chrono::seconds>(clock.now());

    // Alice overwrites the spelling alice of an existing record, while the empty user id must not
    // overwrite the known one.
    broker->persist(LocalAccount{"Alice", 501}, alice.name, k.existing ? "" : "U-NEW", k.sessionId,
                    k.registration, Mode::login);
    auto r = userRecord("alice");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->localUser, "Alice");
    EXPECT_EQ(r->localUid, 501);
    EXPECT_EQ(r->rorezovUser, alice.name);
    EXPECT_EQ(r->rorezovUserId, k.existing ? "U-alice" : "U-NEW");  // kept when none is given
    EXPECT_EQ(r->userDeviceId, k.expected.userDeviceId);
    EXPECT_EQ(r->serverDeviceId, k.expected.serverDeviceId);
    EXPECT_EQ(r->sessionId, k.expected.sessionId);
    EXPECT_EQ(r->offlineFailuresLeft, k.expected.offlineFailuresLeft);
    // link() writes step 42, and persist() keeps it.
    EXPECT_EQ(r->lastOfflineStep, k.existing ? 42 : 0);
    // An existing record keeps its first enrolment time, while lastOnlineLogin moves to the
    // present.
    EXPECT_EQ(r->enrolledAt,
              k.existing ? zuzudaz::Timestamp(std::chrono::seconds(1'700'000'000)) : now);
    EXPECT_EQ(r->lastOnlineLogin, now);
    EXPECT_EQ(secret("ds:alice"), k.ds);
    EXPECT_EQ(secret("otp:alice"), k.otp);
    EXPECT_FALSE(secret("pw:alice") && !k.existing);  // never written here
    auto state = store->snapshot();
    EXPECT_EQ(state.lastLocalUser, "Alice");
    EXPECT_FALSE(state.lockedLocalUser);  // an online approval ends the remote lock
  }
}

TEST_F(ApprovalTest, PersistFromAPromptLeavesTheLastUserAndOtherLocks) {
  // The lock names carol, so alice's approval must not end it, and a prompt does not change who
  // logged in last.
  store->mutate([](zuzudaz::DaemonState& s) {
    s.lastLocalUser = "carol";
    s.lockedLocalUser = "carol";
  });
  broker->persist(LocalAccount{"alice", 501}, alice.name, alice.userId, "s", std::nullopt,
                  Mode::privilege);
  auto state = store->snapshot();
  EXPECT_EQ(state.lastLocalUser, "carol");
  EXPECT_EQ(state.lockedLocalUser, "carol");
  EXPECT_TRUE(state.user("alice"));
}

// --- applyAdmin ----------------------------------------------------------------------------------

TEST_F(ApprovalTest, AdministratorRightsFollowThePolicy) {
  addLocalUser("alice", 501, "pw");
  // A sudo time stamp lets alice run sudo without a new password, so it may survive a grant but
  // not the loss of the rights.
  root.writeFile("/var/db/sudo/ts/alice", "stamp", 0600);
  logs.clear();

  // Already as wanted: nothing happens.
  broker->applyAdmin(LocalAccount{"alice", 501}, false, alice.name, alice.userId, "DevicePolicy");
  EXPECT_TRUE(audit.all().empty());
  EXPECT_TRUE(logs.lines().empty());

  broker->applyAdmin(LocalAccount{"alice", 501}, true, alice.name, alice.userId, "DevicePolicy");
  EXPECT_TRUE(isAdmin("alice"));
  EXPECT_TRUE(std::filesystem::exists(root.path("/var/db/sudo/ts/alice")));
  EXPECT_TRUE(logs.has(platform::log::Level::Info, "admin rights granted to <private>", "daemon"));

  // Removal: the sudo time stamp goes before the change is recorded.
  class CheckingAudit : public zuzudaz::AuditSink {
   public:
    // Checks at the moment of recording that the stamp is gone, then passes the event to the
    // shared trail, where the grant is already stored.
    CheckingAudit(AuditTrail& audit, const testing_support::TempRoot& root)
        : audit_(audit), root_(root) {}
    void record(const AuditEvent& e) override {
      EXPECT_FALSE(std::filesystem::exists(root_.path("/var/db/sudo/ts/alice")));
      audit_.add(e);
    }

   private:
    AuditTrail& audit_;
    const testing_support::TempRoot& root_;
  } checking(audit, root);
  // The audit sink is given to a broker when it is built, so a new broker is needed to change it;
  // the old one ends first, as both work on the same store.
  broker.reset();
  broker =
      std::make_unique<Broker>(*store, clock, random, clientFactory(), checking, assets, noHelpers);
  broker->applyAdmin(LocalAccount{"alice", 501}, false, alice.name, alice.userId, "DevicePolicy");
  EXPECT_FALSE(isAdmin("alice"));
  auto events = audit.all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (AuditEvent{Type::LocalAdminChanged, alice.name, alice.userId,
                                   "DevicePolicy", "online", "login", "local_admin_granted",
                                   "macOS: local administrator rights granted to alice (device "
                                   "policy)",
                                   Dict{{"localUser", "alice"}}}));
  EXPECT_EQ(events[1].reason, "local_admin_removed");
  EXPECT_EQ(events[1].description,
            "macOS: local administrator rights removed from alice (device policy)");
}

TEST_F(ApprovalTest, AdministratorChangeThatFailsIsLoggedNotRecorded) {
  // No such account in the directory: the change cannot be made.
  broker->applyAdmin(LocalAccount{"ghost", 600}, true, alice.name, alice.userId, "QR");
  // The trail holds changes that were made, so a failed one is left to the error log, which masks
  // the account name.
  EXPECT_TRUE(audit.all().empty());
  EXPECT_TRUE(logs.has(platform::log::Level::Error,
                       "admin rights could not be granted to <private>", "daemon"));
}

TEST_F(ApprovalTest, LastLocalUserFollowsTheLastLoginApproval) {
  addLocalUser("alice", 501, "a-pw");
  addLocalUser("carol", 502, "c-pw");
  // Both accounts are linked to the same Rorezov identity, so alice's approval fits either of
  // them.
  link("alice", 501, alice.name, "a-pw");
  link("carol", 502, alice.name, "c-pw");
  EXPECT_EQ(finish(Mode::login, "alice")["state"], "approved");
  EXPECT_EQ(finish(Mode::privilege, "carol")["state"], "approved");
  EXPECT_EQ(store->snapshot().lastLocalUser, "alice");
}

TEST(GrantKindTest, OnlyTheThreeExactWordsAreKinds) {
  using Kind = Broker::GrantKind;
  for (Kind kind : {Kind::link, Kind::create, Kind::sync}) {
    EXPECT_EQ(Broker::grantKind(Broker::rawValue(kind)), kind);
  }
  EXPECT_EQ(Broker::rawValue(Kind::sync), "sync");
  // Neither case nor blanks are forgiven.
  for (const char* text : {"Link", "CREATE", "", "sync "}) {
    EXPECT_EQ(Broker::grantKind(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace broker_test
