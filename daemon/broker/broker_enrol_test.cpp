// Enrolment of Mac accounts against the stand-in service over TLS, the real local directory and
// keychain stand-ins under a temporary root, and the manual clock: the whole first sign-in of a
// person (QR approval, grant, enrolment, next approval) and every way an enrolment is refused.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "daemon/broker/broker_test_support.h"
#include "platform/base/files.h"
#include "platform/tools/fake_tool.h"

namespace broker_test {
namespace {

using ::testing::ElementsAre;
using zuzudaz::AuditEvent;

const std::regex kUpperUuid(
    "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");

Dict refusal(const std::string& message) { return {{"ok", "false"}, {"message", message}}; }

const Dict kExpired = refusal("This approval has expired. Start again.");
const Dict kTooMany = refusal("Too many attempts. Start again.");
const Dict kNoAccount = refusal("There is no account with that name on this Mac.");
const Dict kIncorrect = refusal("Incorrect password.");
const Dict kWait = refusal("Too many incorrect passwords for this account. Try again later.");

class EnrolTest : public BrokerTest {
 protected:
  std::optional<Broker::Grant> grant(const std::string& id) {
    return broker->withTables([&](Broker::Tables& t) -> std::optional<Broker::Grant> {
      auto it = t.grants.find(id);
      if (it == t.grants.end()) return std::nullopt;
      return it->second;
    });
  }
  // An unbound link grant from alice's first QR sign-in at the login window.
  std::string aliceLinkGrant() {
    Dict reply = qrSignIn(Mode::login, alice.name);
    EXPECT_EQ(reply["state"], "enroll");
    EXPECT_EQ(reply["kind"], "link");
    return reply["grant"];
  }
  std::string directoryRecords() const {
    return platform::readFile(root.path("/var/db/ziruvod-directory/records.json")).value_or("");
  }
};

// --- The first sign-in of a person -------------------------------------------------------------

TEST_F(EnrolTest, FirstQRSignInLinksTheAccountAndTheNextOneIsApproved) {
  addLocalUser("alice", 501, "mac-pw-1", "Alice L");

  Dict first = qrSignIn(Mode::login, alice.name);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first["state"], "enroll");
  EXPECT_EQ(first["kind"], "link");
  EXPECT_EQ(first["user"], "alice");
  EXPECT_EQ(first["fixed"], "false");
  EXPECT_TRUE(std::regex_match(first["grant"], kUpperUuid)) << first["grant"];
  EXPECT_TRUE(audit.all().empty());

  // The account typed in other letter case: the reply names it as the directory does.
  EXPECT_EQ(broker->enroll(first["grant"], "ALICE", "mac-pw-1"),
            (Dict{{"ok", "true"}, {"user", "alice"}, {"password", "mac-pw-1"}}));
  EXPECT_EQ(secret("pw:alice"), "mac-pw-1");
  auto record = userRecord("alice");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->rorezovUser, alice.name);
  EXPECT_EQ(record->rorezovUserId, alice.userId);
  EXPECT_EQ(record->localUid, 501);
  EXPECT_FALSE(record->createdByClient.has_value());
  auto registration = standin->device(record->userDeviceId);
  ASSERT_TRUE(registration);
  EXPECT_EQ(secret("ds:alice"), registration->deviceSecret);
  EXPECT_EQ(secret("otp:alice"), registration->offlineSecret);
  EXPECT_EQ(store->snapshot().lastLocalUser, "alice");
  EXPECT_FALSE(isAdmin("alice"));  // a linked account keeps its rights
  std::vector<AuditEvent> events = audit.all();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (AuditEvent{Type::EnrollmentCompleted, alice.name, alice.userId, "QR", "online",
                        "login", "account_link", std::nullopt, Dict{{"localUser", "alice"}}}));
  EXPECT_EQ(events[1].type, Type::UserLoginSuccess);
  EXPECT_EQ(events[1].reason, "macos_approval_released");
  EXPECT_TRUE(logs.has(platform::log::Level::Info,
                       "linked local account <private> to its Rorezov identity", "daemon"));

  // The grant is used up; the next approval releases the stored password at once.
  EXPECT_EQ(broker->enroll(first["grant"], "alice", "mac-pw-1"), kExpired);
  EXPECT_EQ(qrSignIn(Mode::login, alice.name),
            (Dict{{"state", "approved"}, {"user", "alice"}, {"password", "mac-pw-1"}}));
  EXPECT_EQ(standin->requests(Endpoint::RegisterDevice).size(), 2u);
}

TEST_F(EnrolTest, CreateGrantMakesANewMacAccountWithTheRorezovPassword) {
  auto bob = serviceUser("Bob.Builder@example.com", "bob-rorezov-pw", /*allowCreate=*/true,
                         /*admin=*/true);
  bob.profileValues = {{"FirstName", "Bob"}, {"LastName", "Builder"}};
  bob.lastPasswordChange = "2024-03-01T08:00:00Z";
  standin->addUser(bob);

  Dict offer = qrSignIn(Mode::login, bob.name);
  EXPECT_EQ(offer["state"], "enroll");
  EXPECT_EQ(offer["kind"], "create");
  EXPECT_EQ(offer["user"], "bob.builder");
  EXPECT_EQ(offer["fixed"], "true");

  // The request's "user" plays no part for a create grant.
  EXPECT_EQ(broker->enroll(offer["grant"], "somebody-else", "bob-rorezov-pw"),
            (Dict{{"ok", "true"}, {"user", "bob.builder"}, {"password", "bob-rorezov-pw"}}));
  auto made = dir::LocalDirectoryNode().findUser("bob.builder");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->realName, "Bob Builder");
  EXPECT_GE(made->uid, 501u);
  EXPECT_TRUE(macPasswordIs("bob.builder", "bob-rorezov-pw"));
  EXPECT_TRUE(std::filesystem::is_directory(root.path("/Users/bob.builder")));
  EXPECT_TRUE(isAdmin("bob.builder"));  // the device policy's flag, for an account we made
  auto record = userRecord("bob.builder");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->createdByClient, true);
  EXPECT_EQ(record->rorezovPasswordChange, "2024-03-01T08:00:00Z");
  EXPECT_EQ(secret("pw:bob.builder"), "bob-rorezov-pw");
  EXPECT_THAT(audit.reasons(), ElementsAre("local_admin_granted", "local_account_created",
                                           "macos_approval_released"));
  EXPECT_EQ(audit.all()[0].description,
            "macOS: local administrator rights granted to bob.builder (device policy)");
  EXPECT_TRUE(logs.has(platform::log::Level::Info, "created local account <private>", "daemon"));

  EXPECT_EQ(qrSignIn(Mode::login, bob.name),
            (Dict{{"state", "approved"}, {"user", "bob.builder"}, {"password", "bob-rorezov-pw"}}));
}

// --- Attempts and age --------------------------------------------------------------------------

TEST_F(EnrolTest, FiveWrongPasswordsThenTheSixthRequestUsesTheGrantUp) {
  addLocalUser("alice", 501, "mac-pw-1");
  std::string id = aliceLinkGrant();
  for (int i = 1; i <= 5; ++i) {
    clock.advance(std::chrono::seconds(20));  // past the account's wait for the failures so far
    EXPECT_EQ(broker->enroll(id, "alice", "wrong-" + std::to_string(i)), kIncorrect) << i;
    ASSERT_TRUE(grant(id));
    EXPECT_EQ(grant(id)->attempts, i);
  }
  EXPECT_EQ(directory.verifications(), 5);
  EXPECT_EQ(audit.reasons(), std::vector<std::string>(5, "incorrect_local_password"));

  // The sixth is refused without looking at the password, even the right one.
  EXPECT_EQ(broker->enroll(id, "alice", "mac-pw-1"), kTooMany);
  EXPECT_EQ(directory.verifications(), 5);
  EXPECT_FALSE(grant(id));
  EXPECT_EQ(broker->enroll(id, "alice", "mac-pw-1"), kExpired);
  EXPECT_EQ(audit.all().size(), 5u);
  EXPECT_FALSE(secret("pw:alice"));
}

TEST_F(EnrolTest, GrantExpiresAtThreeHundredSecondsWithoutCountingTheAttempt) {
  addLocalUser("alice", 501, "mac-pw-1");
  std::string id = aliceLinkGrant();
  clock.advance(std::chrono::milliseconds(299'999));
  EXPECT_EQ(broker->enroll(id, "alice", "wrong"), kIncorrect);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(broker->enroll(id, "alice", "mac-pw-1"), kExpired);
  ASSERT_TRUE(grant(id));  // kept until a later grant drops it
  EXPECT_EQ(grant(id)->attempts, 1);
  EXPECT_EQ(directory.verifications(), 1);

  // The next grant drops it; one of 299 s stays.
  clock.advance(std::chrono::seconds(1));
  std::string second = aliceLinkGrant();
  EXPECT_FALSE(grant(id));
  clock.advance(std::chrono::seconds(299));
  std::string third = aliceLinkGrant();
  EXPECT_TRUE(grant(second));
  EXPECT_TRUE(grant(third));
}

// Two requests for one grant that overlap: the grant completes once, and the slower request finds
// it gone instead of linking again.
TEST_F(EnrolTest, OverlappingRequestsCompleteTheGrantOnlyOnce) {
  addLocalUser("alice", 501, "mac-pw-1");
  std::string id = aliceLinkGrant();

  directory.holdNextVerification();
  Dict slow;
  std::thread first([&] { slow = broker->enroll(id, "alice", "mac-pw-1"); });
  directory.awaitHeld();
  EXPECT_EQ(broker->enroll(id, "alice", "mac-pw-1"),
            (Dict{{"ok", "true"}, {"user", "alice"}, {"password", "mac-pw-1"}}));
  directory.release();
  first.join();

  EXPECT_EQ(slow, kExpired);
  EXPECT_FALSE(grant(id));
  EXPECT_THAT(audit.reasons(), ElementsAre("account_link", "macos_approval_released"));
}

// Overlapping wrong attempts each count: the sixth request is refused even when two of the five
// before it ran at the same time.
TEST_F(EnrolTest, OverlappingAttemptsAreAllCounted) {
  addLocalUser("alice", 501, "mac-pw-1");
  std::string id = aliceLinkGrant();
  directory.holdNextVerification();
  Dict slow;
  std::thread first([&] { slow = broker->enroll(id, "alice", "wrong-a"); });
  directory.awaitHeld();
  for (int i = 0; i < 4; ++i) {
    clock.advance(std::chrono::seconds(20));  // past the account's wait for the failures so far
    EXPECT_EQ(broker->enroll(id, "alice", "wrong-b"), kIncorrect);
  }
  directory.release();
  first.join();
  EXPECT_EQ(slow, kIncorrect);
  EXPECT_EQ(broker->enroll(id, "alice", "mac-pw-1"), kTooMany);
}

// Two overlapping requests whose accounts cannot be made: each attempt stays counted, and the
// grant stays for another try.
TEST_F(EnrolTest, OverlappingFailedCompletionsKeepEveryAttempt) {
  serviceUser("dora@example.com", "dora-pw", /*allowCreate=*/true);
  Dict offer = qrSignIn(Mode::login, "dora@example.com");
  ASSERT_EQ(offer["kind"], "create");
  addLocalUser("dora", 510, "someone-elses");  // the name is taken: creation fails
  const Dict kCreateFailed = refusal("The account could not be created on this Mac.");

  // The first request's password check is held at the service until the second has finished.
  standin->script(
      Endpoint::UserLogin,
      Answer::json(200, {{"Success", true}, {"Data", {{"UserName", "dora@example.com"}}}}).held());
  Dict slow;
  std::thread first([&] { slow = broker->enroll(offer["grant"], "", "dora-pw"); });
  ASSERT_TRUE(standin->awaitRequests(Endpoint::UserLogin, 1));
  EXPECT_EQ(broker->enroll(offer["grant"], "", "dora-pw"), kCreateFailed);
  standin->releaseStalls();
  first.join();

  EXPECT_EQ(slow, kCreateFailed);
  ASSERT_TRUE(grant(offer["grant"]));
  EXPECT_EQ(grant(offer["grant"])->attempts, 2);
  EXPECT_FALSE(grant(offer["grant"])->inUse);
  EXPECT_THAT(audit.reasons(),
              ElementsAre("local_account_creation_failed", "local_account_creation_failed"));
}

// --- Link checks ---------------------------------------------------------------------------------

TEST_F(EnrolTest, LinkChecksTheAccountNamed) {
  addLocalUser("alice", 501, "mac-pw-1");
  addLocalUser("carol", 502, "carol-pw");

  // A grant bound to the console user's account (administrator prompt, account not linked yet).
  setConsole("alice", 501);
  Dict bound = qrSignIn(Mode::privilege, alice.name);
  EXPECT_EQ(bound["kind"], "link");
  EXPECT_EQ(bound["user"], "alice");
  EXPECT_EQ(bound["fixed"], "true");
  EXPECT_EQ(broker->enroll(bound["grant"], "nobody-here", "x"), kNoAccount);
  EXPECT_EQ(broker->enroll(bound["grant"], "carol", "carol-pw"),
            refusal("Enter the password of alice."));
  EXPECT_EQ(grant(bound["grant"])->attempts, 2);
  EXPECT_TRUE(audit.all().empty());
  EXPECT_EQ(broker->enroll(bound["grant"], " Alice\n", "mac-pw-1"),
            (Dict{{"ok", "true"}, {"user", "alice"}, {"password", "mac-pw-1"}}));
  EXPECT_EQ(audit.all().back().context, "privilege");
  // An approval prompt leaves the last user of the login window alone.
  EXPECT_FALSE(store->snapshot().lastLocalUser);
}

TEST_F(EnrolTest, PromptGrantWithoutTargetStillOnlyLinksTheConsoleUser) {
  addLocalUser("alice", 501, "mac-pw-1");
  addLocalUser("carol", 502, "carol-pw");
  Dict unbound = qrSignIn(Mode::privilege, alice.name);  // nobody at the console
  EXPECT_EQ(unbound["fixed"], "false");
  setConsole("carol", 502);
  EXPECT_EQ(broker->enroll(unbound["grant"], "alice", "mac-pw-1"),
            refusal("Enter the password of carol."));
  EXPECT_EQ(directory.verifications(), 0);
}

TEST_F(EnrolTest, LinkRefusesAnAccountOfAnotherIdentityEvenWithTheRightPassword) {
  addLocalUser("alice", 501, "mac-pw-1");
  link("alice", 501, "mallory@example.com", "stale");
  std::string id = aliceLinkGrant();
  EXPECT_EQ(broker->enroll(id, "alice", "mac-pw-1"),
            refusal("This Mac account is linked to another Rorezov account. Ask your "
                    "administrator to reset it."));
  EXPECT_EQ(audit.all(),
            (std::vector<AuditEvent>{{Type::EnrollmentFailed, alice.name, alice.userId, "QR",
                                      "online", "login", "linked_to_other_identity", std::nullopt,
                                      Dict{{"localUser", "alice"}}}}));
  EXPECT_EQ(secret("pw:alice"), "stale");
  EXPECT_EQ(userRecord("alice")->rorezovUser, "mallory@example.com");
  EXPECT_TRUE(grant(id));
}

// --- Guesses of a Mac password -------------------------------------------------------------------

// Every approval of an identity with no linked account at the login window brings a fresh grant
// that may name any unlinked account, an administrator's too. The account's failed passwords
// count across grants, and a guess while the account waits is refused without being checked.
TEST_F(EnrolTest, GuessesOfAMacPasswordThroughManyGrantsWait) {
  addLocalUser("alice", 501, "mac-pw-1");  // so that her approvals bring link grants
  addLocalUser("admin", 502, "admin-pw");
  ASSERT_TRUE(dir::LocalDirectoryNode().addMember(dir::kAdminGroup, "admin").ok());

  // Thirty wrong guesses through six approvals, at once: the first three are checked.
  std::vector<Dict> replies;
  for (int g = 0; g < 6; ++g) {
    std::string id = aliceLinkGrant();
    for (int i = 0; i < 5; ++i) {
      replies.push_back(broker->enroll(id, "admin", "guess-" + std::to_string(g * 5 + i)));
    }
    EXPECT_EQ(broker->enroll(id, "admin", "admin-pw"), kTooMany) << "five tries per grant";
  }
  std::vector<Dict> expected(3, kIncorrect);
  expected.resize(30, kWait);
  EXPECT_EQ(replies, expected);
  EXPECT_EQ(directory.verifications(), 3);
  EXPECT_EQ(audit.reasons(), std::vector<std::string>(3, "incorrect_local_password"));

  // The right password is refused unchecked while the wait lasts, whatever name of the account
  // it comes with, and links the account once the wait is over.
  std::string id = aliceLinkGrant();
  EXPECT_EQ(broker->enroll(id, "ADMIN", "admin-pw"), kWait);
  clock.advance(std::chrono::milliseconds(4'999));
  EXPECT_EQ(broker->enroll(id, "admin", "admin-pw"), kWait);
  EXPECT_EQ(directory.verifications(), 3);
  EXPECT_FALSE(secret("pw:admin"));
  EXPECT_FALSE(userRecord("admin"));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(broker->enroll(id, "admin", "admin-pw"),
            (Dict{{"ok", "true"}, {"user", "admin"}, {"password", "admin-pw"}}));
  EXPECT_EQ(secret("pw:admin"), "admin-pw");
  EXPECT_EQ(userRecord("admin")->rorezovUser, alice.name);
}

// The wait is the one passwords typed at the login window meet: 5 s after the third failure in a
// row, twice as long after each further one, at most 300 s; other accounts go on, and the right
// password starts the count afresh.
TEST_F(EnrolTest, TheWaitDoublesUpToFiveMinutesAndEndsWithTheRightPassword) {
  using std::chrono::milliseconds;
  addLocalUser("alice", 501, "mac-pw-1");
  addLocalUser("admin", 502, "admin-pw");
  addLocalUser("carol", 503, "carol-pw");
  // One try on a fresh grant: a grant lasts 300 s, the waits together much longer.
  auto guess = [&](const std::string& user, const std::string& password) {
    return broker->enroll(aliceLinkGrant(), user, password);
  };

  for (int i = 0; i < 3; ++i) ASSERT_EQ(guess("admin", "guess"), kIncorrect) << i;
  for (int seconds : {5, 10, 20, 40, 80, 160, 300, 300}) {
    SCOPED_TRACE(seconds);
    clock.advance(std::chrono::seconds(seconds) - milliseconds(1));
    EXPECT_EQ(guess("admin", "guess"), kWait);
    clock.advance(milliseconds(1));
    EXPECT_EQ(guess("admin", "guess"), kIncorrect);
  }
  EXPECT_EQ(directory.verifications(), 11);
  EXPECT_EQ(guess("carol", "carol-guess"), kIncorrect) << "another account does not wait";

  clock.advance(std::chrono::seconds(300));
  ASSERT_EQ(guess("admin", "admin-pw"),
            (Dict{{"ok", "true"}, {"user", "admin"}, {"password", "admin-pw"}}));
  // Unlinked again, the account has three free tries once more.
  store->mutate([](zuzudaz::DaemonState& s) { s.users.erase("admin"); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guess("admin", "guess"), kIncorrect) << i;
  EXPECT_EQ(guess("admin", "guess"), kWait);
}

// --- Create and sync
// -------------------------------------------------------------------------------

TEST_F(EnrolTest, RorezovPasswordCheckRefusals) {
  serviceUser("dora@example.com", "dora-pw", /*allowCreate=*/true);
  Dict offer = qrSignIn(Mode::login, "dora@example.com");
  ASSERT_EQ(offer["kind"], "create");

  EXPECT_EQ(broker->enroll(offer["grant"], "", "not-dora"), kIncorrect);
  EXPECT_EQ(audit.all().back(),
            (AuditEvent{Type::EnrollmentFailed, "dora@example.com", "U-dora@example.com", "QR",
                        "online", "login", "incorrect_rorezov_password", std::nullopt,
                        Dict{{"localUser", "dora"}, {"flow", "create"}}}));
  standin->script(Endpoint::UserLogin, Answer::drop());
  size_t events = audit.all().size();
  EXPECT_EQ(broker->enroll(offer["grant"], "", "dora-pw"),
            refusal("The server could not be reached."));
  EXPECT_EQ(audit.all().size(), events);
  EXPECT_FALSE(dir::LocalDirectoryNode().findUser("dora"));
  EXPECT_EQ(grant(offer["grant"])->attempts, 2);

  // The name was taken meanwhile: refused, recorded, and the grant stays for another try.
  addLocalUser("dora", 510, "someone-elses");
  EXPECT_EQ(broker->enroll(offer["grant"], "", "dora-pw"),
            refusal("The account could not be created on this Mac."));
  EXPECT_EQ(audit.all().back().reason, "local_account_creation_failed");
  EXPECT_EQ(audit.all().back().extra, (Dict{{"localUser", "dora"}}));
  ASSERT_TRUE(grant(offer["grant"]));
  EXPECT_EQ(grant(offer["grant"])->attempts, 3);
  EXPECT_TRUE(macPasswordIs("dora", "someone-elses"));
}

TEST_F(EnrolTest, SyncBringsTheMacPasswordInStepWithTheRorezovPassword) {
  struct Case {
    const char* name;
    const char* stored;  // the "pw:" item
    bool failChanges;
    std::vector<bool> changes;  // each change: with the old password?
    Dict reply;
  } cases[] = {
      {"old password still valid",
       "old-mac-pw",
       false,
       {true},
       {{"ok", "true"}, {"user", "alice"}, {"password", "correct horse"}}},
      {"old password changed on the Mac",
       "outdated",
       false,
       {false},
       {{"ok", "true"}, {"user", "alice"}, {"password", "correct horse"}}},
      {"directory refuses",
       "old-mac-pw",
       true,
       {true, false},
       refusal("The password of this Mac account could not be updated.")},
  };
  uint32_t uid = 501;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    dir::LocalDirectoryNode().changePassword("alice", std::nullopt, "old-mac-pw");
    if (!dir::LocalDirectoryNode().findUser("alice")) addLocalUser("alice", uid, "old-mac-pw");
    link("alice", uid, alice.name, k.stored, /*created=*/true);
    store->mutate([](zuzudaz::DaemonState& s) {
      s.users["alice"].rorezovPasswordChange = "2023-01-01T00:00:00Z";
    });
    WatchedDirectory counting;
    zuzudaz::LocalAccounts::ScopedDirectory scope(counting);
    counting.failChanges(k.failChanges);
    audit.clear();

    // The Rorezov password changed since the account took it.
    Dict offer = qrSignIn(Mode::login, alice.name);
    EXPECT_EQ(offer["kind"], "sync");
    EXPECT_EQ(offer["user"], "alice");
    EXPECT_EQ(offer["fixed"], "true");
    EXPECT_EQ(broker->enroll(offer["grant"], "", alice.password), k.reply);
    EXPECT_EQ(counting.changes(), k.changes);
    if (k.reply.at("ok") == "true") {
      EXPECT_TRUE(macPasswordIs("alice", alice.password));
      EXPECT_EQ(secret("pw:alice"), alice.password);
      EXPECT_EQ(userRecord("alice")->rorezovPasswordChange, "2024-05-01T10:00:00Z");
      EXPECT_EQ(userRecord("alice")->createdByClient, true);
      EXPECT_THAT(audit.reasons(),
                  ElementsAre("local_admin_granted", "password_synced", "macos_approval_released"));
    } else {
      EXPECT_TRUE(macPasswordIs("alice", "old-mac-pw"));
      EXPECT_EQ(secret("pw:alice"), k.stored);
      EXPECT_TRUE(grant(offer["grant"]));
      EXPECT_TRUE(audit.all().empty());
    }
    dir::LocalDirectoryNode().removeMember(dir::kAdminGroup, "alice");
  }
}

TEST_F(EnrolTest, SyncOfAnAccountThatWasDeletedMeanwhile) {
  link("ghost", 777, alice.name, "pw", /*created=*/true);
  Dict offer = qrSignIn(Mode::login, alice.name);  // no such Mac account: its password is unusable
  EXPECT_EQ(offer["kind"], "sync");
  EXPECT_EQ(offer["user"], "ghost");
  EXPECT_EQ(broker->enroll(offer["grant"], "", alice.password), kNoAccount);
  EXPECT_TRUE(grant(offer["grant"]));
}

// --- Names from requests and from the service ---------------------------------------------------

// A name typed into the enrolment form is only ever a lookup key: it never becomes a path, a
// directory record or a keychain item, whatever it holds.
TEST_F(EnrolTest, HostileAccountNamesAreOnlyLookedUp) {
  addLocalUser("alice", 501, "mac-pw-1");
  const std::string records = directoryRecords();
  const std::string names[] = {"../../etc/passwd",
                               "alice/../root",
                               "/Users/alice",
                               std::string("alice\0x", 7),
                               "-alice",
                               "root",
                               "alice:x:0:0",
                               "*",
                               ""};
  for (const std::string& name : names) {
    EXPECT_EQ(broker->enroll(aliceLinkGrant(), name, "mac-pw-1"), kNoAccount) << name;
  }
  EXPECT_EQ(directoryRecords(), records);
  EXPECT_EQ(directory.verifications(), 0);
  EXPECT_FALSE(secret("pw:alice"));
  EXPECT_FALSE(store->snapshot().user("alice"));
}

// Names and full names from the service reach the directory as fields of one record and the home
// tool as one fixed argument list, never as lines or options.
TEST_F(EnrolTest, ServiceNamesCannotAddRecordsOrToolOptions) {
  platform::tools::FakeTool homes(root.path("/fakes/createhomedir"));
  platform::tools::ToolTable table;
  table.set(platform::tools::kCreateHomeDir, homes.path());
  platform::tools::ScopedToolTable scope(table);
  struct Case {
    const char* firstName;
    const char* lastName;
    bool created;
  } cases[] = {
      // A line break in a directory field is refused outright by the directory.
      {"Eve\nroot:x:0:0:root:/root:/bin/sh", "", false},
      {"Eve:root:x:0:0:", "--uid=0", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.firstName);
    auto eve = serviceUser("-eve:x:0:0:\n@example.com", "pw; rm -rf / #", /*allowCreate=*/true);
    eve.profileValues = {{"FirstName", k.firstName}, {"LastName", k.lastName}};
    standin->addUser(eve);
    const auto before = dir::LocalDirectoryNode().allUsers()->size();
    audit.clear();

    Dict offer = qrSignIn(Mode::login, eve.name);
    ASSERT_EQ(offer["kind"], "create");
    EXPECT_EQ(offer["user"], "evex00");
    Dict reply = broker->enroll(offer["grant"], "", eve.password);

    auto users = dir::LocalDirectoryNode().allUsers();
    ASSERT_TRUE(users);
    for (const auto& user : *users) {
      if (user.uid == 0) {
        EXPECT_EQ(user.name, "root");
      }
    }
    auto made = dir::LocalDirectoryNode().findUser("evex00");
    if (!k.created) {
      EXPECT_EQ(reply, refusal("The account could not be created on this Mac."));
      EXPECT_EQ(users->size(), before);
      EXPECT_FALSE(made);
      EXPECT_TRUE(homes.calls().empty());
      EXPECT_THAT(audit.reasons(), ElementsAre("local_account_creation_failed"));
      continue;
    }
    EXPECT_EQ(reply, (Dict{{"ok", "true"}, {"user", "evex00"}, {"password", eve.password}}));
    EXPECT_EQ(users->size(), before + 1);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->realName, "Eve:root:x:0:0: --uid=0");
    EXPECT_GE(made->uid, 501u);
    auto calls = homes.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{std::string(platform::tools::kCreateHomeDir),
                                                       "-c", "-u", "evex00"}));
  }
  EXPECT_FALSE(logs.contains("rm -rf"));
}

}  // namespace
}  // namespace broker_test
