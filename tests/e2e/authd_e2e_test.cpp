// The authorization engine with its real processes: authd as root, the agent host it starts (as
// root for prompts, as the agent account at the login window), a tiny test plug-in, client
// processes, and the login-window stand-in. Answers come from the plug-in's script or from the
// responder root arms when it starts authd, which drives the host's real windows offscreen.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/authorization/agent_launcher.h"
#include "platform/authorization/authorization.h"
#include "platform/authorization/engine.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/clock.h"
#include "platform/base/files.h"
#include "platform/directory/directory_node.h"
#include "platform/log/log.h"
#include "platform/loginwindow/login_window.h"
#include "platform/loginwindow/session.h"
#include "platform/system/system_info.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::mechanismsRule;
using testing_support::waitUntil;

constexpr uint32_t kAgentUid = 92;
const char* kPluginBundle = "/Library/Security/SecurityAgentPlugins";

std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class AuthdEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing_support::addUser(directory, "alice", 501, 20, "alice pw", true);
    testing_support::addUser(directory, "bob", 502, 20, "bob pw", false);
    testing_support::addUser(directory, "_securityagent", kAgentUid, kAgentUid, "unused pw", false);
    testing_support::installPlugin("TestPlugin", TEST_PLUGIN_PATH);
    script("username=alice\npassword=alice pw\n");
    ASSERT_NO_FATAL_FAILURE(testing_support::makeRecordFolder());
  }

  void TearDown() override { stopAuthd(); }

  void script(const std::string& text) { root.writeFile("/etc/ziruvod/test-plugin", text); }

  std::vector<std::string> pluginLog() const {
    std::vector<std::string> lines;
    std::ifstream in(root.path("/var/log/test-plugin.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> pluginLog(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : pluginLog()) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Starts authd, with scripted answers and a UI script when given (armed from root-only files).
  void startAuthd(const std::string& answers = "", const std::string& uiScript = "") {
    authd = std::make_unique<testing_support::AuthdProcess>(AUTHD_PATH, answers, uiScript);
    ASSERT_TRUE(authd->ready()) << "authd did not start";
  }

  void stopAuthd() {
    if (!authd) return;
    EXPECT_EQ(authd->stop(), 0);
    authd.reset();
  }

  // One request by a client process; its "status" and the items it was handed.
  struct Outcome {
    int status = 1;
    std::vector<std::string> items;
  };
  Outcome ask(const std::string& right, int flags = 3) {
    ChildProcess client({TEST_CLIENT_PATH, "copy", right, std::to_string(flags)});
    Outcome outcome;
    auto status = client.readValue("status");
    EXPECT_TRUE(status.has_value()) << "no answer for " << right;
    if (status) outcome.status = std::stoi(*status);
    while (auto line = client.readLine()) {
      if (line->rfind("item=", 0) == 0) outcome.items.push_back(line->substr(5));
    }
    EXPECT_EQ(client.wait(), 0);
    return outcome;
  }

  testing_support::TempRoot root;
  platform::directory::LocalDirectoryNode directory;
  platform::authorization::RightsDatabase rights;
  std::unique_ptr<testing_support::AuthdProcess> authd;
};

TEST_F(AuthdEndToEnd, MechanismResultAndContextReachTheClient) {
  testing_support::writeRule(
      rights, "test.allow",
      mechanismsRule({"TestPlugin:allow", "builtin:authenticate,privileged"}, 3));
  startAuthd();

  Outcome outcome = ask("test.allow");
  EXPECT_EQ(outcome.status, errAuthorizationSuccess);
  // Extractable values byte for byte, the terminating NUL included; never the password or a
  // value the mechanism kept to itself.
  EXPECT_EQ(outcome.items,
            (std::vector<std::string>{"blob 1 " + hexOf(std::string("\0\x01\xfe\xff tail", 8)),
                                      "username 1 " + hexOf(std::string("alice\0", 6))}));

  auto invokes = pluginLog("invoke allow");
  ASSERT_EQ(invokes.size(), 1u);
  EXPECT_NE(invokes[0].find(" euid=0 "), std::string::npos) << "prompts run as root";
  EXPECT_NE(invokes[0].find(std::string(" right=test.allow client=") + TEST_CLIENT_PATH + " "),
            std::string::npos)
      << invokes[0];
  EXPECT_NE(invokes[0].find("context=none"), std::string::npos);
  // Taken down in order once it allowed, and the plug-in with the host, which leaves on its own
  // once the client has its answer.
  EXPECT_TRUE(waitUntil(
      [&] {
        auto lines = pluginLog();
        return std::find(lines.begin(), lines.end(), "plugin-destroy") != lines.end();
      },
      std::chrono::seconds(30)));
  auto log = pluginLog();
  auto at = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  EXPECT_LT(at("deactivate allow"), at("destroy allow"));
  EXPECT_LT(at("destroy allow"), at("plugin-destroy"));
  EXPECT_LT(at("plugin-destroy"), static_cast<long>(log.size()));
}

TEST_F(AuthdEndToEnd, FailedPasswordCheckIsRetriedUpToTriesThenDenied) {
  script("username=alice\npassword=wrong\n");
  testing_support::writeRule(
      rights, "test.retry",
      mechanismsRule({"TestPlugin:later", "builtin:authenticate,privileged"}, 3));
  startAuthd();

  EXPECT_EQ(ask("test.retry").status, errAuthorizationDenied);
  EXPECT_EQ(pluginLog("invoke later").size(), 3u);
  EXPECT_EQ(pluginLog("destroy later").size(), 3u);
  EXPECT_EQ(pluginLog("create ").size(), 1u) << "one host and one plug-in for the evaluation";
}

TEST_F(AuthdEndToEnd, UserCancelledEndsAtOnce) {
  testing_support::writeRule(
      rights, "test.cancel",
      mechanismsRule({"TestPlugin:cancel", "builtin:authenticate,privileged"}, 3));
  startAuthd();

  EXPECT_EQ(ask("test.cancel").status, errAuthorizationCanceled);
  EXPECT_EQ(pluginLog("invoke cancel").size(), 1u);
}

TEST_F(AuthdEndToEnd, InteractionNotAllowedStartsNoHost) {
  testing_support::writeRule(rights, "test.allow", mechanismsRule({"TestPlugin:allow"}, 1));
  startAuthd();

  EXPECT_EQ(ask("test.allow", kAuthorizationFlagExtendRights).status,
            errAuthorizationInteractionNotAllowed);
  EXPECT_TRUE(pluginLog().empty());
}

TEST_F(AuthdEndToEnd, UnreachableEngineIsAnInternalError) {
  Outcome outcome = ask("test.allow");
  EXPECT_EQ(outcome.status, errAuthorizationInternal);
}

// A plug-in that cannot run ends the evaluation with the internal error, and the engine goes on
// serving.
struct Broken {
  const char* name;
  const char* mechanism;
  const char* script;
};
void PrintTo(const Broken& value, std::ostream* os) { *os << value.name; }

class AuthdBrokenPlugin : public AuthdEndToEnd, public ::testing::WithParamInterface<Broken> {};

TEST_P(AuthdBrokenPlugin, EndsWithInternalErrorAndTheEngineGoesOn) {
  root.writeFile(std::string(kPluginBundle) + "/Broken.bundle/Contents/MacOS/Broken",
                 "not a shared object", 0755);
  testing_support::writeRule(rights, "test.broken", mechanismsRule({GetParam().mechanism}, 3));
  testing_support::writeRule(rights, "test.allow", mechanismsRule({"TestPlugin:allow"}, 1));
  script(GetParam().script);
  startAuthd();

  EXPECT_EQ(ask("test.broken").status, errAuthorizationInternal);
  script("username=alice\npassword=alice pw\n");
  EXPECT_EQ(ask("test.allow").status, errAuthorizationSuccess);
}

INSTANTIATE_TEST_SUITE_P(Plugins, AuthdBrokenPlugin,
                         ::testing::Values(Broken{"Missing", "Missing:invoke", ""},
                                           Broken{"NotLoadable", "Broken:invoke", ""},
                                           Broken{"FactoryRefuses", "TestPlugin:invoke", ""},
                                           Broken{"CreateFails", "TestPlugin:allow",
                                                  "create=fail\n"},
                                           Broken{"Crashes", "TestPlugin:crash", ""},
                                           Broken{"InvokeFails", "TestPlugin:invoke-error", ""},
                                           Broken{"UndefinedResult", "TestPlugin:undefined", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthdEndToEnd, PluginEndingTheHostAfterAllowingStillGrants) {
  testing_support::writeRule(rights, "test.exit",
                             mechanismsRule({"TestPlugin:exit-after-allow", "TestPlugin:allow",
                                             "builtin:authenticate,privileged"},
                                            1));
  startAuthd();

  EXPECT_EQ(ask("test.exit").status, errAuthorizationSuccess);
  EXPECT_EQ(pluginLog("exiting").size(), 1u);
  EXPECT_EQ(pluginLog("invoke allow").size(), 1u) << "a new host ran the next mechanism";
}

TEST_F(AuthdEndToEnd, MechanismWithoutResultWaitsUntilTheClientGoes) {
  testing_support::writeRule(rights, "test.wait", mechanismsRule({"TestPlugin:wait"}, 1));
  startAuthd();

  ChildProcess client({TEST_CLIENT_PATH, "copy", "test.wait"});
  ASSERT_TRUE(waitUntil([&] { return !pluginLog("invoke wait").empty(); }));
  std::smatch pid;
  std::string invoke = pluginLog("invoke wait")[0];
  ASSERT_TRUE(std::regex_search(invoke, pid, std::regex("pid=([0-9]+)")));
  std::string host = "/proc/" + pid[1].str();
  EXPECT_TRUE(client.running());
  EXPECT_TRUE(fs::exists(host));

  client.signal(SIGKILL);
  ASSERT_TRUE(client.wait().has_value());
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(host); })) << "the agent host ends";
  EXPECT_EQ(pluginLog("deactivate wait").size(), 1u);
  EXPECT_EQ(pluginLog("destroy wait").size(), 1u);
  EXPECT_EQ(pluginLog("plugin-destroy").size(), 1u);
}

TEST_F(AuthdEndToEnd, SecondInteractiveEvaluationWaitsForTheFirst) {
  testing_support::writeRule(rights, "test.wait", mechanismsRule({"TestPlugin:wait"}, 1));
  testing_support::writeRule(rights, "test.allow", mechanismsRule({"TestPlugin:allow"}, 1));
  startAuthd();

  ChildProcess first({TEST_CLIENT_PATH, "copy", "test.wait"});
  ASSERT_TRUE(waitUntil([&] { return !pluginLog("invoke wait").empty(); }));
  ChildProcess second({TEST_CLIENT_PATH, "copy", "test.allow"});
  EXPECT_TRUE(second.running());
  first.signal(SIGKILL);
  ASSERT_EQ(second.readValue("status"), "0");

  // The second host started only once the first had gone: no two hosts at once.
  auto log = pluginLog();
  auto at = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  auto secondCreate = std::find_if(log.begin() + 1, log.end(),
                                   [](const std::string& l) { return l.rfind("create ", 0) == 0; });
  ASSERT_NE(secondCreate, log.end());
  EXPECT_LT(at("plugin-destroy"), secondCreate - log.begin());
}

TEST_F(AuthdEndToEnd, ExternalFormMadeByOneProcessIsAcceptedByAnother) {
  testing_support::writeRule(rights, "test.allow", mechanismsRule({"TestPlugin:allow"}, 1));
  startAuthd();

  ChildProcess holder({TEST_CLIENT_PATH, "hold"});
  ASSERT_EQ(holder.readValue("status"), "0");
  auto form = holder.readValue("form");
  ASSERT_TRUE(form.has_value());
  ASSERT_EQ(form->size(), 64u);

  // This process extends the holder's authorization: the hint names the holder, which created it.
  AuthorizationExternalForm external{};
  for (size_t i = 0; i < sizeof external.bytes; ++i) {
    external.bytes[i] = static_cast<char>(std::stoi(form->substr(2 * i, 2), nullptr, 16));
  }
  AuthorizationRef imported = nullptr;
  ASSERT_EQ(AuthorizationCreateFromExternalForm(&external, &imported), errAuthorizationSuccess);
  AuthorizationItem item{"test.allow", 0, nullptr, 0};
  AuthorizationRights wanted{1, &item};
  EXPECT_EQ(AuthorizationCopyRights(imported, &wanted, nullptr, 3, nullptr),
            errAuthorizationSuccess);
  AuthorizationFree(imported, kAuthorizationFlagDefaults);
  auto invokes = pluginLog("invoke allow");
  ASSERT_EQ(invokes.size(), 1u);
  EXPECT_NE(invokes[0].find(std::string("client=") + TEST_CLIENT_PATH + " "), std::string::npos);

  // And another client process does the same.
  ChildProcess importer({TEST_CLIENT_PATH, "import", "test.allow"});
  importer.writeLine(*form);
  EXPECT_EQ(importer.readValue("import"), "0");
  EXPECT_EQ(importer.readValue("status"), "0");

  // Freed with its rights destroyed, the form is stale.
  holder.closeInput();
  EXPECT_EQ(holder.wait(), 0);
  ChildProcess late({TEST_CLIENT_PATH, "import", "test.allow"});
  late.writeLine(*form);
  EXPECT_EQ(late.readValue("import"), std::to_string(errAuthorizationInvalidRef));
}

TEST_F(AuthdEndToEnd, ForgedAndPreviousEngineFormsAreRefused) {
  startAuthd();
  ChildProcess holder({TEST_CLIENT_PATH, "hold"});
  auto form = holder.readValue("form");
  ASSERT_TRUE(form.has_value());

  std::string forged = *form;
  forged[0] = forged[0] == '0' ? '1' : '0';
  ChildProcess forger({TEST_CLIENT_PATH, "import", "test.allow"});
  forger.writeLine(forged);
  EXPECT_EQ(forger.readValue("import"), std::to_string(errAuthorizationInvalidRef));

  // A restarted engine knows nothing of the forms of the one before.
  stopAuthd();
  startAuthd();
  ChildProcess stale({TEST_CLIENT_PATH, "import", "test.allow"});
  stale.writeLine(*form);
  EXPECT_EQ(stale.readValue("import"), std::to_string(errAuthorizationInvalidRef));
}

// The configuration right as the daemon writes it: an administrator, asked for with the rule
// "authenticate-admin", whose credentials come from the "authenticate" right's mechanisms.
class AuthdAdministrator : public AuthdEndToEnd {
 protected:
  void SetUp() override {
    AuthdEndToEnd::SetUp();
    testing_support::writeRule(rights, "com.ziruvod.identity.configure",
                               "<key>class</key><string>rule</string><key>rule</key><array>"
                               "<string>authenticate-admin</string></array>");
  }
};

TEST_F(AuthdAdministrator, StockPromptGrantsAnAdminAndRefusesOthers) {
  startAuthd(
      R"({"answers": [{"action": "ok", "user": "alice", "password": "alice pw"},
                      {"action": "ok", "user": "bob", "password": "bob pw"},
                      {"action": "ok", "user": "bob", "password": "bob pw"},
                      {"action": "ok", "user": "bob", "password": "bob pw"},
                      {"action": "ok", "user": "alice", "password": "not it"},
                      {"action": "cancel"}]})");

  EXPECT_EQ(ask("com.ziruvod.identity.configure").status, errAuthorizationSuccess);
  EXPECT_EQ(ask("com.ziruvod.identity.configure").status, errAuthorizationDenied)
      << "a correct password of someone who is not an administrator, three times";
  EXPECT_EQ(ask("com.ziruvod.identity.configure").status, errAuthorizationCanceled)
      << "a wrong password, then cancel";
}

TEST_F(AuthdAdministrator, PluginInTheAuthenticateRightAnswersForTheAdministrator) {
  testing_support::writeRule(
      rights, "authenticate",
      mechanismsRule({"TestPlugin:allow", "builtin:authenticate,privileged"}, 3));
  startAuthd();

  EXPECT_EQ(ask("com.ziruvod.identity.configure").status, errAuthorizationSuccess);
  auto invokes = pluginLog("invoke allow");
  ASSERT_EQ(invokes.size(), 1u);
  EXPECT_NE(invokes[0].find("right=com.ziruvod.identity.configure "), std::string::npos);

  script("username=bob\npassword=bob pw\n");
  EXPECT_EQ(ask("com.ziruvod.identity.configure").status, errAuthorizationDenied);
  EXPECT_EQ(pluginLog("invoke allow").size(), 4u);
}

TEST_F(AuthdEndToEnd, RespondersThatOthersCouldReadOrWriteAreRefused) {
  for (int mode : {0644, 0620, 0604}) {
    SCOPED_TRACE(mode);
    root.writeFile("/etc/ziruvod/answers.json", R"({"answers": []})", mode);
    chmod(root.path("/etc/ziruvod/answers.json").c_str(), static_cast<mode_t>(mode));
    ChildProcess refused({AUTHD_PATH, "--responder", root.path("/etc/ziruvod/answers.json")});
    EXPECT_EQ(refused.wait(), 1);
  }
}

// The login window signs people in through the login right; its host runs as the agent account.
class AuthdLoginWindow : public AuthdEndToEnd {
 protected:
  std::optional<platform::system::ConsoleUser> consoleUser() const {
    return platform::system::LocalSystemInfo().consoleUser();
  }
  bool consoleIs(const std::string& name, uint32_t uid) const {
    auto user = consoleUser();
    return user && user->name == name && user->uid == uid;
  }
};

// Who is shown a prompt, and whose prompt anyone waits for: root and the person at the console
// are prompted, each waits only behind their own, and the login window behind nobody.
class AuthdTurns : public AuthdLoginWindow {
 protected:
  void SetUp() override {
    AuthdLoginWindow::SetUp();
    testing_support::writeRule(rights, "test.wait", mechanismsRule({"TestPlugin:wait"}, 1));
    testing_support::writeRule(rights, "test.allow", mechanismsRule({"TestPlugin:allow"}, 1));
  }

  // A client running as `uid` in a graphical login session of its own (described as the login
  // window describes a person's session), asking for `right`.
  std::unique_ptr<ChildProcess> askInGraphicalSession(uid_t uid, const std::string& right) {
    return testing_support::startInGraphicalSession({TEST_CLIENT_PATH, "session-copy", right}, {},
                                                    uid, uid, "ask");
  }
};

TEST_F(AuthdTurns, UserAwayFromTheConsoleIsNotPromptedAndHoldsNobody) {
  startAuthd();

  ChildProcess bob({TEST_CLIENT_PATH, "copy", "test.wait"}, {}, 502);
  EXPECT_EQ(bob.readValue("status"), std::to_string(errAuthorizationInteractionNotAllowed));
  EXPECT_EQ(bob.wait(), 0);
  EXPECT_TRUE(pluginLog("create ").empty()) << "no host ran for bob";
  EXPECT_EQ(ask("test.allow").status, errAuthorizationSuccess);
}

TEST_F(AuthdTurns, OpenPromptsHoldNeitherRootNorTheLoginWindow) {
  startAuthd(R"({"answers": [{"action": "ok", "user": "bob", "password": "bob pw"}]})");
  ASSERT_TRUE(platform::loginwindow::writeConsoleUser("alice", 501));

  auto alice = askInGraphicalSession(501, "test.wait");
  ASSERT_TRUE(waitUntil([&] { return pluginLog("invoke wait").size() == 1; }));
  EXPECT_EQ(ask("test.allow").status, errAuthorizationSuccess)
      << "root is answered while alice's prompt is open";

  // Alice may have one more request waiting for hers; one beyond that is not prompted.
  std::unique_ptr<ChildProcess> more[2] = {askInGraphicalSession(501, "test.allow"),
                                           askInGraphicalSession(501, "test.allow")};
  std::optional<std::string> status[2];
  ASSERT_TRUE(waitUntil([&] {
    for (int i = 0; i < 2; ++i) {
      if (!status[i]) status[i] = more[i]->readValue("status", std::chrono::milliseconds(20));
    }
    return status[0] || status[1];
  }));
  const int refused = status[0] ? 0 : 1;
  const int waiting = 1 - refused;
  EXPECT_EQ(status[refused], std::to_string(errAuthorizationInteractionNotAllowed));
  EXPECT_FALSE(status[waiting].has_value());
  EXPECT_TRUE(more[waiting]->running());
  alice->signal(SIGKILL);
  EXPECT_EQ(more[waiting]->readValue("status"), "0") << "its turn came when alice's first ended";

  // With a prompt of alice's and one of root's open, alice hands the console back and the login
  // window signs bob in.
  alice = askInGraphicalSession(501, "test.wait");
  ASSERT_TRUE(waitUntil([&] { return pluginLog("invoke wait").size() == 2; }));
  ChildProcess root({TEST_CLIENT_PATH, "copy", "test.wait"});
  ASSERT_TRUE(waitUntil([&] { return pluginLog("invoke wait").size() == 3; }));
  ASSERT_TRUE(platform::loginwindow::writeLoginWindowAtConsole());
  ChildProcess loginwindow({LOGINWINDOW_PATH});
  EXPECT_TRUE(waitUntil([&] { return consoleIs("bob", 502); }));
  EXPECT_TRUE(root.running());
  // alice's prompt does not stay up in front of bob.
  EXPECT_EQ(alice->readValue("status"), std::to_string(errAuthorizationInteractionNotAllowed));
}

// bob's own graphical login goes on in the background while alice has the console: a process of
// bob's that asks for an administrator is refused at once, so no prompt comes up in front of
// alice (whose answer would have granted it); alice's own ask is prompted.
TEST_F(AuthdTurns, OnlyThePersonAtTheConsoleIsPromptedForAnAdministrator) {
  testing_support::writeRule(rights, "com.ziruvod.identity.configure",
                             "<key>class</key><string>rule</string><key>rule</key><array>"
                             "<string>authenticate-admin</string></array>");
  testing_support::writeRule(
      rights, "authenticate",
      mechanismsRule({"TestPlugin:allow", "builtin:authenticate,privileged"}, 3));
  ASSERT_TRUE(platform::loginwindow::writeConsoleUser("alice", 501));
  startAuthd();

  auto bob = askInGraphicalSession(502, "com.ziruvod.identity.configure");
  EXPECT_EQ(bob->readValue("status"), std::to_string(errAuthorizationInteractionNotAllowed));
  EXPECT_EQ(bob->wait(), 0);
  EXPECT_TRUE(pluginLog("create ").empty()) << "no host started for bob";

  auto alice = askInGraphicalSession(501, "com.ziruvod.identity.configure");
  EXPECT_EQ(alice->readValue("status"), std::to_string(errAuthorizationSuccess));
  EXPECT_EQ(alice->wait(), 0);
  auto invokes = pluginLog("invoke allow");
  ASSERT_EQ(invokes.size(), 1u);
  EXPECT_NE(invokes[0].find("right=com.ziruvod.identity.configure "), std::string::npos);
}

// How a person asks from their graphical login session: a program of theirs through the client
// calls, or their `sudo` through the PAM module (real uid theirs, effective uid root), which asks
// for the sudo right and ends as `sudo` does: without the fallback a refusal stops it, anything
// else goes on to the password (here a module that refuses), and it exits 1 when not approved.
enum class Asker { Program, Sudo };

// One ask of bob's, from a graphical login session of his own.
struct Ask {
  std::unique_ptr<ChildProcess> process;
  bool sudo = false;

  // The status authd answered with; none when none came within `limit`.
  std::optional<std::string> status(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!sudo) return process->readValue("status", limit);
    static const std::string kNotGiven = "pam [default] Ziruvod approval not given (";
    while (auto line = process->readLine(limit)) {
      if (*line == "pam [default] sudo approved with Ziruvod Identity") return "0";
      if (line->rfind(kNotGiven, 0) == 0 && line->back() == ')') {
        return line->substr(kNotGiven.size(), line->size() - kNotGiven.size() - 1);
      }
    }
    return std::nullopt;
  }

  // For a `sudo`: what its authentication came to and the module's lines after the status,
  // then its exit status.
  struct SudoEnd {
    std::optional<int> result;
    std::vector<std::string> lines;
    std::optional<int> exit;
  };
  SudoEnd sudoEnd() {
    SudoEnd end;
    while (auto line = process->readLine()) {
      if (line->rfind("authenticate=", 0) == 0) end.result = std::stoi(line->substr(13));
      if (line->rfind("pam ", 0) == 0) end.lines.push_back(*line);
    }
    end.exit = process->wait();
    return end;
  }
};

class AuthdConsole : public AuthdTurns {
 protected:
  void SetUp() override {
    AuthdTurns::SetUp();
    // The administrator right whose prompt alice would answer with her own name and password.
    testing_support::writeRule(rights, kAdminRight,
                               "<key>class</key><string>rule</string><key>rule</key><array>"
                               "<string>authenticate-admin</string></array>");
    testing_support::writeRule(
        rights, "authenticate",
        mechanismsRule({"TestPlugin:allow", "builtin:authenticate,privileged"}, 3));
    // As the daemon writes them with the fallback off: the approval, then the gate.
    const std::string module = PAM_MODULE_PATH;
    root.writeFile("/etc/pam.d/sudo", "auth       sufficient     " + module +
                                          "\n"
                                          "auth       requisite      " +
                                          module +
                                          " gate\n"
                                          "auth       required       pam_debug.so "
                                          "auth=cred_insufficient\n");
    ASSERT_TRUE(platform::loginwindow::writeConsoleUser("bob", 502));
    // The login window's own prompt signs alice in when it comes up.
    startAuthd(R"({"answers": [{"action": "ok", "user": "alice", "password": "alice pw"}]})");
  }

  // bob asks for `right` (a program of his) or for the sudo right, whose rule runs `mechanisms`
  // (his `sudo`).
  Ask ask(Asker asker, const std::string& right, const std::vector<std::string>& mechanisms) {
    if (asker == Asker::Program) return {askInGraphicalSession(502, right), false};
    testing_support::writeRule(rights, kSudoRight, mechanismsRule(mechanisms, 3));
    auto sudo = testing_support::startInGraphicalSession(
        {PAM_SUDO_DRIVER_PATH, "--session", "--confdir", root.path("/etc/pam.d"), "--user", "bob",
         "--ruid", "502", "--tries", "3"},
        {"ZIRUVOD_LOG_STDERR=1"}, std::nullopt, 502, "go");
    return {std::move(sudo), true};
  }

  // bob's prompt that nobody answers, open at the console.
  Ask openPrompt(Asker asker) {
    Ask open = ask(asker, "test.wait", {"TestPlugin:wait"});
    EXPECT_TRUE(waitUntil([&] { return pluginLog("invoke wait").size() == 1; }));
    return open;
  }

  // An ask of bob's for an administrator (or his `sudo`, which alice's name and password would
  // approve) waiting for its turn behind his open prompt: of two asks, the one turned away at once
  // shows the other is the one waiting.
  Ask queued(Asker asker) {
    Ask asks[2] = {
        ask(asker, kAdminRight, {"TestPlugin:allow", "builtin:authenticate,privileged"}),
        ask(asker, kAdminRight, {"TestPlugin:allow", "builtin:authenticate,privileged"})};
    std::optional<std::string> status[2];
    EXPECT_TRUE(waitUntil([&] {
      for (int i = 0; i < 2; ++i) {
        if (!status[i]) status[i] = asks[i].status(std::chrono::milliseconds(20));
      }
      return status[0] || status[1];
    }));
    const int refused = status[0] ? 0 : 1;
    EXPECT_EQ(status[refused], std::to_string(errAuthorizationInteractionNotAllowed));
    EXPECT_FALSE(status[1 - refused].has_value());
    return std::move(asks[1 - refused]);
  }

  static std::string hostOf(const std::string& invoke) {
    std::smatch pid;
    if (!std::regex_search(invoke, pid, std::regex("pid=([0-9]+)"))) return "";
    return "/proc/" + pid[1].str();
  }

  static constexpr const char* kAdminRight = "com.ziruvod.identity.configure";
  static constexpr const char* kSudoRight = "com.ziruvod.identity.sudo";
};

// A `sudo` not approved for want of a person to ask goes on to the password, even with the
// fallback off: the gate stops only a refusal. Here the password is refused, so it exits 1.
void expectSudoWentOnToThePassword(Ask& sudo) {
  auto end = sudo.sudoEnd();
  EXPECT_EQ(end.result, PAM_CRED_INSUFFICIENT);
  EXPECT_TRUE(end.lines.empty()) << "no refusal at the gate: " << end.lines.front();
  EXPECT_EQ(end.exit, 1);
}

// bob is at the console with a prompt of his open and, behind it, an ask for an administrator or
// his `sudo`; then the console passes away from him. Nobody at the console afterwards is shown
// his prompts, and whatever they type into one grants him nothing.
enum class Pass { ToAlice, ToTheLoginWindow, LoginWindowSignsAliceIn };

class AuthdConsolePasses : public AuthdConsole,
                           public ::testing::WithParamInterface<std::tuple<Pass, Asker>> {
 protected:
  Asker asker() const { return std::get<1>(GetParam()); }

  void passConsole() {
    switch (std::get<0>(GetParam())) {
      case Pass::ToAlice:
        ASSERT_TRUE(platform::loginwindow::writeConsoleUser("alice", 501));
        break;
      case Pass::ToTheLoginWindow:
        ASSERT_TRUE(platform::loginwindow::writeLoginWindowAtConsole());
        break;
      case Pass::LoginWindowSignsAliceIn:
        ASSERT_TRUE(platform::loginwindow::writeLoginWindowAtConsole());
        loginwindow = std::make_unique<ChildProcess>(std::vector<std::string>{LOGINWINDOW_PATH});
        ASSERT_TRUE(waitUntil([&] { return consoleIs("alice", 501); }));
        break;
    }
  }

  std::unique_ptr<ChildProcess> loginwindow;
};

TEST_P(AuthdConsolePasses, QueuedAskIsNotPromptedWhenItsTurnComes) {
  Ask open = openPrompt(Asker::Program);
  Ask waiting = queued(asker());
  ASSERT_NO_FATAL_FAILURE(passConsole());
  open.process->signal(SIGKILL);

  EXPECT_EQ(waiting.status(), std::to_string(errAuthorizationInteractionNotAllowed));
  if (waiting.sudo) {
    expectSudoWentOnToThePassword(waiting);
  } else {
    EXPECT_EQ(waiting.process->wait(), 0);
  }
  EXPECT_TRUE(pluginLog("invoke allow").empty()) << "no prompt was shown for bob's turn";
  EXPECT_EQ(pluginLog("create ").size(), 1u) << "no host started for it";
}

TEST_P(AuthdConsolePasses, OpenPromptEndsAndItsLaneGoesOn) {
  Ask open = openPrompt(asker());
  const std::string host = hostOf(pluginLog("invoke wait")[0]);
  ASSERT_FALSE(host.empty());
  Ask waiting = queued(Asker::Program);
  ASSERT_NO_FATAL_FAILURE(passConsole());

  // Nobody touched it: the prompt ends on its own, and its host takes it down and leaves.
  EXPECT_EQ(open.status(), std::to_string(errAuthorizationInteractionNotAllowed));
  if (open.sudo) {
    expectSudoWentOnToThePassword(open);
  } else {
    EXPECT_EQ(open.process->wait(), 0);
  }
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(host); }));
  EXPECT_EQ(pluginLog("deactivate wait").size(), 1u);
  // The ask behind it had its turn, and was not prompted either.
  EXPECT_EQ(waiting.status(), std::to_string(errAuthorizationInteractionNotAllowed));
  EXPECT_TRUE(pluginLog("invoke allow").empty());

  // bob, back at the console, finds his lane free.
  ASSERT_TRUE(platform::loginwindow::writeConsoleUser("bob", 502));
  auto again = askInGraphicalSession(502, "test.allow");
  EXPECT_EQ(again->readValue("status"), std::to_string(errAuthorizationSuccess));
  EXPECT_EQ(pluginLog("invoke allow").size(), 1u);
}

std::string askerName(Asker asker) { return asker == Asker::Program ? "Program" : "Sudo"; }

INSTANTIATE_TEST_SUITE_P(Console, AuthdConsolePasses,
                         ::testing::Combine(::testing::Values(Pass::ToAlice, Pass::ToTheLoginWindow,
                                                              Pass::LoginWindowSignsAliceIn),
                                            ::testing::Values(Asker::Program, Asker::Sudo)),
                         [](const auto& info) {
                           const Pass pass = std::get<0>(info.param);
                           return std::string(pass == Pass::ToAlice ? "ToAlice"
                                              : pass == Pass::ToTheLoginWindow
                                                  ? "ToTheLoginWindow"
                                                  : "LoginWindowSignsAliceIn") +
                                  askerName(std::get<1>(info.param));
                         });

// The console file is written again with bob still at it: his prompts go on as before.
class AuthdConsoleStays : public AuthdConsole, public ::testing::WithParamInterface<Asker> {};

TEST_P(AuthdConsoleStays, RequesterStillAtTheConsoleIsPromptedInTurn) {
  Ask open = openPrompt(Asker::Program);
  Ask waiting = queued(GetParam());
  ASSERT_TRUE(platform::loginwindow::writeConsoleUser("bob", 502));
  EXPECT_EQ(AuthdEndToEnd::ask("test.allow").status, errAuthorizationSuccess)
      << "root's ask, meanwhile";
  EXPECT_TRUE(open.process->running()) << "bob's prompt is still open";
  EXPECT_FALSE(open.status(std::chrono::milliseconds(20)).has_value());
  open.process->signal(SIGKILL);

  EXPECT_EQ(waiting.status(), std::to_string(errAuthorizationSuccess))
      << "alice, an administrator, answered bob's prompt at his console";
  const std::string right = waiting.sudo ? kSudoRight : kAdminRight;
  EXPECT_EQ(pluginLog("invoke allow").size(), 2u);
  EXPECT_NE(pluginLog("invoke allow")[1].find("right=" + right + " "), std::string::npos);
  if (waiting.sudo) {
    auto end = waiting.sudoEnd();
    EXPECT_EQ(end.result, PAM_SUCCESS);
    EXPECT_EQ(end.exit, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Console, AuthdConsoleStays, ::testing::Values(Asker::Program, Asker::Sudo),
                         [](const auto& info) { return askerName(info.param); });

// authd's log as it writes it (on standard error), read by the test.
class AuthdLog : public AuthdTurns {
 protected:
  void startLoggingAuthd(const std::string& uiScript = "") {
    const std::string path = root.path("/var/log/authd.log");
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // authd takes this process's standard error and environment when it starts.
    int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    close(file);
    setenv("ZIRUVOD_LOG_STDERR", "1", 1);
    startAuthd("", uiScript);
    unsetenv("ZIRUVOD_LOG_STDERR");
    dup2(saved, STDERR_FILENO);
    close(saved);
    logPath = path;
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string logPath;
};

TEST_F(AuthdLog, ClientTextNeitherForgesNorFloodsIt) {
  ASSERT_TRUE(platform::loginwindow::writeConsoleUser("alice", 501));
  ASSERT_NO_FATAL_FAILURE(startLoggingAuthd());
  const auto before = logLines().size();

  // bob, away from the console, asks 200 times for a right whose name would write a line of its
  // own and clear the terminal of whoever reads the log.
  const std::string forged = "test.wait\nauthd [error] uid 0 FORGED LINE\x1b[2J";
  ChildProcess bob({TEST_CLIENT_PATH, "copy", forged, "3", "200"}, {}, 502);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(bob.readValue("status"), std::to_string(errAuthorizationInteractionNotAllowed)) << i;
  }
  EXPECT_EQ(bob.wait(), 0);
  // Then carol, once.
  ChildProcess carol({TEST_CLIENT_PATH, "copy", "test.wait"}, {}, 503);
  EXPECT_EQ(carol.readValue("status"), std::to_string(errAuthorizationInteractionNotAllowed));
  EXPECT_EQ(carol.wait(), 0);
  stopAuthd();

  const std::string escaped = "test.wait\\nauthd [error] uid 0 FORGED LINE\\x1b[2J";
  auto lines = logLines();
  std::vector<std::string> asked(lines.begin() + static_cast<long>(before), lines.end());
  const std::string path = TEST_CLIENT_PATH;
  EXPECT_EQ(std::count(asked.begin(), asked.end(),
                       "authd [debug] uid 502 is not at the console: no prompt for " + escaped),
            1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(),
                       "authd [info] " + escaped + " for " + path + ": -60007"),
            1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(),
                       "authd [debug] uid 503 is not at the console: no prompt for test.wait"),
            1)
      << "another uid is still logged in full";
  EXPECT_EQ(
      std::count(asked.begin(), asked.end(), "authd [info] test.wait for " + path + ": -60007"), 1);
  // bob's other asks are counted, logged as authd stops; nothing else of theirs is written.
  EXPECT_EQ(std::count(asked.begin(), asked.end(),
                       "authd [info] evaluations: 199 more from uid 502 in the last 60 s"),
            1);
  EXPECT_LE(asked.size(), 8u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("authd [error] uid 0 FORGED", 0), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

// The login window asks as root, once for each sign-in: each of its evaluations is news.
TEST_F(AuthdLog, RootsEvaluationsAreLoggedEachTimeOthersAreCounted) {
  ASSERT_TRUE(platform::loginwindow::writeConsoleUser("alice", 501));
  ASSERT_NO_FATAL_FAILURE(startLoggingAuthd());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ask("test.allow").status, errAuthorizationSuccess) << i;
  ChildProcess bob({TEST_CLIENT_PATH, "copy", "test.wait", "3", "50"}, {}, 502);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(bob.readValue("status"), std::to_string(errAuthorizationInteractionNotAllowed)) << i;
  }
  EXPECT_EQ(bob.wait(), 0);
  stopAuthd();

  const std::string path = TEST_CLIENT_PATH;
  auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "authd [info] test.allow for " + path + ": 0"),
            5);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "authd [info] test.wait for " + path + ": -60007"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "authd [info] evaluations: 49 more from uid 502 in the last 60 s"),
            1);
}

// The login window's host runs as the agent account and holds the null device as its standard
// error: its lines go into a file of that account's own in the folder root names for it
// (ZIRUVOD_USER_LOG_DIR), which root's processes never open. The folder here is like /tmp: any
// account may put something in it.
class AuthdAgentLog : public AuthdLog {
 protected:
  void SetUp() override {
    AuthdLog::SetUp();
    testing_support::writeRule(
        rights, "system.login.console",
        mechanismsRule({"TestPlugin:allow", "builtin:authenticate,privileged"}, 10000));
    folder = root.path("/var/log/users");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    file = folder + "/" + std::to_string(kAgentUid) + ".log";
  }

  // authd, logging into a file of root's, starts the login window's host with a UI script that
  // makes it log a line as soon as it runs; the login window signs alice in through it.
  void signInThroughTheHost() {
    root.writeFile("/etc/ziruvod/authd-ui-script", "wait no-such-widget\n", 0600);
    setenv("ZIRUVOD_USER_LOG_DIR", folder.c_str(), 1);
    startLoggingAuthd(root.path("/etc/ziruvod/authd-ui-script"));
    unsetenv("ZIRUVOD_USER_LOG_DIR");
    if (HasFatalFailure()) return;
    ChildProcess loginwindow({LOGINWINDOW_PATH});
    ASSERT_TRUE(waitUntil([&] { return consoleIs("alice", 501); }))
        << "the sign-in did not go through the host";
    stopAuthd();
  }

  // Read as root from a folder every account may write: never through a link or from a FIFO.
  static std::string contents(const std::string& path) {
    return platform::readFile(path).value_or("");
  }

  static constexpr char kHostLine[] = "agent [default] the UI script runs 1 steps";
  std::string folder, file;
};

TEST_F(AuthdAgentLog, TheLoginWindowsHostLogsIntoAFileOfTheAgentAccountsOwn) {
  ASSERT_NO_FATAL_FAILURE(signInThroughTheHost());

  EXPECT_NE(contents(file).find(kHostLine), std::string::npos) << contents(file);
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kAgentUid);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // root's own log holds none of the host's lines; authd made nothing in the folder.
  const auto rootsLog = logLines();
  ASSERT_FALSE(rootsLog.empty());
  for (const std::string& line : rootsLog) EXPECT_NE(line.rfind("agent ", 0), 0u) << line;
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// Whatever another account put where the host's file goes, the host neither waits on it nor
// follows it: the sign-in goes through and nothing is written through it.
class AuthdAgentLogPlanted : public AuthdAgentLog, public ::testing::WithParamInterface<bool> {};

TEST_P(AuthdAgentLogPlanted, NeitherHoldsNorRedirectsTheHost) {
  const bool fifo = GetParam();
  // A file of the agent account's that a link could lead the host to.
  const std::string elsewhere = root.path("/var/tmp/agent-file");
  fs::create_directories(root.path("/var/tmp"));
  std::ofstream{elsewhere};
  ASSERT_EQ(chown(elsewhere.c_str(), kAgentUid, kAgentUid), 0);
  if (fifo) {
    ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  } else {
    ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
  }
  ASSERT_EQ(lchown(file.c_str(), 502, 20), 0);

  ASSERT_NO_FATAL_FAILURE(signInThroughTheHost());

  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
  EXPECT_EQ(contents(elsewhere), "");
}

INSTANTIATE_TEST_SUITE_P(Planted, AuthdAgentLogPlanted, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FifoNobodyReads" : "LinkToAFileOfTheAgentAccount";
                         });

// The time a prompt is given runs on the engine's clock: the engine in this process, with a
// manual clock, over the real agent host and the test plug-in.
class AuthdPromptTime : public AuthdEndToEnd {
 protected:
  void SetUp() override {
    AuthdEndToEnd::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
  }
  void TearDown() override {
    close(client[0]);
    close(client[1]);
  }

  std::future<platform::authorization::Evaluation> evaluate(const std::string& right) {
    platform::authorization::EvaluationRequest request;
    request.rights = {right};
    request.flags = 3;
    request.client = {getpid(), 0, 0, "/usr/bin/sudo"};
    request.clientFd = client[0];
    return std::async(std::launch::async, [this, request] { return engine.evaluate(request); });
  }

  int client[2] = {-1, -1};
  platform::ManualClock clock;
  platform::authorization::ProcessAgentLauncher launcher{AGENT_HOST_PATH, directory, nullptr,
                                                         nullptr, clock};
  platform::authorization::Engine engine{rights, directory, launcher};
};

TEST_F(AuthdPromptTime, PromptNobodyAnswersEndsCancelled) {
  testing_support::writeRule(rights, "test.wait", mechanismsRule({"TestPlugin:wait"}, 3));
  platform::log::Capture capture;
  auto evaluation = evaluate("test.wait");
  ASSERT_TRUE(waitUntil([&] { return !pluginLog("invoke wait").empty(); }));
  ASSERT_TRUE(clock.awaitWaiters(1));

  clock.advance(platform::authorization::kPromptLimit - std::chrono::seconds(1));
  EXPECT_EQ(evaluation.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(evaluation.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(evaluation.get().status, errAuthorizationCanceled);
  EXPECT_TRUE(capture.contains("nobody answered the prompt for test.wait in 300 s; it ends"));
  // The host takes the prompt down and leaves (after the answer went out); no other try was made.
  EXPECT_TRUE(waitUntil([&] { return !pluginLog("plugin-destroy").empty(); }));
  EXPECT_EQ(pluginLog("deactivate wait").size(), 1u);
  EXPECT_EQ(pluginLog("plugin-destroy").size(), 1u);
  EXPECT_EQ(pluginLog("invoke wait").size(), 1u);
}

// A host program that cannot be started fails the evaluation at once, and says why.
TEST_F(AuthdEndToEnd, AHostThatCannotStartFailsTheEvaluationAndIsLogged) {
  testing_support::writeRule(rights, "test.right", mechanismsRule({"TestPlugin:allow"}, 3));
  const std::string missing = root.path("/usr/libexec/no-such-host");
  platform::authorization::ProcessAgentLauncher launcher{missing, directory, nullptr};
  platform::authorization::Engine engine{rights, directory, launcher};
  platform::log::Capture capture;
  platform::authorization::EvaluationRequest request;
  request.rights = {"test.right"};
  request.flags = 3;
  request.client = {getpid(), 0, 0, "/usr/bin/sudo"};
  EXPECT_EQ(engine.evaluate(request).status, errAuthorizationInternal);
  EXPECT_TRUE(capture.contains("the agent host " + missing +
                               " could not start: No such file or directory"));
}

TEST_F(AuthdPromptTime, LoginWindowWaitsForWhoeverComes) {
  testing_support::writeRule(rights, "system.login.console",
                             mechanismsRule({"TestPlugin:wait"}, 1));
  auto evaluation = evaluate("system.login.console");
  ASSERT_TRUE(waitUntil([&] { return !pluginLog("invoke wait").empty(); }));
  EXPECT_EQ(clock.waiters(), 0u) << "no time is set for it";
  clock.advance(10 * platform::authorization::kPromptLimit);
  EXPECT_EQ(evaluation.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  close(client[1]);
  client[1] = -1;
  ASSERT_EQ(evaluation.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(evaluation.get().aborted);
}

TEST_F(AuthdLoginWindow, StockRuleSignsAUserInAndTheConsoleComesBack) {
  startAuthd(
      R"({"answers": [{"action": "ok", "user": "alice", "password": "alice pw"},
                      {"action": "ok", "user": "bob", "password": "wrong"},
                      {"action": "ok", "user": "bob", "password": "bob pw"}]})");
  ChildProcess loginwindow({LOGINWINDOW_PATH});
  ASSERT_TRUE(waitUntil([&] { return consoleIs("alice", 501); }));

  // Handing the console back through the login framework shows the login window again.
  ASSERT_NO_FATAL_FAILURE(testing_support::switchToLoginWindow(LOGIN_FRAMEWORK_PATH));

  // A wrong password is tried again by the stock rule; then bob is at the console.
  ASSERT_TRUE(waitUntil([&] { return consoleIs("bob", 502); }));
  EXPECT_TRUE(loginwindow.running());
}

TEST_F(AuthdLoginWindow, PluginAtTheLoginWindowRunsAsTheAgentAccount) {
  testing_support::writeRule(
      rights, "system.login.console",
      mechanismsRule(
          {"builtin:policy-banner", "TestPlugin:allow", "builtin:authenticate,privileged"}, 10000));
  startAuthd();
  ChildProcess loginwindow({LOGINWINDOW_PATH});
  ASSERT_TRUE(waitUntil([&] { return consoleIs("alice", 501); }));

  auto invokes = pluginLog("invoke allow");
  ASSERT_FALSE(invokes.empty());
  EXPECT_NE(invokes[0].find(" euid=" + std::to_string(kAgentUid) + " "), std::string::npos)
      << invokes[0];
  EXPECT_NE(invokes[0].find(std::string("right=system.login.console client=") + LOGINWINDOW_PATH),
            std::string::npos)
      << invokes[0];
}

// People's `sudo`s that keep their connections to authd (stopped, say) count as theirs: each user
// holds at most their own share, and what users hold leaves root's reserve free, so the login
// window is still answered for whoever signs in next. authd is given few descriptors, so that a
// short run fills them.
class AuthdCrowded : public AuthdLoginWindow, public ::testing::WithParamInterface<int> {};

TEST_P(AuthdCrowded, LoginWindowIsAnsweredWhileUsersSudosHoldTheirConnections) {
  startAuthd(R"({"answers": [{"action": "ok", "user": "alice", "password": "alice pw"}]})");
  rlimit few{64, 64};
  ASSERT_EQ(prlimit(authd->pid(), RLIMIT_NOFILE, &few, nullptr), 0);

  // Each user starts more set-uid clients than authd has descriptors; each keeps its connection.
  std::vector<std::unique_ptr<ChildProcess>> sudos;
  for (int user = 0; user < GetParam(); ++user) {
    for (int i = 0; i < 64; ++i) {
      sudos.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
          TEST_CLIENT_PATH, "--ruid", std::to_string(501 + user), "hold"}));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t kept = 0;
  for (auto& sudo : sudos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto status = sudo->readValue("status", std::max(left, std::chrono::milliseconds(0)));
    ASSERT_TRUE(status.has_value()) << "authd answers no more connections";
    kept += *status == "0";
    sudo->signal(SIGSTOP);
  }
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, 32u * static_cast<size_t>(GetParam()));

  ChildProcess loginwindow({LOGINWINDOW_PATH});
  EXPECT_TRUE(waitUntil([&] { return consoleIs("alice", 501); }))
      << "the login window's ask was not answered";
}

INSTANTIATE_TEST_SUITE_P(Users, AuthdCrowded, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? "OneUser" : "TwoUsers";
                         });

}  // namespace
