// The agent service's command table: dispatch, the commands answered by the service itself
// ("stockLogin" against the real security tool stand-in and rights database under the temporary
// root, "texts", "logo", the unknown command) and the hand-over of every other command.
#include "daemon/broker/agent_service.h"

#include "daemon/broker/broker_test_support.h"
#include "daemon/core/auth_setup.h"
#include "platform/authorization/property_list.h"
#include "platform/authorization/rights_db.h"
#include "platform/tools/fake_tool.h"

namespace broker_test {
namespace {

namespace authz = platform::authorization;
using zuzudaz::AgentService;

// The plug-in's mechanism sits between two others, so a test can see that a hand-over replaces
// that one entry and keeps both neighbours and their order.
const char* kConsoleRule =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>class</key><string>evaluate-mechanisms</string><key>mechanisms</key><array>"
    "<string>builtin:policy-banner</string><string>Varovuruz:invoke</string>"
    "<string>builtin:login-begin</string></array></dict></plist>\n";

// The real broker, but for the operations whose requests the test watches: each notes what it
// got and whether the broker's lock was held.
class RecordingBroker : public Broker {
 public:
  using Broker::Broker;

  // The service must call this one outside withLock(); the expectation fails if the lock is
  // already held by the calling thread.
  Dict pushStart(Mode mode, const std::string& user) override {
    EXPECT_FALSE(Broker::lockHeldByThisThread());
    seen.push_back(std::string("pushStart ") + std::string(zuzudaz::rawValue(mode)) + " " + user);
    return Dict{{"ok", "true"}};
  }
  // Notes the size of the push table as well, which shows that the service passed on usable
  // tables: a fresh broker gives "pushPoll P1 0". The extra key "waited" lets the test see that
  // the reply arrives unchanged.
  Dict pushPoll(Broker::Tables& t, const std::string& id) override {
    EXPECT_TRUE(Broker::lockHeldByThisThread());
    seen.push_back("pushPoll " + id + " " + std::to_string(t.pushes.size()));
    return Dict{{"state", "pending"}, {"waited", "true"}};
  }
  // Returns nothing, so the "ok" the test expects for this command has to come from the service.
  void pushCancel(Broker::Tables&, const std::string& id) override {
    EXPECT_TRUE(Broker::lockHeldByThisThread());
    seen.push_back("pushCancel " + id);
  }
  // Notes the user, code and mode exactly as received, so a missing key shows up as empty text
  // between two blanks.
  Dict offline(const std::string& user, const std::string& code, Mode mode) override {
    seen.push_back("offline " + user + " " + code + " " + std::string(zuzudaz::rawValue(mode)));
    return Dict{{"ok", "false"}, {"message", "Invalid offline code."}};
  }
  Dict touchIdPoll(Broker::Tables&, const std::string& id) override {
    EXPECT_TRUE(Broker::lockHeldByThisThread());
    seen.push_back("touchIdPoll " + id);
    return Dict{{"state", "cancelled"}};
  }
  // Must be reached without the lock, in contrast to touchIdPoll().
  Dict touchIdCancel(const std::string& id) override {
    EXPECT_FALSE(Broker::lockHeldByThisThread());
    seen.push_back("touchIdCancel " + id);
    return Dict{{"ok", "true"}};
  }
  Dict touchIdStart(const std::string& reason) override {
    seen.push_back("touchIdStart " + reason);
    return Dict{{"ok", "true"}, {"id", "J"}};
  }

  // One line for each watched call, in the order they came; a test compares the whole list.
  std::vector<std::string> seen;
};

class AgentTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    // stockLogin() refuses unless PasswordScreen is "macos", so the fixture starts from a
    // configuration that allows the hand-over.
    saveConfig([](zuzudaz::AppConfig& c) { c.PasswordScreen = "macos"; });
    // The console right starts out naming the plug-in. An ASSERT ends the set-up here if the rule
    // can't be written.
    ASSERT_EQ(db().writeXml("system.login.console", kConsoleRule), authz::DbStatus::Ok);
  }

  Dict call(const Dict& request) { return callWith(*broker, request); }
  // Builds a new service for each request. That works because the service holds only references:
  // whatever lasts from one call to the next, such as an open QR request or the count in
  // restore.starts, lives in the broker, the store or the fixture.
  Dict callWith(zuzudaz::AgentCommands& commands, const Dict& request) {
    return AgentService(commands, *store, assets, restore).handle(request);
  }

  // Made anew for each use over the database file under the test's temporary root, the same one
  // the set-up writes to.
  authz::RightsDatabase db() const {
    return authz::RightsDatabase(root.path("/var/db/auth.db"), platform::Clock::real());
  }
  // A failed read and a rule without a mechanisms list both give an empty list, which can't match
  // an expected list that names mechanisms.
  std::vector<std::string> consoleMechanisms() const {
    authz::Plist rule;
    if (db().read("system.login.console", rule) != authz::DbStatus::Ok) return {};
    return authz::stringList(rule.get(), "mechanisms").value_or(std::vector<std::string>{});
  }
};

const Dict kUnknown = {{"ok", "false"}, {"message", "unknown command"}};

// Covers no keys at all, an empty command, wrong case, a trailing blank, a mode without a command,
// and a name that resembles real ones but isn't in the table.
TEST_F(AgentTest, UnknownOrMissingCommand) {
  for (const Dict& request :
       {Dict{}, Dict{{"cmd", ""}}, Dict{{"cmd", "Status"}}, Dict{{"cmd", "status "}},
        Dict{{"mode", "privilege"}}, Dict{{"cmd", "touchIdCheck"}}}) {
    EXPECT_EQ(call(request), kUnknown);
  }
}

TEST_F(AgentTest, OnlyTheExactTextPrivilegeSelectsPrivilegeMode) {
  // With the configuration gone, "passwordFallback" depends on the mode alone, so the reply to
  // "status" reveals how the mode text was read.
  keychain->remove(Store::keychainService, Store::configAccount);
  struct Case {
    const char* mode;
    const char* fallback;  // "true" only for an approval prompt on an unconfigured Mac
  } cases[] = {{"privilege", "true"},
               {"Privilege", "false"},
               {"login", "false"},
               {"", "false"},
               {"privilege ", "false"}};
  // If the reply lacked the key, operator[] would give empty text, which matches neither "true"
  // nor "false", so a missing key fails as well.
  for (const auto& k : cases) {
    EXPECT_EQ(call({{"cmd", "status"}, {"mode", k.mode}})["passwordFallback"], k.fallback)
        << k.mode;
  }
  // No "mode" key at all must act like the empty text in the table above.
  EXPECT_EQ(call({{"cmd", "status"}})["passwordFallback"], "false");
}

TEST_F(AgentTest, BrokerCommandsPassTheirRepliesThrough) {
  // The console user has to be set before qrStart, because a privilege request takes its target
  // from there, as the next check shows.
  setConsole("alice", 501);
  Dict started = call({{"cmd", "qrStart"}, {"mode", "privilege"}});
  ASSERT_EQ(started["ok"], "true");
  // The target isn't looked for in the reply but read from the broker's own table under the
  // returned id; at() throws if the request wasn't stored under it.
  EXPECT_EQ(broker->withTables([&](Broker::Tables& t) { return t.qr.at(started["id"]).target; }),
            "alice");
  EXPECT_EQ(call({{"cmd", "qrPoll"}, {"id", started["id"]}}), (Dict{{"state", "pending"}}));
  // A missing id reaches the broker as empty text and is answered like an id without a request,
  // not as an unknown command.
  EXPECT_EQ(call({{"cmd", "qrPoll"}}), (Dict{{"state", "expired"}}));
  EXPECT_EQ(call({{"cmd", "enroll"}, {"grant", "nope"}, {"user", "alice"}, {"password", "x"}}),
            (Dict{{"ok", "false"}, {"message", "This approval has expired. Start again."}}));
  addLocalUser("alice", 501, "a-pw");
  EXPECT_EQ(call({{"cmd", "passwordFallback"}}), (Dict{{"ok", "true"}}));
  // Compares only the number of keys, which catches one added or lost on the way through the
  // service.
  EXPECT_EQ(call({{"cmd", "status"}, {"mode", "privilege"}}).size(), 14u);
}

// Commands whose parts are not in this daemon yet answer as for a daemon without such jobs.
TEST_F(AgentTest, LaterCommandsAnswerTheirDefaults) {
  // Ids such as "X" belong to no job here: polling one says "expired", while cancelling one still
  // says "ok".
  struct Case {
    Dict request;
    Dict reply;
  } cases[] = {
      {{{"cmd", "pushStart"}, {"user", "alice"}},
       {{"ok", "false"},
        {"message",
         "This Mac account is not set up for push notifications. Sign in once with the QR "
         "code."}}},
      {{{"cmd", "pushPoll"}, {"id", "X"}}, {{"state", "expired"}}},
      {{{"cmd", "pushCancel"}, {"id", "X"}}, {{"ok", "true"}}},
      {{{"cmd", "offline"}, {"user", "alice"}, {"code", "123456"}},
       {{"ok", "false"},
        {"message",
         "Offline sign-in is not set up for this account. Sign in with the QR code while "
         "connected."}}},
      {{{"cmd", "unlockPoll"}}, {{"state", "none"}}},
      {{{"cmd", "touchIdStart"}, {"reason", "r"}},
       {{"ok", "false"}, {"message", "Touch ID is not turned on for this account."}}},
      {{{"cmd", "touchIdPoll"}, {"id", "X"}}, {{"state", "expired"}}},
      {{{"cmd", "touchIdCancel"}, {"id", "X"}}, {{"ok", "true"}}},
      {{{"cmd", "touchIdSetup"}},
       {{"ok", "false"}, {"message", "Touch ID is not available for this account."}}},
  };
  for (const auto& k : cases) EXPECT_EQ(call(k.request), k.reply) << k.request.at("cmd");
}

TEST_F(AgentTest, LaterCommandsGetTheirRequestKeysAndTheBrokerLockWhereTheyNeedIt) {
  // Uses the fixture's store, clock and assets but has tables of its own, so its push table is
  // empty and pushPoll notes 0.
  RecordingBroker recording(*store, clock, random, clientFactory(), audit, assets, noHelpers);
  // Hides the fixture's call() for the rest of this test; without it the requests would go to the
  // ordinary broker and recording.seen would stay empty.
  auto call = [&](const Dict& request) { return callWith(recording, request); };
  EXPECT_EQ(call({{"cmd", "pushStart"}, {"mode", "privilege"}, {"user", "bob"}}),
            (Dict{{"ok", "true"}}));
  EXPECT_EQ(call({{"cmd", "pushPoll"}, {"id", "P1"}}),
            (Dict{{"state", "pending"}, {"waited", "true"}}));
  EXPECT_EQ(call({{"cmd", "pushCancel"}, {"id", "P1"}}), (Dict{{"ok", "true"}}));
  // Neither "user" nor "mode" is given. The note therefore reads "offline", two blanks around the
  // empty user, the code with its inner blanks kept, and "login" as the mode.
  EXPECT_EQ(call({{"cmd", "offline"}, {"code", "12 34 56"}}),
            (Dict{{"ok", "false"}, {"message", "Invalid offline code."}}));
  EXPECT_EQ(call({{"cmd", "touchIdStart"}}), (Dict{{"ok", "true"}, {"id", "J"}}));
  EXPECT_EQ(call({{"cmd", "touchIdPoll"}, {"id", "T1"}}), (Dict{{"state", "cancelled"}}));
  EXPECT_EQ(call({{"cmd", "touchIdCancel"}, {"id", "T1"}}), (Dict{{"ok", "true"}}));
  // Comparing the full list also proves that each request reached the broker once and in order.
  EXPECT_EQ(recording.seen,
            (std::vector<std::string>{"pushStart privilege bob", "pushPoll P1 0", "pushCancel P1",
                                      "offline  12 34 56 login", "touchIdStart ", "touchIdPoll T1",
                                      "touchIdCancel T1"}));
}

TEST_F(AgentTest, TextsOfALanguage) {
  // Supplies an "ok" of its own, which the service must overwrite with "true".
  assets.textsFor = [&](const std::string& lang) {
    return Dict{{"IdentityClient.Mac.Title", "Sign in " + lang}, {"ok", "from the file"}};
  };
  EXPECT_EQ(call({{"cmd", "texts"}}),
            (Dict{{"IdentityClient.Mac.Title", "Sign in en"}, {"ok", "true"}}));
  EXPECT_EQ(call({{"cmd", "texts"}, {"lang", "tr"}})["IdentityClient.Mac.Title"], "Sign in tr");
  // Only the language asked for matters here: the list below must end with an empty text, not with
  // "en", since the default applies to a missing key alone.
  call({{"cmd", "texts"}, {"lang", ""}});
  EXPECT_EQ(assets.asked, (std::vector<std::string>{"en", "tr", ""}));
  // Without a source of texts the reply still has to report "ok", with nothing else in it.
  assets.textsFor = nullptr;
  EXPECT_EQ(call({{"cmd", "texts"}}), (Dict{{"ok", "true"}}));
}

TEST_F(AgentTest, LogoOnlyWithBrandingAndALogo) {
  // The length is given because the data contains zero bytes; built from the bare literal, the
  // string would end after 8 bytes. 16 bytes are five groups of three and one left over, hence 24
  // base64 characters ending in "==".
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  EXPECT_EQ(call({{"cmd", "logo"}}), (Dict{{"ok", "false"}}));  // branding off
  saveConfig([](zuzudaz::AppConfig& c) { c.Branding = "true"; });
  EXPECT_EQ(call({{"cmd", "logo"}}), (Dict{{"ok", "false"}}));  // nothing downloaded yet
  assets.held = png;
  EXPECT_EQ(call({{"cmd", "logo"}}), (Dict{{"ok", "true"}, {"png", "iVBORw0KGgoAAAANSUhEUg=="}}));
  // The logo is still held at this point, so the refusal can come only from the Branding text.
  saveConfig([](zuzudaz::AppConfig& c) { c.Branding = "TRUE"; });
  EXPECT_EQ(call({{"cmd", "logo"}}), (Dict{{"ok", "false"}}));
  keychain->remove(Store::keychainService, Store::configAccount);
  EXPECT_EQ(call({{"cmd", "logo"}}), (Dict{{"ok", "false"}}));
}

TEST_F(AgentTest, StockLoginHandsTheLoginWindowOver) {
  // "Privilege" with a capital isn't privilege mode, so it has to be handed over just like
  // "login".
  for (const char* mode : {"login", "Privilege"}) {
    // The pass before has already replaced the plug-in in the rule, so each pass puts the original
    // back first.
    ASSERT_EQ(db().writeXml("system.login.console", kConsoleRule), authz::DbStatus::Ok);
    EXPECT_EQ(call({{"cmd", "stockLogin"}, {"mode", mode}}), (Dict{{"ok", "true"}})) << mode;
    EXPECT_EQ(consoleMechanisms(),
              (std::vector<std::string>{"builtin:policy-banner", "loginwindow:login",
                                        "builtin:login-begin"}));
  }
  // One restore for each of the two passes.
  EXPECT_EQ(restore.starts, 2);
  EXPECT_TRUE(logs.has(platform::log::Level::Info,
                       "login window handed to the macOS sign-in screen on request", "daemon"));
}

TEST_F(AgentTest, StockLoginRefusals) {
  // Taken before any case runs; every refusal must leave exactly these mechanisms in place.
  const std::vector<std::string> ours = consoleMechanisms();
  // Every setup that saves a configuration sets PasswordScreen to "macos", except the one that
  // tests that setting. Otherwise the screen check could cause the refusal and hide the condition
  // the case is about.
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* mode;
  } cases[] = {
      {"approval prompt", [] {}, "privilege"},
      {"password login off",
       [this] {
         saveConfig([](auto& c) {
           c.PasswordScreen = "macos";
           c.PasswordLogin = "false";
         });
       },
       "login"},
      {"Ziruvod password screen",
       [this] { saveConfig([](auto& c) { c.PasswordScreen = "ziruvod"; }); }, "login"},
      {"stock login window configured",
       [this] {
         saveConfig([](auto& c) {
           c.PasswordScreen = "macos";
           c.LoginMode = "macos";
         });
       },
       "login"},
      {"incomplete configuration",
       [this] {
         saveConfig([](auto& c) {
           c.PasswordScreen = "macos";
           c.AppId.clear();
         });
       },
       "login"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.setup();
    // Cleared after the setup, so that only lines logged by the request itself count.
    logs.clear();
    EXPECT_EQ(call({{"cmd", "stockLogin"}, {"mode", k.mode}}), (Dict{{"ok", "false"}}));
    EXPECT_EQ(consoleMechanisms(), ours);
    EXPECT_TRUE(logs.lines().empty());
  }
  // Checked once at the end, as the count adds up over all cases.
  EXPECT_EQ(restore.starts, 0);
}

// The rule write goes through but the right still names the plug-in: only the rule as it now
// stands counts.
TEST_F(AgentTest, StockLoginThatDoesNotTakeHold) {
  platform::tools::FakeTool security(root.path("/fakes/security"));
  // Every call to the tool prints the plug-in's rule and exits with 0. The write thus seems to
  // succeed, while reading the right back still shows the plug-in.
  security.script(kConsoleRule, 0);
  platform::tools::ToolTable table;
  table.set(platform::tools::kSecurity, security.path());
  // Puts the fake tool in force until the end of the test, so it has to be declared before the
  // request is made.
  platform::tools::ScopedToolTable scope(table);
  logs.clear();
  EXPECT_EQ(call({{"cmd", "stockLogin"}}), (Dict{{"ok", "false"}}));
  EXPECT_EQ(restore.starts, 0);
  EXPECT_FALSE(logs.contains("handed to the macOS sign-in screen"));
  bool wrote = false;
  for (const auto& c : security.calls()) {
    // argv[0] is the program, so the subcommand and its action are at 1 and 2; the size is tested
    // first to keep shorter calls from being read past their end.
    wrote |= c.argv.size() >= 3 && c.argv[1] == "authorizationdb" && c.argv[2] == "write";
  }
  // Without this check the test would also pass if the service refused early and never tried the
  // write.
  EXPECT_TRUE(wrote);
}

}  // namespace
}  // namespace broker_test
