// Administrator and sudo approvals end to end: a program named `sudo` in alice's graphical session
// runs the PAM stack the daemon wrote; the module asks the real authd for the sudo right, whose
// rule runs the installed plug-in in the agent host (as root), which shows the approval panel; the
// UI script acts in the panel as alice would; the daemon answers against the identity-service
// stand-in; the privileged check after the panel verifies what it wrote.

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/authorization/authorization.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/base32.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/ui_script/ui_script.h"
#include "tests/e2e/daemon_e2e_fixture.h"

namespace {

namespace fs = std::filesystem;
using daemon_e2e::Dict;
using testing_support::ChildProcess;
using testing_support::UiScript;

constexpr char kModule[] = "/usr/local/lib/pam/pam_ziruvod.so.2";

class ApprovalE2E : public daemon_e2e::DaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{AGENT_HOST_PATH, "com.apple.SecurityAgent", "", "apple"},
            {FAKE_HELPER_PATH, "com.ziruvod.dudadoza", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (const char* dir : {"/usr", "/usr/bin", "/usr/local", "/usr/local/lib",
                            "/usr/local/lib/pam", "/var/log", "/var/run/ziruvod-audit"}) {
      fs::create_directories(root.path(dir));
      ASSERT_EQ(chmod(root.path(dir).c_str(), 0755), 0);
    }
    install(PAM_MODULE_PATH, kModule, 0444);
    install(PAM_SUDO_DRIVER_PATH, "/usr/bin/sudo", 0755);
    daemon_e2e::installVarovuruz(root, CMAKE_COMMAND_PATH, BUILD_DIR);
    if (HasFatalFailure()) return;

    macAccount("alice", 501, "alice pw");
    serviceUser("alice");
    root.writeFile("/var/run/ziruvod-console-user", "alice 501\n");
    root.writeFile("/etc/pam.d/sudo",
                   "auth       include        " + root.path("/etc/pam.d/sudo_local") +
                       "\n"
                       "auth       required       pam_debug.so auth=cred_insufficient\n");
    // The system's administrator prompt, whose password step the daemon hands to the plug-in.
    testing_support::writeRule(rights, "authenticate",
                               testing_support::mechanismsRule(
                                   {"builtin:authenticate", "builtin:authenticate,privileged"}, 3));
    // With the module in place the daemon writes the sudo lines.
    sudoFallback(true);
    shots = testing_support::agentDirectory("/var/tmp/approval", 0);
  }

  void install(const std::string& from, const std::string& to, mode_t mode) {
    fs::copy_file(from, root.path(to), fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(root.path(to).c_str(), mode), 0);
  }

  void sudoFallback(bool on) {
    configure({std::string("sudo-fallback=") + (on ? "true" : "false")});
    ASSERT_NE(root.readFile("/etc/pam.d/sudo_local").find(root.path(kModule)), std::string::npos)
        << root.readFile("/etc/pam.d/sudo_local");
  }

  // alice runs `sudo` in her graphical login session (real uid hers, effective uid root; three
  // tries, as `sudo` makes) while authd runs `script` in its agent hosts; the PAM result of its
  // last try.
  int sudo(const UiScript& script) {
    testing_support::AuthdProcess authd(AUTHD_PATH, "", script.write());
    EXPECT_TRUE(authd.ready());
    auto run = testing_support::startInGraphicalSession(
        {root.path("/usr/bin/sudo"), "--session", "--confdir", root.path("/etc/pam.d"), "--user",
         "alice", "--ruid", "501", "--tries", "3"},
        {"ZIRUVOD_LOG_STDERR=1"}, std::nullopt, 501, "go");
    std::optional<int> result;
    while (auto line = run->readLine(std::chrono::seconds(120))) {
      if (line->rfind("authenticate=", 0) == 0) result = std::stoi(line->substr(13));
    }
    EXPECT_EQ(run->wait(), result == PAM_SUCCESS ? 0 : 1);
    EXPECT_TRUE(result.has_value()) << root.readFile("/daemon.log");
    return result.value_or(-1);
  }

  // An administrator prompt of a client program: the status and the context it got back.
  struct Outcome {
    int status = 1;
    std::map<std::string, std::string> items;
  };
  Outcome adminPrompt(const UiScript& script) {
    testing_support::AuthdProcess authd(AUTHD_PATH, "", script.write());
    EXPECT_TRUE(authd.ready());
    return askAdmin(AUTHD_TEST_CLIENT_PATH);
  }
  // One administrator prompt of the program at `client`, to the authd running.
  Outcome askAdmin(const std::string& client) {
    ChildProcess run({client, "copy", "authenticate", "3"});
    Outcome outcome;
    auto status = run.readValue("status", std::chrono::seconds(120));
    EXPECT_TRUE(status.has_value());
    if (status) outcome.status = std::stoi(*status);
    run.closeInput();
    run.wait();
    return outcome;
  }

  std::vector<testing_support::UiObject> dump(const std::string& name) {
    return testing_support::readUiDump(shots + "/" + name);
  }
  std::string textOf(const std::vector<testing_support::UiObject>& objects,
                     const std::string& name) {
    auto found = testing_support::findUiObject(objects, name);
    return found ? found->text : "<missing " + name + ">";
  }
  // Keeps the panel the script saved beside the other screenshots.
  void keepShot(const std::string& as) {
    const std::string shot = shots + "/PrivilegePrompt.png";
    ASSERT_TRUE(fs::exists(shot));
    const std::string kept =
        testing_support::keepScreenshot(shot, std::string(SCREENSHOT_DIR) + "/" + as + ".png");
    EXPECT_EQ(QImage(QString::fromStdString(kept)).width(), 540);
  }

  // The code alice's phone shows now for this Mac.
  std::string offlineCode() {
    auto secret = keychainItem("otp:alice");
    EXPECT_TRUE(secret);
    auto key = platform::Base32::decode(secret.value_or(""));
    EXPECT_TRUE(key);
    return testing_support::oneTimeCode(key.value_or(""), testing_support::currentStep());
  }

  platform::authorization::RightsDatabase rights;
  std::string shots;
};

TEST_F(ApprovalE2E, QrCodeApprovedAtTheServiceApprovesSudo) {
  linkByQR("alice", "alice pw");
  standin->autoApproveSignins("alice", 2);
  UiScript script;
  script.wait("qrView").dump(shots + "/qr.txt").save(shots);
  EXPECT_EQ(sudo(script), PAM_SUCCESS);
  auto objects = dump("qr.txt");
  EXPECT_EQ(textOf(objects, "titleLabel"), "sudo in Terminal");
  EXPECT_EQ(textOf(objects, "purposeLabel"), "wants administrator approval to run a command.");
  EXPECT_EQ(textOf(objects, "accountLabel"), "alice");
  auto qr = testing_support::findUiObject(objects, "qrView");
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->image, "140x140");
  keepShot("approval-e2e-qr");
}

TEST_F(ApprovalE2E, PushClickedInThePanelApprovesSudo) {
  linkByQR("alice", "alice pw");
  UiScript script;
  script.wait("qrView").click("segment1").wait("pushDetail").dump(shots + "/push.txt");
  EXPECT_EQ(sudo(script), PAM_SUCCESS);
  EXPECT_GE(standin->requests(daemon_e2e::Endpoint::MfaRequest).size(), 1u);
}

TEST_F(ApprovalE2E, OfflineCodeApprovesSudoWhileTheServiceIsAway) {
  linkByQR("alice", "alice pw");
  standin->stop();
  UiScript script;
  script.wait("codeField")
      .set("codeField", offlineCode())
      .dump(shots + "/offline.txt")
      .click("approveButton");
  EXPECT_EQ(sudo(script), PAM_SUCCESS);
  EXPECT_EQ(textOf(dump("offline.txt"), "statusLabel"), "Rorezov cannot be reached.");
}

TEST_F(ApprovalE2E, TouchIdSignedByTheSessionHelperApprovesSudo) {
  linkByQR("alice", "alice pw");
  // alice's session helper, which signs Touch ID challenges.
  ChildProcess helper({FAKE_HELPER_PATH}, {}, 501);
  ASSERT_EQ(helper.readLine(std::chrono::seconds(10)), std::optional<std::string>("ready"));
  auto touchId = [] {
    auto status = daemon_e2e::agent({{"cmd", "status"}, {"mode", "privilege"}});
    return status ? (*status)["touchId"] : std::string();
  };
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return touchId() == "setup"; }, std::chrono::seconds(30)));
  // Turned on at an approval: the next one creates the key.
  ASSERT_EQ(daemon_e2e::agent({{"cmd", "touchIdSetup"}}), (Dict{{"ok", "true"}}));
  auto started = daemon_e2e::agent({{"cmd", "qrStart"}, {"mode", "privilege"}});
  ASSERT_TRUE(started && (*started)["ok"] == "true");
  standin->approveSignin(standin->issuedTokens().back(), "alice");
  auto approved = daemon_e2e::agent({{"cmd", "qrPoll"}, {"id", (*started)["id"]}});
  ASSERT_TRUE(approved && (*approved)["state"] == "approved");
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return touchId() == "ready"; }, std::chrono::seconds(30)));

  UiScript script;
  script.wait("touchPane").dump(shots + "/touchid.txt");
  EXPECT_EQ(sudo(script), PAM_SUCCESS);
  auto objects = dump("touchid.txt");
  auto segment = testing_support::findUiObject(objects, "segment3");
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->text, "Touch ID");
}

TEST_F(ApprovalE2E, AnAccountNotLinkedYetIsLinkedWithItsMacPasswordAndApproves) {
  standin->autoApproveSignins("alice", 2);
  UiScript script;
  script.wait("passwordField")
      .dump(shots + "/link.txt")
      .set("passwordField", "alice pw")
      .click("linkButton");
  EXPECT_EQ(sudo(script), PAM_SUCCESS);
  EXPECT_TRUE(stateFile()["users"].contains("alice")) << "linked now";
}

TEST_F(ApprovalE2E, MacPasswordWhereTheConfigurationAllowsIt) {
  standin->stop();  // not linked and the service away: the daemon allows the macOS password
  UiScript script;
  script.wait("fallbackField").set("fallbackField", "alice pw").click("fallbackButton");
  EXPECT_EQ(sudo(script), PAM_SUCCESS);
}

// Each wrong try ends its panel; the rule's next try shows a new one, in the same host. `fresh`
// waits for that new panel's field: a plain wait would find the closing panel's.
UiScript& wrongPasswordTry(UiScript& script, const std::string& dumpFile) {
  return script.fresh("fallbackField")
      .dump(dumpFile)
      .set("fallbackField", "not alice pw")
      .click("fallbackButton");
}

TEST_F(ApprovalE2E, AWrongMacPasswordIsAskedForAgainUntilTheRuleRunsOutOfTries) {
  standin->stop();
  for (bool fallback : {true, false}) {
    sudoFallback(fallback);
    UiScript script;
    for (int n = 1; n <= 3; ++n) {
      const std::string file = shots + "/try" + std::to_string(n) + ".txt";
      fs::remove(file);
      wrongPasswordTry(script, file);
    }
    // After the third try the sudo right is denied, like a cancel: `sudo` falls through to the
    // rest of its stack, which refuses here, or stops at the gate.
    EXPECT_EQ(sudo(script), fallback ? PAM_CRED_INSUFFICIENT : PAM_AUTH_ERR) << fallback;
    for (int n = 1; n <= 3; ++n) {
      auto objects = dump("try" + std::to_string(n) + ".txt");
      EXPECT_EQ(textOf(objects, "titleLabel"), "sudo in Terminal") << n;
      auto field = testing_support::findUiObject(objects, "fallbackField");
      ASSERT_TRUE(field) << n;
      EXPECT_TRUE(field->visible && field->enabled) << n;
      EXPECT_EQ(field->text, "") << "try " << n << " starts with an empty field";
    }
  }
}

TEST_F(ApprovalE2E, TheRightMacPasswordOnTheSecondTryApproves) {
  standin->stop();
  UiScript script;
  wrongPasswordTry(script, shots + "/first.txt")
      .fresh("fallbackField")
      .set("fallbackField", "alice pw")
      .click("fallbackButton");
  EXPECT_EQ(sudo(script), PAM_SUCCESS);
  EXPECT_TRUE(testing_support::findUiObject(dump("first.txt"), "fallbackField"));
}

TEST_F(ApprovalE2E, CancelFallsThroughOrStopsAtTheGate) {
  linkByQR("alice", "alice pw");
  for (bool fallback : {true, false}) {
    sudoFallback(fallback);
    UiScript script;
    script.wait("qrView").click("cancelButton");
    EXPECT_EQ(sudo(script), fallback ? PAM_CRED_INSUFFICIENT : PAM_AUTH_ERR) << fallback;
  }
}

// The asking program's bundle is its own user's: a FIFO as its Info.plist holds neither its panel,
// which names the folder instead, nor the prompts that come after it.
TEST_F(ApprovalE2E, AnInfoPlistThatIsAFifoHoldsNoPrompt) {
  linkByQR("alice", "alice pw");
  const std::string contents = "/Applications/Held.app/Contents";
  fs::create_directories(root.path(contents + "/MacOS"));
  install(AUTHD_TEST_CLIENT_PATH, contents + "/MacOS/held", 0755);
  ASSERT_EQ(mkfifo(root.path(contents + "/Info.plist").c_str(), 0644), 0);
  standin->autoApproveSignins("alice", 2);
  UiScript script;
  script.wait("qrView").dump(shots + "/fifo.txt").click("cancelButton");
  script.nextHost().wait("qrView").dump(shots + "/after.txt");
  testing_support::AuthdProcess authd(AUTHD_PATH, "", script.write());
  ASSERT_TRUE(authd.ready());
  EXPECT_EQ(askAdmin(root.path(contents + "/MacOS/held")).status, errAuthorizationCanceled);
  EXPECT_EQ(textOf(dump("fifo.txt"), "titleLabel"), "Held");
  EXPECT_EQ(askAdmin(AUTHD_TEST_CLIENT_PATH).status, errAuthorizationSuccess);
  EXPECT_EQ(textOf(dump("after.txt"), "titleLabel"), "authd_test_client");
}

// Cancel while a push is on its way: the push ends at the service with the panel, however soon
// the agent host ends after the result.
TEST_F(ApprovalE2E, CancelEndsThePushAtTheService) {
  linkByQR("alice", "alice pw");
  // alice's phone does not answer: the daemon asks the service again round after round.
  standin->scriptPush("AUTH-U-alice", std::vector<testing_support::RorezovStandin::PushStep>(
                                          60, testing_support::RorezovStandin::PushStep::Pending));
  UiScript script;
  // Cancelled once the push went out: the panel names whose phone it went to.
  script.wait("qrView").click("segment1").shows("pushDetail", "Identity app of ").save(shots);
  script.click("cancelButton");
  EXPECT_EQ(sudo(script), PAM_CRED_INSUFFICIENT);
  auto rounds = [&] { return standin->requests(daemon_e2e::Endpoint::MfaRequest).size(); };
  // The push was started (the daemon looked up alice's phone); a round under way as the cancel
  // came may still finish.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return !standin->requests(daemon_e2e::Endpoint::MfaOptions).empty(); },
      std::chrono::seconds(30)));
  const size_t asked = rounds();
  // Rounds follow each other about every second for as long as the push runs.
  EXPECT_FALSE(
      testing_support::waitUntil([&] { return rounds() > asked + 1; }, std::chrono::seconds(6)))
      << "the service is still asked for the push after sudo returned";
}

TEST_F(ApprovalE2E, AnAdministratorPromptIsApprovedTheSameWay) {
  linkByQR("alice", "alice pw");
  standin->autoApproveSignins("alice", 2);
  UiScript script;
  script.wait("qrView").dump(shots + "/admin.txt");
  EXPECT_EQ(adminPrompt(script).status, errAuthorizationSuccess);
  auto objects = dump("admin.txt");
  EXPECT_EQ(textOf(objects, "titleLabel"), "authd_test_client");
  EXPECT_EQ(textOf(objects, "purposeLabel"), "wants to make changes (authenticate).");
}

}  // namespace
