// The installed plug-in with its real peers: authd starts the agent host, which loads the module
// from the system root; the daemon runs against the identity-service stand-in; the login window
// stand-in takes the console back when the plug-in asks for it. A test build of the module whose
// view asks the daemon for its status shows what the daemon client gets from inside the host.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "platform/authorization/authorization.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/clock.h"
#include "plugin/frame/daemon_client.h"
#include "plugin/frame/preferred_languages.h"
#include "plugin/frame/texts.h"
#include "testing/authd_support/authd_test_support.h"
#include "tests/e2e/daemon_e2e_fixture.h"

namespace {

namespace fs = std::filesystem;
using daemon_e2e::Dict;
using testing_support::ChildProcess;
using testing_support::waitUntil;

constexpr uint32_t kAgentUid = 92;
constexpr char kModule[] =
    "/Library/Security/SecurityAgentPlugins/Varovuruz.bundle/Contents/MacOS/Varovuruz";
const Dict kUnavailable = {{"ok", "false"}, {"state", "unavailable"}};

// Turns each pair of hex digits into one byte, so "6f6b" gives "ok". Empty input gives an empty
// string, and an odd last digit is dropped.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class PluginEndToEnd : public daemon_e2e::DaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{AGENT_HOST_PATH, "com.apple.SecurityAgent", "", "apple"}};
  }

  void SetUp() override {
    DaemonE2E::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before authd is started, so that the processes below it can inherit it. The offscreen
    // platform lets Qt draw without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing_support::addUser(directory, "_securityagent", kAgentUid, kAgentUid, "unused pw", false);
    macAccount("alice", 501, "alice pw");
    // The module goes where its install rule puts it, under the test's system root.
    auto installed =
        testing_support::runProgram({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix",
                                     root.root(), "--component", "varovuruz"});
    ASSERT_EQ(installed.exit, 0) << installed.out;
    testing_support::installPlugin("VarovuruzProbe", PROBE_PLUGIN_PATH);
    fs::create_directories(root.path("/var/log"));
  }

  // Lets go of the helpers in the reverse of the order in which the login window test starts them,
  // and before the base fixture's own teardown. Resetting a pointer that was never set does
  // nothing.
  void TearDown() override {
    loginwindow.reset();
    authd.reset();
    DaemonE2E::TearDown();
  }

  void startAuthd() {
    authd = std::make_unique<testing_support::AuthdProcess>(AUTHD_PATH);
    ASSERT_TRUE(authd->ready()) << "authd did not start";
  }

  // One request by a client process: its status and the context values it was handed.
  struct Outcome {
    // Starts as a value other than errAuthorizationSuccess, which is 0, so a client that gives no
    // answer cannot pass for a success.
    int status = 1;
    std::map<std::string, std::string> items;
  };
  // Runs a separate client process for `right` and reads its output to the end before waiting for
  // its exit. The status is read first; after it, a line such as "item=name 1 6f6b" becomes
  // items["name"] = "ok", and lines with another prefix are passed over.
  Outcome ask(const std::string& right) {
    ChildProcess client({AUTHD_TEST_CLIENT_PATH, "copy", right, "3"});
    Outcome outcome;
    auto status = client.readValue("status");
    EXPECT_TRUE(status.has_value()) << "no answer for " << right;
    if (status) outcome.status = std::stoi(*status);
    while (auto line = client.readLine()) {
      if (line->rfind("item=", 0) != 0) continue;
      std::istringstream fields(line->substr(5));
      // The flags are read only to get past them to the value. With no third field `hex` stays
      // empty, and so does the item.
      std::string key, flags, hex;
      fields >> key >> flags >> hex;
      outcome.items[key] = unhex(hex);
    }
    EXPECT_EQ(client.wait(), 0);
    return outcome;
  }

  // The daemon's status as the module's view got it inside the host.
  Dict probeStatus() {
    Outcome outcome = ask("test.probe");
    EXPECT_EQ(outcome.status, errAuthorizationSuccess);
    Dict reply;
    // If the context value is missing, this reads an empty string and the returned map is empty.
    // Each line is split at its first '=', so a value may itself contain one.
    std::istringstream lines(outcome.items["daemon-reply"]);
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) reply[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return reply;
  }

  std::string consoleFile() const { return root.readFile("/var/run/ziruvod-console-user"); }

  platform::directory::LocalDirectoryNode directory;
  platform::authorization::RightsDatabase rights;
  std::unique_ptr<testing_support::AuthdProcess> authd;
  std::unique_ptr<ChildProcess> loginwindow;
};

TEST_F(PluginEndToEnd, TheInstalledModuleIsRootOwnedAndExportsOnlyItsEntryPoints) {
  struct stat st {};
  ASSERT_EQ(stat(root.path(kModule).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // 022 masks the write bits of group and others: mode 0755 gives 0, while 0775 would leave 020
  // and fail.
  EXPECT_EQ(st.st_mode & 022, 0u);
  auto symbols =
      testing_support::runProgram({"/usr/bin/nm", "-D", "--defined-only", root.path(kModule)});
  ASSERT_EQ(symbols.exit, 0);
  std::vector<std::string> names;
  std::istringstream lines(symbols.out);
  for (std::string line; std::getline(lines, line);) {
    // nm prints the symbol's name as the last field, after the last space.
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  // nm sorts by name unless told otherwise, hence the alphabetical order here. The whole list is
  // compared, so one more exported symbol fails the test.
  EXPECT_EQ(names,
            (std::vector<std::string>{"AuthorizationPluginCreate", "SwitchToLoginWindowEx"}));
}

TEST_F(PluginEndToEnd, TheDaemonClientGetsTheDaemonsReplyOrUnavailableFromInsideTheHost) {
  // The rule names the probe module's mechanism, so each probeStatus() call below makes the host
  // run that module's view.
  testing_support::writeRule(rights, "test.probe",
                             testing_support::mechanismsRule({"VarovuruzProbe:invoke"}, 1));
  startAuthd();

  Dict status = probeStatus();
  EXPECT_EQ(status["configured"], "true");
  EXPECT_EQ(status["online"], "true");
  // The "unavailable" answer does carry "ok", so its absence also shows that this reply came from
  // the daemon.
  EXPECT_EQ(status.count("ok"), 0u) << "status has no \"ok\"";

  // A host the daemon does not know is refused: the client sees the daemon as unavailable.
  daemon_e2e::prepareSystem(root);
  EXPECT_EQ(probeStatus(), kUnavailable);

  daemon.reset();
  EXPECT_EQ(probeStatus(), kUnavailable);
}

TEST_F(PluginEndToEnd, AMechanismOtherThanInvokeEndsWithAnInternalError) {
  testing_support::writeRule(rights, "test.other",
                             testing_support::mechanismsRule({"Varovuruz:other"}, 1));
  startAuthd();
  EXPECT_EQ(ask("test.other").status, errAuthorizationInternal);
}

TEST_F(PluginEndToEnd, AtTheLoginWindowWithSomeoneAtTheConsoleTheConsoleGoesBack) {
  std::string framework =
      root.path("/System/Library/PrivateFrameworks/login.framework/Versions/Current/login");
  fs::create_directories(fs::path(framework).parent_path());
  fs::copy_file(LOGIN_FRAMEWORK_PATH, framework);
  root.writeFile("/var/run/ziruvod-console-user", "alice 501\n");
  startAuthd();
  loginwindow = std::make_unique<ChildProcess>(std::vector<std::string>{LOGINWINDOW_PATH});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root.runDir() + "/loginwindow"); }));

  // Another id is refused before anything else happens.
  testing_support::writeRule(rights, "system.login.console",
                             testing_support::mechanismsRule({"Varovuruz:other"}, 1));
  EXPECT_EQ(ask("system.login.console").status, errAuthorizationInternal);
  EXPECT_EQ(consoleFile(), "alice 501\n");

  // "invoke" in the agent account while alice is at the console hands the console back.
  testing_support::writeRule(rights, "system.login.console",
                             testing_support::mechanismsRule({"Varovuruz:invoke"}, 1));
  // The status is the same as for the refused id above, so only the console file tells the two
  // cases apart: it goes from "alice 501" to "loginwindow 0".
  EXPECT_EQ(ask("system.login.console").status, errAuthorizationInternal);
  EXPECT_EQ(consoleFile(), "loginwindow 0\n");
}

TEST_F(PluginEndToEnd, TextsComeFromTheDaemonThenTheBuiltInTurkishThenEnglish) {
  using platform::json::Json;
  // Only the kicker gets a text here, in both languages. The cancel button and the password
  // message have none, so their Turkish wording below has to come from the built-in texts.
  standin->setTexts("tr", Json::array({{{"Key", "IdentityClient.Mac.Privilege.Kicker"},
                                        {"Value", "ONAYINIZ BEKLENIYOR"}}}));
  standin->setTexts(
      "en",
      Json::array({{{"Key", "IdentityClient.Mac.Privilege.Kicker"}, {"Value", "YOUR APPROVAL"}}}));
  configure({"mode=ziruvod"});
  // Polls until the daemon serves the key in both languages. Loading earlier could find no daemon
  // text yet and fall back to the built-in one.
  ASSERT_TRUE(waitUntil([] {
    for (const char* language : {"en", "tr"}) {
      auto texts = daemon_e2e::agent({{"cmd", "texts"}, {"lang", language}});
      if (!texts || texts->count("IdentityClient.Mac.Privilege.Kicker") == 0) return false;
    }
    return true;
  }));

  varovuruz::FixedPreferredLanguages languages({"tr-TR"});
  varovuruz::Texts texts(languages);
  varovuruz::AgentDaemonChannel client(platform::Clock::real());
  texts.load(client);
  EXPECT_EQ(texts.text("IdentityClient.Mac.Privilege.Kicker", "APPROVAL NEEDED"),
            "ONAYINIZ BEKLENIYOR");
  // The escapes are the UTF-8 bytes of Turkish letters; C4 B0 is the dotted capital I. A hex
  // escape swallows every hex digit after it, so a following letter from a to f would need a split
  // literal.
  EXPECT_EQ(texts.text("IdentityClient.Mac.Button.Cancel", "Cancel"), "\xC4\xB0ptal");
  EXPECT_EQ(texts.message(std::string("Incorrect password.")), "Parola yanl\xC4\xB1\xC5\x9F.");

  // Changing the languages is followed by another load() each time, on the same Texts object.
  languages.set({"en-US"});
  texts.load(client);
  EXPECT_EQ(texts.text("IdentityClient.Mac.Privilege.Kicker", "APPROVAL NEEDED"), "YOUR APPROVAL");
  EXPECT_EQ(texts.text("IdentityClient.Mac.Button.Cancel", "Cancel"), "Cancel");
  EXPECT_EQ(texts.message(std::string("Incorrect password.")), "Incorrect password.");

  // With the daemon gone, the kicker is neither the English text just loaded nor the daemon's
  // Turkish one from the first load, but the built-in Turkish.
  daemon.reset();
  languages.set({"tr"});
  texts.load(client);
  EXPECT_EQ(texts.text("IdentityClient.Mac.Privilege.Kicker", "APPROVAL NEEDED"),
            "ONAY GEREK\xC4\xB0YOR");
}

}  // namespace
