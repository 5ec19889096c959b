// What the broker tells the plug-in before it chooses a sign-in method: "status" and the
// macOS-password fallback, against the stand-in service's health check, the real directory and
// keychain stand-ins and the login-window preference under the temporary root.
#include "daemon/broker/broker_test_support.h"

namespace broker_test {
namespace {

using zuzudaz::Timestamp;

// Times are counted from one fixed base, so the tests depend on their order and not on the day
// they run.
Timestamp at(int64_t seconds) { return Timestamp(std::chrono::seconds(1'700'000'000 + seconds)); }

// Offers Touch ID set-up to every prompt, noting whose record it was asked about.
class OfferingTouchId : public zuzudaz::SignInStatus::TouchIdOffer {
 public:
  std::string touchIdState(const zuzudaz::AppConfig&,
                           const std::optional<UserRecord>& rec) override {
    askedFor.push_back(rec ? rec->localUser : "<none>");
    return "setup";
  }
  std::vector<std::string> askedFor;
};

class StatusTest : public BrokerTest {
 protected:
  void SetUp() override {
    // Goes first, because the lines below hand on what the base fixture provides, the store among
    // them.
    BrokerTest::SetUp();
    brokerContext.emplace(*store, clock, random, clientFactory(), audit, noHelpers);
    signIn.emplace(*brokerContext, touchId, assets);
  }
  void TearDown() override {
    // Reverse order of SetUp: signIn was built on brokerContext, and the context on things the
    // base fixture takes down last.
    signIn.reset();
    brokerContext.reset();
    BrokerTest::TearDown();
  }

  void removeConfig() { keychain->remove(Store::keychainService, Store::configAccount); }
  // Sets the two dates that order the accounts, straight in the stored record. The user should be
  // linked before, so that it is link()'s record that gets them.
  void setDates(const std::string& user, std::optional<Timestamp> lastOnline, Timestamp enrolled) {
    store->mutate([&](zuzudaz::DaemonState& s) {
      auto& r = s.users[zuzudaz::lowerName(user)];
      r.lastOnlineLogin = lastOnline;
      r.enrolledAt = enrolled;
    });
  }
  void hideUserList() {
    // With SHOWFULLNAME set, the macOS login window asks for name and password instead of listing
    // the users. The file is written under the test's temporary root.
    root.writeFile("/Library/Preferences/com.apple.loginwindow.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>SHOWFULLNAME</key><true/></dict></plist>\n");
  }
  size_t healthChecks() const { return standin->requests(Endpoint::Ping).size(); }

  // Four linked accounts: alice (last user, oldest sign-in), carol (newest sign-in, an offline
  // secret), dave (no sign-in yet, enrolled in between), erin (never registered) and a record
  // whose Mac account is gone.
  void linkFamily() {
    // Only alice and dave are given a full name; for carol the status reply falls back to the
    // short name.
    addLocalUser("alice", 501, "a-pw", "Alice Liddell");
    addLocalUser("carol", 502, "c-pw");
    addLocalUser("dave", 503, "d-pw", "Dave D");
    addLocalUser("erin", 504, "e-pw");
    link("alice", 501, alice.name, "a-pw");
    link("carol", 502, "carol@example.com", "c-pw");
    link("dave", 503, "dave@example.com", "d-pw");
    link("erin", 504, "erin@example.com", "e-pw");
    // Has a record but no Mac account. Its sign-in at 500 is the newest of all, so it would stand
    // out in the list if such records were not left out.
    link("gone", 505, "gone@example.com", "g-pw");
    setDates("alice", at(10), at(0));
    setDates("carol", at(100), at(0));
    // Without a sign-in the enrolment date counts, which puts dave at 50, behind carol at 100.
    setDates("dave", std::nullopt, at(50));
    setDates("gone", at(500), at(0));
    store->mutate([](zuzudaz::DaemonState& s) {
      // Without a device id erin is left out of the accounts offered for a push.
      s.users["erin"].userDeviceId.clear();
      // Written in capitals to show that the last user is matched whatever the letter case; the
      // replies still say "alice".
      s.lastLocalUser = "ALICE";
    });
    // This one secret makes offlineReady true for the whole Mac, whichever account the reply
    // describes.
    ASSERT_TRUE(store->writeSecret("otp:carol", "JBFHX9CSUMMI2IFV"));
  }

  OfferingTouchId touchId;
  // A reference into touchId, so it has to stay declared after it.
  std::vector<std::string>& touchIdAskedFor = touchId.askedFor;
  // Optional, because both can be built only once the base SetUp has run; signIn takes the context
  // and so comes second.
  std::optional<zuzudaz::BrokerContext> brokerContext;
  std::optional<zuzudaz::SignInStatus> signIn;
};

TEST_F(StatusTest, UnconfiguredMacAnswersThreeKeys) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"no configuration", [this] { removeConfig(); }},
      {"no application key", [this] { saveConfig([](auto& c) { c.AppKey.clear(); }); }},
      {"plain HTTP address",
       [this] { saveConfig([](auto& c) { c.AccountURL = "http://x.test"; }); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.setup();
    // An unconfigured Mac gets only these keys. The fallback differs by mode: an approval prompt
    // may use the macOS password, the login window is not told so.
    EXPECT_EQ(signIn->status(Mode::login),
              (Dict{{"configured", "false"}, {"online", "false"}, {"passwordFallback", "false"}}));
    EXPECT_EQ(signIn->status(Mode::privilege),
              (Dict{{"configured", "false"}, {"online", "false"}, {"passwordFallback", "true"}}));
    // Cleared so that neither an earlier case nor the status calls above can supply the line
    // looked for.
    logs.clear();
    EXPECT_EQ(signIn->passwordFallback(), (Dict{{"ok", "true"}}));
    EXPECT_TRUE(logs.has(platform::log::Level::Info,
                         "administrator prompt: macOS password used (the client is not configured)",
                         "daemon"));
  }
  // The plain HTTP address is turned down before any request is made to it, just like a missing
  // configuration or key.
  EXPECT_EQ(healthChecks(), 0u);
  EXPECT_TRUE(touchIdAskedFor.empty());
}

TEST_F(StatusTest, SignInWindowWithAListOfUsers) {
  linkFamily();
  // Branding needs both the setting "true" and a logo at hand.
  assets.held = "logo";
  saveConfig([](zuzudaz::AppConfig& c) {
    c.Branding = "true";
    c.PasswordLogin = "False";  // only exactly "false" turns the password login off
    c.PasswordScreen = "macos";
  });
  // The locked account is carol, while the reply describes alice: at the login window a lock is
  // reported all the same.
  store->mutate([](zuzudaz::DaemonState& s) { s.lockedLocalUser = "carol"; });

  // The order of pushUsers: alice leads as the last user, although her sign-in at 10 is the
  // oldest, then carol at 100 and dave at 50. Erin and the record without a Mac account are
  // missing. Comparing the whole dictionary also catches a key added or dropped.
  EXPECT_EQ(signIn->status(Mode::login),
            (Dict{{"configured", "true"},
                  {"online", "true"},
                  {"touchId", ""},
                  {"pushLocalUser", "alice"},
                  {"pushUserName", "Alice Liddell"},
                  {"pushUsers",
                   R"([{"local":"alice","name":"Alice Liddell"},{"local":"carol","name":"carol"},)"
                   R"({"local":"dave","name":"Dave D"}])"},
                  {"listUsers", "true"},
                  {"branding", "true"},
                  {"pushUser", alice.name},
                  {"locked", "true"},
                  {"offlineReady", "true"},
                  {"passwordFallback", "false"},
                  {"passwordLogin", "true"},
                  {"passwordScreen", "macos"}}));
  EXPECT_EQ(healthChecks(), 1u);
  // The login window is never offered Touch ID, so the offer isn't even asked and touchId stays
  // empty.
  EXPECT_TRUE(touchIdAskedFor.empty());
}

TEST_F(StatusTest, ApprovalPromptDescribesTheConsoleUser) {
  linkFamily();
  store->mutate([](zuzudaz::DaemonState& s) { s.lockedLocalUser = "carol"; });
  // The console user differs from the last user, alice, so the reply shows which of the two a
  // prompt goes by.
  setConsole("carol", 502);
  Dict reply = signIn->status(Mode::privilege);
  // As many keys as at the login window: what doesn't apply to a prompt is sent empty, not left
  // out. Counted before the lookups, which would add missing keys.
  EXPECT_EQ(reply.size(), 14u);
  EXPECT_EQ(reply["touchId"], "setup");
  EXPECT_EQ(reply["pushLocalUser"], "carol");
  EXPECT_EQ(reply["pushUserName"], "carol");
  EXPECT_EQ(reply["pushUser"], "carol@example.com");
  EXPECT_EQ(reply["pushUsers"], "[]");
  EXPECT_EQ(reply["locked"], "false");            // a remote lock concerns the login window only
  EXPECT_EQ(reply["passwordFallback"], "false");  // carol has an offline secret
  EXPECT_EQ(touchIdAskedFor, std::vector<std::string>{"carol"});

  // A console user who is not linked: no record, and the macOS password is offered.
  addLocalUser("frank", 506, "f-pw");
  // Frank has a Mac account but was never linked. The reply does not fall back to the last user,
  // alice, as it does when nobody is at the console.
  setConsole("frank", 506);
  reply = signIn->status(Mode::privilege);
  EXPECT_EQ(reply["pushLocalUser"], "");
  EXPECT_EQ(reply["pushUserName"], "");
  EXPECT_EQ(reply["pushUser"], "");
  EXPECT_EQ(reply["passwordFallback"], "true");
  EXPECT_EQ(touchIdAskedFor.back(), "<none>");

  // A prompt at the login window describes the last user.
  console.set(std::nullopt);
  reply = signIn->status(Mode::privilege);
  EXPECT_EQ(reply["pushLocalUser"], "alice");
  EXPECT_EQ(reply["pushUser"], alice.name);
  EXPECT_EQ(reply["passwordFallback"], "false");
  EXPECT_EQ(touchIdAskedFor.back(), "alice");
}

TEST_F(StatusTest, HiddenUserListRevealsNoLocalName) {
  linkFamily();
  hideUserList();
  Dict reply = signIn->status(Mode::login);
  EXPECT_EQ(reply["listUsers"], "false");
  EXPECT_EQ(reply["pushLocalUser"], "");
  EXPECT_EQ(reply["pushUserName"], "");
  EXPECT_EQ(reply["pushUsers"], "[]");
  // Only the Mac's own names are withheld, short and full; the service user name is still sent.
  EXPECT_EQ(reply["pushUser"], alice.name);
  // An approval prompt still names the account it is for.
  EXPECT_EQ(signIn->status(Mode::privilege)["pushLocalUser"], "alice");
}

// Offline only holds back the health check only when the setting is exactly "true" and a secret
// exists. Without a secret, or with "TRUE", the check is made and decides; a failed check gives
// offline too, but after one request.
TEST_F(StatusTest, OnlineFollowsOfflineOnlyAndTheHealthCheck) {
  struct Case {
    const char* name;
    const char* offlineOnly;
    bool secret;
    bool serviceDown;
    const char* online;
    size_t healthChecks;
  } cases[] = {
      {"offline only with a secret", "true", true, false, "false", 0},
      {"offline only without any secret", "true", false, false, "true", 1},
      {"offline only in other letter case", "TRUE", true, false, "true", 1},
      {"health check fails", "false", true, true, "false", 1},
  };
  link("carol", 502, "carol@example.com", "c-pw");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    saveConfig([&](zuzudaz::AppConfig& c) { c.OfflineOnly = k.offlineOnly; });
    if (k.secret) {
      ASSERT_TRUE(store->writeSecret("otp:carol", "JBFHX9CSUMMI2IFV"));
    } else {
      // The rows share one keychain, so the secret of the row before has to go.
      keychain->remove(Store::keychainService, "otp:carol");
    }
    // Scripted in the last row only, so no other row can meet this answer.
    if (k.serviceDown) standin->script(Endpoint::Ping, Answer::json(503, {{"IsHealthy", false}}));
    // Requests add up over the rows, so each row is measured by the difference.
    const size_t before = healthChecks();
    Dict reply = signIn->status(Mode::login);
    EXPECT_EQ(reply.size(), 14u);
    EXPECT_EQ(reply["online"], k.online);
    // Follows the secret alone, whatever the setting or the health check says.
    EXPECT_EQ(reply["offlineReady"], k.secret ? "true" : "false");
    EXPECT_EQ(healthChecks() - before, k.healthChecks);
  }
}

// First row: with the password login off, the screen is "ziruvod" although "macos" is set. Second:
// branding is set but there is no logo, so it is off. Third: "MACOS" and "True" differ in letter
// case, so neither counts.
TEST_F(StatusTest, PasswordScreenAndBranding) {
  struct Case {
    const char* passwordLogin;
    const char* passwordScreen;
    const char* branding;
    bool logo;
    Dict expected;
  } cases[] = {
      {"false",
       "macos",
       "true",
       true,
       {{"passwordLogin", "false"}, {"passwordScreen", "ziruvod"}, {"branding", "true"}}},
      {"true",
       "macos",
       "true",
       false,
       {{"passwordLogin", "true"}, {"passwordScreen", "macos"}, {"branding", "false"}}},
      {"true",
       "MACOS",
       "True",
       true,
       {{"passwordLogin", "true"}, {"passwordScreen", "ziruvod"}, {"branding", "false"}}},
  };
  for (const auto& k : cases) {
    saveConfig([&](zuzudaz::AppConfig& c) {
      c.PasswordLogin = k.passwordLogin;
      c.PasswordScreen = k.passwordScreen;
      c.Branding = k.branding;
    });
    assets.held = k.logo ? std::optional<std::string>("logo") : std::nullopt;
    Dict reply = signIn->status(Mode::login);
    // A key missing from the reply reads as an empty text here and so fails the comparison.
    for (const auto& [key, value] : k.expected) EXPECT_EQ(reply[key], value) << key;
  }
}

// The prompt's fallback is refused when it is set to exactly "false", when nobody is at the
// console, or when the console user has a readable offline secret. "False" therefore still allows
// it.
TEST_F(StatusTest, MacOSPasswordFallbackOfThePrompt) {
  struct Case {
    const char* name;
    const char* promptFallback;
    std::optional<std::string> console;
    std::optional<std::string> otp;  // raw bytes of the console user's offline secret
    bool allowed;
  } cases[] = {
      {"turned off", "false", "carol", std::nullopt, false},
      {"nobody at the console", "true", std::nullopt, std::nullopt, false},
      {"console user linked here", "true", "carol", "JBFHX9CSUMMI2IFV", false},
      {"console user not linked", "true", "carol", std::nullopt, true},
      {"unreadable secret", "true", "carol", "\xff\xfe", true},
      {"any other setting", "False", "carol", std::nullopt, true},
  };
  // Carol gets a Mac account but is never linked through link(), so in this test the secret alone
  // makes her count as linked.
  addLocalUser("carol", 502, "c-pw");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    saveConfig([&](zuzudaz::AppConfig& c) { c.PromptFallback = k.promptFallback; });
    if (k.console) {
      setConsole(*k.console, 502);
    } else {
      console.set(std::nullopt);
    }
    keychain->remove(Store::keychainService, "otp:carol");
    // Put straight into the keychain, not through writeSecret(), so that the bytes that are not
    // valid text get there as they are. Such a secret counts as none.
    if (k.otp) keychain->replace(Store::keychainService, "otp:carol", *k.otp);
    logs.clear();
    EXPECT_EQ(signIn->passwordFallback(), (Dict{{"ok", k.allowed ? "true" : "false"}}));
    // The line must appear exactly when the fallback is granted; a refusal must not log it.
    EXPECT_EQ(logs.has(platform::log::Level::Info,
                       "administrator prompt: macOS password offered (account not linked on this "
                       "Mac)",
                       "daemon"),
              k.allowed);
    // What status announces has to match what passwordFallback() then grants, or the prompt would
    // offer a method that is refused.
    EXPECT_EQ(signIn->status(Mode::privilege)["passwordFallback"], k.allowed ? "true" : "false");
    EXPECT_EQ(signIn->status(Mode::login)["passwordFallback"], "false");
  }
}

}  // namespace
}  // namespace broker_test
