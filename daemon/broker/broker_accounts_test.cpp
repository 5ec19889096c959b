// The list of linked accounts and unlinking, against the identity-service stand-in (which checks
// the signature of every device removal it receives).
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/broker/broker_test_support.h"
#include "platform/base/json.h"

namespace broker_test {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using zuzudaz::AuditEvent;
using zuzudaz::DaemonState;
using zuzudaz::Timestamp;
using Json = platform::json::Json;

// Reads a listing back as JSON, so the tests compare values and leave the form of the text to
// users().
class LinkedAccountsTest : public BrokerTest {
 protected:
  // The "Users" list of a listing, which must be compact JSON text.
  Json users() {
    Dict reply = broker->linkedAccounts();
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply["ok"], "true");
    auto list = platform::json::parse(reply["Users"]);
    // Records the failure and returns an empty array: ASSERT macros cannot be used in a function
    // that returns a value, and the caller can then go on.
    if (!list || !list->is_array()) {
      ADD_FAILURE() << "not a JSON array: " << reply["Users"];
      return Json::array();
    }
    // Parsing and dumping again gives the compact form, so extra blanks in the reply show up as a
    // difference.
    EXPECT_EQ(reply["Users"], platform::json::dump(*list)) << "not compact";
    return *list;
  }

  std::vector<std::string> localNames() {
    std::vector<std::string> names;
    for (const Json& user : users()) names.push_back(user.value("local", ""));
    return names;
  }
};

TEST_F(LinkedAccountsTest, ListsEveryRecordInNameOrderWithItsDetails) {
  addLocalUser("bob", 501, "bob pw", "Bob Builder");
  // Linked out of name order below. Alice gets no full name here, and her short name is expected
  // in its place in the listing.
  addLocalUser("Alice", 502, "alice pw");
  addLocalUser("carol", 503, "carol pw", "Carol Jones");
  link("bob", 501, "bob@example.com", "bob pw", /*created=*/true);
  link("Alice", 502, "alice@example.com", "alice pw");
  link("carol", 503, "carol@example.com", "carol pw");
  store->mutate([](DaemonState& s) {
    UserRecord& bob = s.users["bob"];
    bob.lastOnlineLogin = Timestamp(1'710'000'000s);
    bob.touchIdKey = "a2V5";  // a key without its public key is not Touch ID
    // Records are keyed by the name in small letters, so Alice is found under alice while the
    // listing keeps the spelling she was linked with.
    UserRecord& alice = s.users["alice"];
    alice.lastOnlineLogin = Timestamp(1'712'345'678s);
    alice.touchIdKey = "a2V5";
    alice.touchIdPublicKey = "cHVibGlj";
    s.users["carol"].createdByClient = false;
  });
  // Other capitals than in carol's record: the console user is matched without regard to case.
  setConsole("CAROL", 503);

  // Times are listed in UTC: 1,712,345,678 seconds become 2024-04-05T19:34:38Z. Carol has no
  // online login yet, so her lastLogin is empty.
  const Json expected = Json::parse(R"([
    {"local": "Alice", "name": "Alice", "rorezov": "alice@example.com", "created": "false",
     "touchId": "true", "enrolled": "2023-11-14T22:13:20Z", "lastLogin": "2024-04-05T19:34:38Z",
     "current": "false"},
    {"local": "bob", "name": "Bob Builder", "rorezov": "bob@example.com", "created": "true",
     "touchId": "false", "enrolled": "2023-11-14T22:13:20Z", "lastLogin": "2024-03-09T16:00:00Z",
     "current": "false"},
    {"local": "carol", "name": "Carol Jones", "rorezov": "carol@example.com", "created": "false",
     "touchId": "false", "enrolled": "2023-11-14T22:13:20Z", "lastLogin": "",
     "current": "true"}])");
  EXPECT_EQ(users(), expected);

  // With nobody at the console, no account may be marked as current.
  console.set(std::nullopt);
  Json atLoginWindow = users();
  ASSERT_EQ(atLoginWindow.size(), 3u);
  for (const Json& user : atLoginWindow) EXPECT_EQ(user["current"], "false") << user["local"];
}

TEST_F(LinkedAccountsTest, CapitalsDoNotSortAheadOfSmallLetters) {
  uint32_t uid = 601;
  for (const char* name : {"carl", "Dan", "adam", "Bea"}) link(name, uid++, "someone", "pw");
  // In byte order the capitals would come first: Bea, Dan, adam, carl.
  EXPECT_EQ(localNames(), (std::vector<std::string>{"adam", "Bea", "carl", "Dan"}));
}

TEST_F(LinkedAccountsTest, AccentedNamesSortWithTheirLetters) {
  uint32_t uid = 601;
  for (const char* name : {"zoé", "Émile", "eve", "Zack", "álvaro", "Bea", "élise", "Øystein"}) {
    link(name, uid++, "someone", "pw");
  }
  // Accents and case are set aside: élise, Émile and eve follow l, m and v, and Øystein stands
  // under O. By UTF-8 bytes the accented initials would all come after Zack and zoé.
  EXPECT_EQ(localNames(), (std::vector<std::string>{"álvaro", "Bea", "élise", "Émile", "eve",
                                                    "Øystein", "Zack", "zoé"}));
}

TEST_F(LinkedAccountsTest, NoLinkedAccountGivesAnEmptyList) {
  EXPECT_EQ(broker->linkedAccounts(), (Dict{{"ok", "true"}, {"Users", "[]"}}));
}

// --- Unlinking ---

enum class Removal { none, signedRequest, unsignedRequest };

// One row of UnlinkTest: the name and localOnly go into the call, the "with" flags and
// serviceStatus set the scene in SetUp(), and the rest is what the test body expects.
struct UnlinkCase {
  const char* name;
  const char* user;  // as the administrator gave it; alice is stored in small letters
  bool localOnly;
  bool withDeviceId;      // the record names a device at the service
  bool withConfig;        // a configuration is stored
  bool withDeviceSecret;  // the keychain holds "ds:alice"
  int serviceStatus;      // 0: the stand-in answers itself; else this error with the message
  const char* serviceMessage;
  Dict reply;
  bool unlinked;
  Removal removal;
  const char* logLine;  // the one "unlink:" line expected, at info when unlinked, else error
};

void PrintTo(const UnlinkCase& c, std::ostream* os) { *os << c.name; }

// serverFailed is set although no request goes out: without a configuration the service cannot be
// asked to remove the device.
const Dict kNotConfigured{
    {"ok", "false"}, {"serverFailed", "true"}, {"message", "This Mac is not configured."}};
const Dict kLocally{{"ok", "true"}, {"DeviceRemoved", "false"}};
const Dict kRemoved{{"ok", "true"}, {"DeviceRemoved", "true"}};
const char* const kLoggedLocal =
    "unlink: account unlinked by an administrator (device removed in Rorezov: false)";
const char* const kLoggedRemoved =
    "unlink: account unlinked by an administrator (device removed in Rorezov: true)";

// The order the rows ask for: an unknown name is refused, a local unlink needs no service, and
// otherwise the service must drop the device before anything on this Mac goes. So a missing
// configuration or the 409 leaves the link whole, and unlinking can be tried again.
const UnlinkCase kUnlinkCases[] = {
    {"NotLinked",
     "dave",
     false,
     true,
     true,
     true,
     0,
     nullptr,
     {{"ok", "false"}, {"message", "This account is not linked."}},
     false,
     Removal::none,
     nullptr},
    {"LocalOnlyNeedsNoServiceNorConfiguration", "alice", true, true, false, true, 0, nullptr,
     kLocally, true, Removal::none, kLoggedLocal},
    {"WithoutDeviceIdStaysLocal", "alice", false, false, true, true, 0, nullptr, kLocally, true,
     Removal::none, kLoggedLocal},
    {"DeviceToRemoveWithoutConfiguration", "alice", false, true, false, true, 0, nullptr,
     kNotConfigured, false, Removal::none, nullptr},
    {"ServiceKeepsTheDevice",
     "alice",
     false,
     true,
     true,
     true,
     409,
     "The device is in use.",
     {{"ok", "false"}, {"serverFailed", "true"}, {"message", "The device is in use."}},
     false,
     Removal::signedRequest,
     "unlink: Rorezov did not remove the device (The device is in use.)"},
    {"DeviceRemoved", "alice", false, true, true, true, 0, nullptr, kRemoved, true,
     Removal::signedRequest, kLoggedRemoved},
    {"DeviceRemovedWithoutDeviceSecret", "alice", false, true, true, false, 0, nullptr, kRemoved,
     true, Removal::unsignedRequest, kLoggedRemoved},
    {"NameInOtherCapitalisation", "ALICE", false, true, true, true, 0, nullptr, kRemoved, true,
     Removal::signedRequest, kLoggedRemoved},
};

class UnlinkTest : public BrokerTest, public ::testing::WithParamInterface<UnlinkCase> {
 protected:
  // Alice and bob are both linked with a password and have table entries, so a removal that
  // reaches too far shows up on bob.
  void SetUp() override {
    BrokerTest::SetUp();
    const UnlinkCase& c = GetParam();
    device = aliceDevice();
    link("alice", 501, alice.name, "alice mac pw");
    link("bob", 502, "bob@example.com", "bob mac pw");
    store->mutate([&](DaemonState& s) {
      UserRecord& r = s.users["alice"];
      r.userDeviceId = c.withDeviceId ? device.userDeviceId : "";
      r.serverDeviceId = device.serverDeviceId;
      r.sessionId = device.sessionId;
      s.lastLocalUser = "bob";
      s.lockedLocalUser = "ALICE";
    });
    // Without this secret the removal request is expected to go out unsigned.
    if (c.withDeviceSecret) {
      ASSERT_TRUE(store->writeSecret(Store::deviceSecretAccount("alice"), device.deviceSecret));
    }
    ASSERT_TRUE(store->writeSecret(Store::offlineSecretAccount("alice"), device.offlineSecret));
    // Both in-memory tables get both names, so that dropping alice's entries can be told from
    // clearing the tables.
    broker->withTables([&](Broker::Tables& t) {
      for (const char* name : {"alice", "bob"}) {
        t.touchIdSetup[name] = clock.now();
        t.lastPush[name] = clock.now();
      }
    });
    if (!c.withConfig) {
      ASSERT_EQ(keychain->remove(Store::keychainService, Store::configAccount),
                platform::keychain::kSuccess);
    }
    if (c.serviceStatus != 0) {
      standin->script(
          Endpoint::RemoveDevice,
          Answer::json(c.serviceStatus, {{"Success", false}, {"Message", c.serviceMessage}}));
    }
  }

  // True only when both tables hold the name.
  bool inTables(const std::string& name) {
    return broker->withTables([&](Broker::Tables& t) {
      return t.touchIdSetup.contains(name) && t.lastPush.contains(name);
    });
  }

  testing_support::RorezovStandin::Device device;
};

TEST_P(UnlinkTest, RemovesEverythingOfTheAccountOrNothing) {
  const UnlinkCase& c = GetParam();
  const bool removedAtService = c.reply == kRemoved;

  EXPECT_EQ(broker->unlink(c.user, c.localOnly), c.reply);

  auto removals = standin->requests(Endpoint::RemoveDevice);
  ASSERT_EQ(removals.size(), c.removal == Removal::none ? 0u : 1u);
  if (!removals.empty()) {
    // A signature header is expected just when the keychain held the device secret.
    EXPECT_EQ(removals[0].hasHeader("rorezov-device-signature"),
              c.removal == Removal::signedRequest);
  }
  EXPECT_EQ(standin->device(device.userDeviceId).has_value(), !removedAtService);

  const DaemonState state = store->snapshot();
  // An unlinked account loses its record, its secrets and its table entries together; in the other
  // rows they must all have survived.
  EXPECT_EQ(state.user("alice") == nullptr, c.unlinked);
  EXPECT_EQ(secret(Store::passwordAccount("alice")).has_value(), !c.unlinked);
  EXPECT_EQ(secret(Store::deviceSecretAccount("alice")).has_value(),
            !c.unlinked && c.withDeviceSecret);
  EXPECT_EQ(secret(Store::offlineSecretAccount("alice")).has_value(), !c.unlinked);
  EXPECT_EQ(inTables("alice"), !c.unlinked);
  // The locked user named alice in other letters; the last user was bob, who stays.
  EXPECT_EQ(state.lockedLocalUser, c.unlinked ? std::nullopt : std::optional<std::string>("ALICE"));
  EXPECT_EQ(state.lastLocalUser, "bob");
  EXPECT_NE(state.user("bob"), nullptr);
  EXPECT_EQ(secret(Store::passwordAccount("bob")), "bob mac pw");
  EXPECT_TRUE(inTables("bob"));
  // What is in memory is what the state file holds.
  EXPECT_EQ(zuzudaz::DaemonState::decode(root.readFile(std::string(zuzudaz::Paths::stateFile))),
            state);

  std::vector<AuditEvent> expected;
  // One audit event for an unlinked account, none for a refusal. Its user is the linked Rorezov
  // name, while the description gives the Mac account name.
  if (c.unlinked) {
    AuditEvent e;
    e.type = Type::UserDeviceRemoved;
    e.user = alice.name;
    e.userId = "U-alice";
    e.provider = "Configurator";
    e.mode = "online";
    e.context = "configurator";
    e.reason = removedAtService ? "unlinked" : "unlinked on this Mac only";
    e.description =
        removedAtService
            ? "macOS: alice unlinked from Ziruvod Identity"
            : "macOS: alice unlinked from Ziruvod Identity (device not removed in Rorezov)";
    e.extra = {{"userDeviceId", c.withDeviceId ? device.userDeviceId : ""},
               {"deviceRemoved", removedAtService ? "true" : "false"}};
    expected.push_back(e);
  }
  EXPECT_EQ(audit.all(), expected);

  std::vector<std::string> lines;
  // Picks the lines by their prefix, so what else is logged does not matter.
  for (const auto& line : logs.lines()) {
    if (line.message.starts_with("unlink:")) lines.push_back(line.message);
  }
  // A name that is not linked and a missing configuration are answered without a log line.
  if (c.logLine == nullptr) {
    EXPECT_THAT(lines, ::testing::IsEmpty());
  } else {
    EXPECT_THAT(lines, ::testing::ElementsAre(c.logLine));
    EXPECT_TRUE(logs.has(c.unlinked ? Level::Info : Level::Error, c.logLine));
  }
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, UnlinkTest, ::testing::ValuesIn(kUnlinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace broker_test
