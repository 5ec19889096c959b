/*
 * Checks how the daemon answers its command line: who may ask, how settings are mapped and saved,
 * what the status report shows and how an offline code is diagnosed. Each test works on a real
 * Store over a fake keychain, a manual clock and a temporary root. FakeServices hands these parts
 * to RootCLI and notes in the fixture what RootCLI asks for, so a test can compare the answer, the
 * stored configuration and the side effects. Most tests call the server functions directly; the
 * first two go through handle, with its peer check and argument prefix.
 */
#include "daemon/core/root_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/core/store.h"
#include "daemon/core/totp.h"
#include "platform/base/base32.h"
#include "platform/base/json.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/log/log.h"
#include "testing/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using zuzudaz::AppConfig;
using zuzudaz::Dict;
using zuzudaz::RootCLI;
using zuzudaz::Store;
namespace json = platform::json;

constexpr char kSaveFailed[] =
    "The configuration could not be saved; nothing was changed. See: log show --last 5m "
    "--predicate 'subsystem == \"com.ziruvod.identity\"'";
// This note and the next begin with a line break because configure appends them to its "saved
// (...)" line.
constexpr char kNotComplete[] =
    "\nThe configuration is not complete yet (url, key, secret and tenant are needed); Ziruvod "
    "stays off until it is.";
constexpr char kBlocked[] =
    "\nsudo approval is not active: macOS blocks writing /etc/pam.d. Deploy the Ziruvod PPPC "
    "profile or give Zuzudaz Full Disk Access, then run this again.";
// RFC 4226's test key, Base32.
constexpr char kSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Member order matters: the store is built from the keychain, the clock and the root, so these
// must be declared before it. FakeServices keeps only a reference to the fixture and reads it when
// called, so a test may change sudoHook at any time before the call it is meant for.
class RootCLITest : public ::testing::Test {
 protected:
  // The daemon's parts as the command line sees them: what it asks of them is noted in the
  // fixture.
  class FakeServices : public RootCLI::Services {
   public:
    explicit FakeServices(RootCLITest& test) : test_(test) {}
    Store& store() const override { return test_.store; }
    platform::Clock& clock() const override { return test_.clock; }
    // Keeps each configuration handed over, so that a test can tell "applied once, with the stored
    // values" from "not applied at all".
    void apply(const std::optional<AppConfig>& c) const override { test_.applied.push_back(c); }
    std::string sudoHookState(const std::optional<AppConfig>&) const override {
      return test_.sudoHook;
    }
    bool consoleUsesZiruvod() const override { return true; }
    void refreshAssets() const override { ++test_.refreshes; }
    std::string touchIdDiagnosis() const override { return "no helper"; }
    // Runs fn at once on the same thread and takes no real lock; only the number of calls is
    // checked.
    void withConfigLock(const std::function<void()>& fn) const override {
      ++test_.locked;
      fn();
    }

   private:
    RootCLITest& test_;
  };

  // Loading creates the directories under the temporary root and, as no state file exists yet, a
  // device id, which the status tests expect to find.
  RootCLITest() : store(keychain, clock, platform::Random::system(), root.root()) { store.load(); }

  // Goes past handle, so names carry no "arg." prefix here and no peer is checked.
  Dict configure(Dict arguments) { return RootCLI::configure(arguments, services); }
  // Text that does not parse fails the test and gives an empty object, so the caller's lookups go
  // on without dereferencing an empty optional.
  json::Json status() {
    auto parsed = json::parseObject(RootCLI::status(services));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(json::Json::object());
  }
  // The code for a time step counted from the fixture's clock. A step lasts 30 seconds, so
  // stepOffset -2 gives the code of one minute ago.
  std::string codeAt(int64_t stepOffset) {
    int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    return zuzudaz::TOTP::code(*platform::Base32::decode(kSecret), seconds / 30 + stepOffset);
  }

  testing_support::TempRoot root;
  platform::keychain::FakeKeychain keychain;
  platform::ManualClock clock;
  Store store;
  std::vector<std::optional<AppConfig>> applied;
  std::string sudoHook = "on";
  int refreshes = 0;
  int locked = 0;
  FakeServices services{*this};
};

// The peer check comes before the command is looked at: unknown and empty commands get the same
// refusal as real ones, and the URL sent along is not stored.
TEST_F(RootCLITest, NonRootPeerIsRefusedWhateverTheCommand) {
  for (const char* command : {"status", "configure", "checkOffline", "bogus", ""}) {
    Dict answer = RootCLI::handle(501, {{"cmd", command}, {"arg.url", "https://x"}}, services);
    EXPECT_EQ(answer, (Dict{{"exit", "1"}, {"output", "Run as root."}})) << command;
  }
  EXPECT_FALSE(store.config().has_value());
}

TEST_F(RootCLITest, DispatchesCommandsWithPrefixedArguments) {
  EXPECT_EQ(RootCLI::handle(0, {{"cmd", "nope"}}, services),
            (Dict{{"exit", "1"}, {"output", "unknown command"}}));
  // A request without "cmd" is answered like one with an unknown command.
  EXPECT_EQ(RootCLI::handle(0, {}, services), (Dict{{"exit", "1"}, {"output", "unknown command"}}));
  // Only names with the "arg." prefix reach configure. Had the bare "url" been passed on too, the
  // stored URL could have been "ignored". A host without a scheme is accepted and kept as typed.
  Dict answer = RootCLI::handle(
      0, {{"cmd", "configure"}, {"arg.url", "tenant.example.com"}, {"url", "ignored"}}, services);
  EXPECT_EQ(answer.at("exit"), "0");
  EXPECT_EQ(store.config()->AccountURL, "tenant.example.com");
  answer = RootCLI::handle(0, {{"cmd", "status"}}, services);
  EXPECT_EQ(answer.at("exit"), "0");
  EXPECT_TRUE(json::parseObject(answer.at("output")).has_value());
  // No code is sent, yet the answer is about the missing secret: the secret is looked up before
  // the code matters.
  answer = RootCLI::handle(0, {{"cmd", "checkOffline"}, {"arg.user", "alice"}}, services);
  EXPECT_EQ(answer, (Dict{{"exit", "1"}, {"output", "no offline secret saved for alice"}}));
}

// Values are compared exactly, and one that is not recognised is not refused but ends up as a
// fixed choice. "yes" for branding gives "false", while "no" for sudo-fallback and "FALSE" for
// touch-id give "true". A change to these comparisons could silently switch a fallback or a login
// method for someone who typed another spelling.
TEST_F(RootCLITest, ConfigureMapsValuesExactly) {
  Dict answer = configure({{"url", "https://tenant.example.com"},
                           {"key", "app-id"},
                           {"secret", "app-key"},
                           {"tenant", "t1"},
                           {"mode", "Ziruvod"},
                           {"branding", "yes"},
                           {"login", "macos"},
                           {"offline-only", "true"},
                           {"sudo-fallback", "no"},
                           {"prompt-fallback", "false"},
                           {"touch-id", "FALSE"},
                           {"password-login", "false"},
                           {"password-screen", "macOS"}});
  EXPECT_EQ(answer,
            (Dict{{"exit", "0"}, {"output", "saved (login macos, prompts and sudo default)"}}));
  AppConfig c = *store.config();
  EXPECT_EQ(c.AccountURL, "https://tenant.example.com");
  EXPECT_EQ(c.AppId, "app-id");    // "key" is the application id
  EXPECT_EQ(c.AppKey, "app-key");  // "secret" is the application key
  EXPECT_EQ(c.TenantId, "t1");
  EXPECT_EQ(c.AuthMode, "default");  // exact comparison: "Ziruvod" is not "ziruvod"
  EXPECT_EQ(c.Branding, "false");
  EXPECT_EQ(c.LoginMode, "macos");
  EXPECT_EQ(c.OfflineOnly, "true");
  EXPECT_EQ(c.SudoFallback, "true");
  EXPECT_EQ(c.PromptFallback, "false");
  EXPECT_EQ(c.TouchId, "true");
  EXPECT_EQ(c.PasswordLogin, "false");
  EXPECT_EQ(c.PasswordScreen, "ziruvod");
  // One change means one apply with exactly the stored configuration, one refresh of the assets
  // and one turn under the configuration lock.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], c);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(locked, 1);
}

TEST_F(RootCLITest, ConfigureKeepsEarlierSettingsAndLogs) {
  platform::log::Capture capture;
  ASSERT_EQ(
      configure({{"url", "https://a.example.com"}, {"key", "id"}, {"secret", "k"}}).at("exit"),
      "0");
  // Only the mode is given. The URL saved by the first call satisfies the https check, and the key
  // saved with it must survive the change.
  Dict answer = configure({{"mode", "ziruvod"}});
  EXPECT_EQ(answer,
            (Dict{{"exit", "0"}, {"output", "saved (login ziruvod, prompts and sudo ziruvod)"}}));
  EXPECT_EQ(store.config()->AppKey, "k");
  EXPECT_TRUE(capture.has(platform::log::Level::Info,
                          "configuration changed from the command line (prompts and sudo: "
                          "ziruvod, login: ziruvod)"));
  // The key is looked for together with a closing quote, as it would end inside a quoted string;
  // the single letter alone could match ordinary words of a message.
  EXPECT_FALSE(capture.contains("k\""));
}

TEST_F(RootCLITest, ConfigureRefusals) {
  // Without a stored HTTPS account URL no change can be made.
  EXPECT_EQ(configure({{"mode", "ziruvod"}}),
            (Dict{{"exit", "1"}, {"output", "url must be https"}}));
  EXPECT_EQ(configure({{"url", "http://tenant.example.com"}}),
            (Dict{{"exit", "1"}, {"output", "url must be https"}}));
  // An unknown name stops everything, even a valid URL beside it.
  EXPECT_EQ(configure({{"url", "https://tenant.example.com"}, {"colour", "red"}}),
            (Dict{{"exit", "1"}, {"output", "unknown setting: colour"}}));
  // None of the three refusals may leave a trace: nothing is stored, applied or refreshed, not
  // even the valid URL that came with the unknown name.
  EXPECT_FALSE(store.config().has_value());
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(refreshes, 0);
}

// The secret is left out, so the configuration is incomplete, and the hook reports "blocked". Both
// notes follow the saved line, the incomplete one first. The exit stays 0 because the save itself
// succeeded.
TEST_F(RootCLITest, ConfigureNotesIncompleteAndBlocked) {
  sudoHook = "blocked";
  // An incomplete configuration keeps the login window on macOS.
  Dict answer = configure({{"url", "https://tenant.example.com"}, {"key", "id"}});
  EXPECT_EQ(answer.at("exit"), "0");
  EXPECT_EQ(answer.at("output"),
            std::string("saved (login macos, prompts and sudo default)") + kNotComplete + kBlocked);
}

// A module the hook cannot trust keeps it off; the note says which entry is wrong and why, and
// only when the configuration asks for the hook.
TEST_F(RootCLITest, ConfigureNotesAnUntrustedModule) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the module";
  sudoHook = "off";
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                 "<plist><dict><key>ProductVersion</key><string>14.2</string></dict></plist>");
  root.writeFile("/usr/local/lib/pam/pam_ziruvod.so.2", "module", 0644);
  const std::string dir = root.path("/usr/local/lib/pam");
  const std::string saved = "saved (login ziruvod, prompts and sudo ziruvod)";
  // The note names the module by its path under the temporary root, so the expected text is built
  // from dir and not written out.
  const std::string untrusted = "\nsudo approval is not active: not loading " + dir +
                                "/pam_ziruvod.so.2: " + dir +
                                " is writable by group or others. Fix that, then run this again.";
  struct Case {
    mode_t dirMode;
    const char* mode;
    std::string output;
  };
  // Mode 0775 has the group write bit and 0755 does not; the module itself stays 0644 throughout.
  // The last case keeps the bad directory but asks for the default mode, which shows that the note
  // depends on the configuration too.
  const Case cases[] = {
      {0775, "ziruvod", saved + untrusted},
      {0755, "ziruvod", saved},
      {0775, "default", "saved (login ziruvod, prompts and sudo default)"},
  };
  ASSERT_EQ(
      configure({{"url", "https://a.example.com"}, {"key", "id"}, {"secret", "k"}}).at("exit"),
      "0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // chmod sets the exact bits, whatever umask was in force when the directory was made.
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    Dict answer = configure({{"mode", c.mode}});
    EXPECT_EQ(answer.at("exit"), "0");
    EXPECT_EQ(answer.at("output"), c.output);
  }
}

// The keychain's write error makes Store::saveConfig return false. Configure must then stop before
// apply, or the system would be set up for a configuration that was not kept.
TEST_F(RootCLITest, ConfigureReportsAFailedSave) {
  keychain.failWrites(platform::keychain::kErrIO);
  EXPECT_EQ(configure({{"url", "https://tenant.example.com"}}),
            (Dict{{"exit", "1"}, {"output", kSaveFailed}}));
  EXPECT_TRUE(applied.empty());
}

// Without a configuration the keys are still all there, with empty text for the settings, so a
// reader of the report need not handle absent ones.
TEST_F(RootCLITest, StatusWithoutConfiguration) {
  json::Json s = status();
  EXPECT_EQ(s["configured"], false);
  for (const char* key :
       {"accountURL", "tenantId", "authMode", "loginMode", "offlineOnly", "sudoPasswordFallback",
        "promptPasswordFallback", "touchId", "passwordLogin", "passwordScreen", "branding",
        "lastLocalUser", "lockedLocalUser"}) {
    EXPECT_EQ(s[key], "") << key;
  }
  EXPECT_EQ(s["deviceId"], store.snapshot().deviceId);
  EXPECT_FALSE(s["deviceId"].get<std::string>().empty());
  EXPECT_EQ(s["sudoHook"], "on");
  EXPECT_EQ(s["loginActive"], true);
  EXPECT_EQ(s["auditQueueBytes"], 0);
  EXPECT_EQ(s["cachedTexts"], json::Json::array({"en: 0", "tr: 0"}));
  EXPECT_EQ(s["cachedLogo"], false);
  EXPECT_EQ(s["users"], json::Json::array());
  EXPECT_EQ(s["touchIdCheck"], "no helper");
  // The thirteen empty keys above and the nine others checked here make 22. A key added to the
  // report has to be counted here.
  EXPECT_EQ(s.size(), 22u);
  // Keys come out in alphabetical order.
  std::string text = RootCLI::status(services);
  EXPECT_LT(text.find("\"accountURL\""), text.find("\"auditQueueBytes\""));
  EXPECT_LT(text.find("\"touchIdCheck\""), text.find("\"users\""));
}

TEST_F(RootCLITest, StatusReportsFilesUsersAndSecretsWithoutValues) {
  ASSERT_EQ(configure({{"url", "https://t.example.com/x"}, {"key", "id"}, {"secret", "top-secret"}})
                .at("exit"),
            "0");
  // The queue is reported by its size alone, so 123 bytes that are no valid records will do. Texts
  // count only when their values are strings: the English file gives 2, while the Turkish one,
  // whose value is a number, gives 0. For the logo it is enough that the file exists.
  root.writeFile("/Library/Application Support/Ziruvod/Identity/audit-queue.jsonl",
                 std::string(123, 'a'));
  root.writeFile("/Library/Application Support/Ziruvod/Identity/texts-en.json",
                 R"({"a":"1","b":"2"})");
  root.writeFile("/Library/Application Support/Ziruvod/Identity/texts-tr.json", R"({"a":1})");
  root.writeFile("/Library/Application Support/Ziruvod/Identity/branding-logo.png", "png");
  store.mutate([](zuzudaz::DaemonState& state) {
    zuzudaz::UserRecord r;
    r.localUser = "Alice";
    r.rorezovUser = "alice@example.com";
    r.userDeviceId = "ud1";
    r.sessionId = "s";
    r.offlineFailuresLeft = 7;
    r.touchIdKey = "k";
    r.touchIdPublicKey = "p";
    // Records are kept under the lower-case name, as are the keychain accounts, while localUser
    // keeps its capital for display.
    state.users["alice"] = r;
    state.lastLocalUser = "Alice";
  });
  ASSERT_TRUE(store.writeSecret(Store::passwordAccount("alice"), "mac-password"));
  // Store::readSecret treats bytes that are not UTF-8 as no secret, so this item is present in the
  // keychain and still reported as hasDeviceSecret false.
  ASSERT_TRUE(store.writeSecret(Store::deviceSecretAccount("alice"), "\xff\xfe"));  // not UTF-8

  json::Json s = status();
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["accountURL"], "https://t.example.com/x");
  EXPECT_EQ(s["authMode"], "default");
  EXPECT_EQ(s["lastLocalUser"], "Alice");
  EXPECT_EQ(s["auditQueueBytes"], 123);
  EXPECT_EQ(s["cachedTexts"], json::Json::array({"en: 2", "tr: 0"}));
  EXPECT_EQ(s["cachedLogo"], true);
  ASSERT_EQ(s["users"].size(), 1u);
  json::Json expectedUser = {{"localUser", "Alice"},      {"rorezovUser", "alice@example.com"},
                             {"userDeviceId", "ud1"},     {"hasSession", true},
                             {"hasPassword", true},       {"hasDeviceSecret", false},
                             {"hasOfflineSecret", false}, {"touchIdOn", true},
                             {"offlineFailuresLeft", 7}};
  EXPECT_EQ(s["users"][0], expectedUser);
  std::string text = RootCLI::status(services);
  EXPECT_EQ(text.find("top-secret"), std::string::npos);
  EXPECT_EQ(text.find("mac-password"), std::string::npos);
  // The application id is looked for as a whole quoted value, because two bare letters could also
  // turn up inside other text.
  EXPECT_EQ(text.find("\"id\""), std::string::npos);
  EXPECT_NE(text.find("https://t.example.com/x"), std::string::npos);  // "/" is not escaped
}

// The diagnosis searches an hour each way, far beyond the 60 seconds accepted at login, so that a
// wrong clock shows up as an offset. With 30-second steps, -90 gives -2700 s, and 120 gives 3600
// s, the far edge of the search.
TEST_F(RootCLITest, CheckOfflineDiagnosis) {
  ASSERT_TRUE(store.writeSecret(Store::offlineSecretAccount("alice"), kSecret));
  struct Case {
    int64_t stepOffset;
    std::string expected;
  } cases[] = {
      {0, "code matches at offset 0 s (accepted window is -60...+60 s)"},
      {-2, "code matches at offset -60 s (accepted window is -60...+60 s)"},
      {-90, "code matches at offset -2700 s (accepted window is -60...+60 s)"},
      {120, "code matches at offset 3600 s (accepted window is -60...+60 s)"},
  };
  for (const auto& c : cases) {
    std::string code = codeAt(c.stepOffset);
    // The first matching offset wins; a code that also appears earlier in the window would
    // report that offset, so only check codes that are unique within the hour.
    EXPECT_EQ(RootCLI::checkOffline("Alice", code, services),
              (Dict{{"exit", "0"}, {"output", c.expected}}))
        << c.stepOffset;
  }
  // Spaces, dashes and other signs around the digits do not matter.
  std::string code = codeAt(0);
  std::string typed = " " + code.substr(0, 3) + "-" + code.substr(3) + " ";
  EXPECT_EQ(RootCLI::checkOffline("alice", typed, services).at("output"),
            "code matches at offset 0 s (accepted window is -60...+60 s)");
  // An empty code is a plain mismatch, and a mismatch still exits with 0: the check itself was
  // carried out. The secret's 32 Base32 characters carry 5 bits each, 160 bits or 20 bytes.
  EXPECT_EQ(RootCLI::checkOffline("alice", "", services),
            (Dict{{"exit", "0"},
                  {"output",
                   "code does not match this Mac's offline secret within one hour (secret length "
                   "32, key 20 bytes)"}}));
}

// Refusals exit with 1, unlike a code that does not match. The name is repeated as typed, "Bob",
// although the lookup uses lower case. A secret that cannot be decoded is described by its length
// only, here 12 characters, so its value is not printed.
TEST_F(RootCLITest, CheckOfflineRefusals) {
  EXPECT_EQ(RootCLI::checkOffline("Bob", "123456", services),
            (Dict{{"exit", "1"}, {"output", "no offline secret saved for Bob"}}));
  ASSERT_TRUE(store.writeSecret(Store::offlineSecretAccount("bob"), "NOT-BASE32-1"));
  EXPECT_EQ(
      RootCLI::checkOffline("bob", "123456", services),
      (Dict{{"exit", "1"}, {"output", "saved offline secret is not valid base32 (length 12)"}}));
  // A single byte that is not UTF-8 is read as no secret at all, so the answer is the one for a
  // missing item and not the Base32 one.
  ASSERT_TRUE(store.writeSecret(Store::offlineSecretAccount("carol"), "\xff"));
  EXPECT_EQ(RootCLI::checkOffline("carol", "123456", services).at("output"),
            "no offline secret saved for carol");
}

// Anything malformed must give 1, so that a damaged reply is not taken for success. That includes
// a leading space, a sign without digits and a number too large for 32 bits such as 99999999999,
// while 2147483647, the largest that fits, is kept.
TEST(RootCLIExit, ReadsSignedDecimalOnly) {
  struct Case {
    const char* text;
    int32_t status;
  } cases[] = {{"0", 0},
               {"1", 1},
               {"+2", 2},
               {"-3", -3},
               {"", 1},
               {" 0", 1},
               {"0x1", 1},
               {"abc", 1},
               {"99999999999", 1},
               {"-", 1},
               {"2147483647", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(RootCLI::exitStatus(c.text), c.status) << c.text;
}

}  // namespace
