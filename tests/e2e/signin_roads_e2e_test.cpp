// The sign-in window's other roads with every real process: the login-window stand-in asks authd
// for the console login, authd starts the agent host as the agent account, the host shows the
// plug-in's window (offscreen) and the root-armed UI script acts in it as a person would; the
// daemon runs against the identity-service stand-in. Enrolment, push, the offline code and the
// remote unlock each end with the login window's sign-in of the person, or with the window's
// message. Waits are bounded waits for another process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/json.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/ui_script/ui_script.h"
#include "tests/e2e/daemon_e2e_fixture.h"

namespace {

using namespace daemon_e2e;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::UiScript;
using testing_support::waitUntil;

constexpr uint32_t kAgentUid = 92;
// The deadline of each of the script's waits: the window's own pace is a second per poll.
constexpr double kWait = 90;

// The session-helper stand-in in a person's session, as far as the lock event goes.
class Helper {
 public:
  explicit Helper(uid_t uid) : child_({FAKE_HELPER_PATH}, {}, uid) {}
  bool ready() { return child_.readLine(10s) == std::optional<std::string>("ready"); }
  bool sawEvent(const std::string& name, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return false;
      auto parsed = platform::json::parseObject(*line);
      if (parsed && parsed->contains("event") && (*parsed)["event"] == name) return true;
    }
    return false;
  }

 private:
  ChildProcess child_;
};

class SignInRoadsE2E : public DaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{AGENT_HOST_PATH, "com.apple.SecurityAgent", "", "apple"},
            {FAKE_HELPER_PATH, "com.ziruvod.dudadoza", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    macAccount("_securityagent", kAgentUid, "unused pw");
    installVarovuruz(root, CMAKE_COMMAND_PATH, BUILD_DIR);
    if (HasFatalFailure()) return;
    fs::create_directories(root.path("/var/log"));
    seen = testing_support::agentDirectory("/var/tmp/ui", kAgentUid);
  }

  void TearDown() override {
    request.reset();
    if (authd) authd->stop();
    authd.reset();
    helper.reset();
    unsetenv("LANGUAGE");
    DaemonE2E::TearDown();
  }

  // authd armed with `script`, and the login window's request for the console.
  void begin(const UiScript& script) {
    authd = std::make_unique<testing_support::AuthdProcess>(AUTHD_PATH, "", script.write());
    ASSERT_TRUE(authd->ready()) << "authd did not start";
    request =
        std::make_unique<ChildProcess>(std::vector<std::string>{LOGINWINDOW_PATH, "--request"});
  }

  // The person the login window signed in ("<name> <uid>"); none when nobody was.
  std::optional<std::string> signedIn(std::chrono::seconds limit = 120s) {
    return request->readLine(limit);
  }

  // The QR code the window shows is approved at the service by `name`.
  void approveShownQr(const std::string& name, size_t tokensBefore = 0) {
    ASSERT_TRUE(waitUntil([&] { return standin->issuedTokens().size() > tokensBefore; }, 90s))
        << root.readFile("/daemon.log");
    standin->approveSignin(standin->issuedTokens().back(), name);
  }

  // A directory the host (as the agent account) writes one step's screenshots or dump into.
  std::string place(const std::string& name) {
    return testing_support::agentDirectory("/var/tmp/ui/" + name, kAgentUid);
  }

  // The dump the script wrote into `file`, once it is there.
  std::vector<testing_support::UiObject> dumped(const std::string& file) {
    EXPECT_TRUE(waitUntil([&] { return fs::exists(file); }, 120s)) << file;
    return testing_support::readUiDump(file);
  }
  std::string textOf(const std::vector<testing_support::UiObject>& objects,
                     const std::string& name) {
    auto found = testing_support::findUiObject(objects, name);
    EXPECT_TRUE(found) << name;
    return found ? found->text : std::string();
  }

  // Keeps the window the script saved in `directory` among the build's screenshots.
  void keep(const std::string& directory, const std::string& name) {
    std::string shot = directory + "/RorezovSignInEx.png";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(shot); }, 120s)) << shot;
    testing_support::keepScreenshot(shot, std::string(SCREENSHOT_DIR) + "/" + name + ".png");
  }

  // Links alice by a QR sign-in, starts her session helper and has the service lock her Mac
  // until the helper hears of it; the device id the lock is kept under.
  std::string lockLinkedAlice() {
    serviceUser("alice");
    macAccount("alice", 501, "alice-mac");
    linkByQR("alice", "alice-mac");
    helper = std::make_unique<Helper>(501);
    EXPECT_TRUE(helper->ready()) << root.readFile("/daemon.log");
    const std::string udid = stateFile()["users"]["alice"]["userDeviceId"];
    standin->lockDevice(udid, true);
    // The daemon's lock monitor asks every 3 s and tells the person's session.
    EXPECT_TRUE(helper->sawEvent("lock", 30s)) << root.readFile("/daemon.log");
    return udid;
  }

  std::string seen;
  std::unique_ptr<testing_support::AuthdProcess> authd;
  std::unique_ptr<ChildProcess> request;
  std::unique_ptr<Helper> helper;
};

TEST_F(SignInRoadsE2E, AFirstSignInLinksTheMacAccountWithItsPassword) {
  serviceUser("alice");
  macAccount("alice", 501, "alice-mac");
  const std::string pane = place("link"), wrong = place("link-wrong");
  UiScript script;
  script.wait("UserLogin_txtPassword", kWait)
      .save(pane)
      .dump(pane + "/pane.txt")
      .set("UserLogin_txtPassword", "not hers")
      .click("UserLogin_proceedBtn")
      .wait("infoMsg", kWait)
      .dump(wrong + "/pane.txt")
      .save(wrong)
      .set("UserLogin_txtPassword", "alice-mac")
      .click("UserLogin_proceedBtn");
  begin(script);
  approveShownQr("alice");

  auto shown = dumped(pane + "/pane.txt");
  EXPECT_EQ(textOf(shown, "UserLogin_txtUsername"), "alice");
  EXPECT_EQ(textOf(shown, "userLoginHelp"),
            "Permission required to continue with passwordless authentication. Enter your "
            "credentials.");
  keep(pane, "e2e-enrolment-link");
  auto refused = dumped(wrong + "/pane.txt");
  EXPECT_EQ(textOf(refused, "infoMsg"), "Incorrect password.");
  EXPECT_TRUE(testing_support::findUiObject(refused, "UserLogin_txtPassword")->visible);
  keep(wrong, "e2e-enrolment-wrong-password");

  EXPECT_EQ(signedIn(), "alice 501") << root.readFile("/daemon.log");
  Json state = stateFile();
  EXPECT_TRUE(state["users"].contains("alice")) << state.dump();
}

TEST_F(SignInRoadsE2E, AFirstSignInWhereThePolicyAllowsCreatesTheMacAccount) {
  serviceUser("bob", /*allowCreate=*/true);
  const std::string pane = place("create");
  UiScript script;
  script.wait("UserLogin_txtPassword", kWait)
      .dump(pane + "/pane.txt")
      .save(pane)
      .set("UserLogin_txtPassword", "service-bob")
      .click("UserLogin_proceedBtn");
  begin(script);
  approveShownQr("bob");

  auto shown = dumped(pane + "/pane.txt");
  EXPECT_EQ(textOf(shown, "userLoginHelp"),
            "A Mac account will be created for you. Enter your Rorezov password once; it becomes "
            "the password of this Mac account.");
  keep(pane, "e2e-enrolment-create");
  auto who = signedIn();
  ASSERT_TRUE(who) << root.readFile("/daemon.log");
  auto account = dir::LocalDirectoryNode().findUser("bob");
  ASSERT_TRUE(account);
  EXPECT_EQ(*who, "bob " + std::to_string(account->uid));
}

struct PushE2E : SignInRoadsE2E {
  // Two people linked on this Mac, as their first QR sign-ins did it.
  void twoLinked() {
    serviceUser("alice");
    serviceUser("bora");
    macAccount("alice", 501, "alice-mac");
    macAccount("bora", 502, "bora-mac");
    linkByQR("alice", "alice-mac");
    linkByQR("bora", "bora-mac");
  }
};

TEST_F(PushE2E, TheChosenAccountsApprovedPushSignsThatPersonIn) {
  twoLinked();
  const std::string first = place("chooser-first"), second = place("chooser-second"),
                    sent = place("push-sent");
  UiScript script;
  script.wait("pushChooser", kWait)
      .dump(first + "/pane.txt")
      .save(first)
      .key("pushChooser", "Down")
      .dump(second + "/pane.txt")
      .click("pushNotificationBtn")
      .wait("pushCancelBtn", kWait)
      .save(sent);
  begin(script);

  const std::string before = textOf(dumped(first + "/pane.txt"), "pushChooser");
  const std::string chosen = textOf(dumped(second + "/pane.txt"), "pushChooser");
  // The list holds both accounts, one after the other.
  EXPECT_NE(before, chosen);
  auto names = [](const std::string& item, const char* account) {
    return item == account || item.find(std::string("(") + account + ")") != std::string::npos;
  };
  for (const std::string& item : {before, chosen})
    EXPECT_TRUE(names(item, "alice") || names(item, "bora")) << item;
  keep(first, "e2e-push-chooser");
  keep(sent, "e2e-push-sent");

  const std::string person = names(chosen, "bora") ? "bora" : "alice";
  EXPECT_EQ(signedIn(), person + (person == "bora" ? " 502" : " 501"))
      << root.readFile("/daemon.log");
  EXPECT_FALSE(standin->requests(Endpoint::MfaRequest).empty());
}

// Typed guesses make the account wait before its next typed password, the right one too; an
// approved push right after them, well within that wait, still signs the person in.
TEST_F(PushE2E, AnApprovedPushSignsInRightAfterThreeWrongTypedPasswords) {
  serviceUser("alice");
  macAccount("alice", 501, "alice-mac");
  linkByQR("alice", "alice-mac");
  configure({"password-login=true", "password-screen=ziruvod"});
  const std::string guessed = place("guessed");
  UiScript script;
  script.wait("pushNotificationBtn", kWait)
      .click("DefaultLoginBtn")
      .wait("username", kWait)
      .set("username", "alice");
  for (const char* guess : {"guess one", "guess two", "guess three", "alice-mac"}) {
    script.set("password", guess).click("signInBtn").wait("infoMsg", kWait);
  }
  script.dump(guessed + "/pane.txt")
      .click("otherUserQrBtn")
      .wait("pushNotificationBtn", kWait)
      .click("pushNotificationBtn");
  begin(script);

  auto form = dumped(guessed + "/pane.txt");
  EXPECT_EQ(textOf(form, "infoMsg"), "Invalid credentials, please try again.");
  EXPECT_TRUE(testing_support::findUiObject(form, "signInBtn")->visible)
      << "the right typed password waits behind the guesses";
  // The push takes a few seconds; a refusal would leave the window waiting for the person.
  EXPECT_EQ(signedIn(60s), "alice 501") << root.readFile("/daemon.log");
  EXPECT_FALSE(standin->requests(Endpoint::MfaRequest).empty());
}

TEST_F(PushE2E, ADeclinedPushShowsItsMessageInTurkish) {
  twoLinked();
  setenv("LANGUAGE", "tr", 1);
  standin->scriptPush("AUTH-U-alice", {RorezovStandin::PushStep::Decline});
  standin->scriptPush("AUTH-U-bora", {RorezovStandin::PushStep::Decline});
  const std::string ended = place("push-declined");
  UiScript script;
  script.wait("pushNotificationBtn", kWait)
      .click("pushNotificationBtn")
      .wait("retrypushNotificationBtn", kWait)
      .dump(ended + "/pane.txt")
      .save(ended);
  begin(script);
  auto shown = dumped(ended + "/pane.txt");
  EXPECT_EQ(textOf(shown, "lblMainInfoTitle"), "Çok faktörlü doğrulamanız reddedildi.");
  EXPECT_EQ(textOf(shown, "retrypushNotificationBtn"),
            "Girişi yeniden denemek için buraya tıklayın");
  keep(ended, "e2e-tr-push-declined");
  EXPECT_TRUE(request->running()) << "nobody is signed in by a declined push";
}

TEST_F(SignInRoadsE2E, OfflineTheRightCodeSignsInAndWrongOnesCountDown) {
  serviceUser("alice");
  macAccount("alice", 501, "alice-mac");
  linkByQR("alice", "alice-mac");
  auto secret = keychainItem("otp:alice");
  ASSERT_TRUE(secret);
  const std::string key = base32Decode(*secret);
  const int64_t allowance = stateFile()["users"]["alice"]["offlineFailuresLeft"];
  standin->stop();

  const std::string pane = place("offline"), wrong = place("offline-wrong");
  // The step before the current one stays good while the script runs.
  const std::string code = testing_support::oneTimeCode(key, testing_support::currentStep() - 1);
  UiScript script;
  script.wait("Offline_txtCode", kWait)
      .dump(pane + "/pane.txt")
      .save(pane)
      .set("Offline_txtUsername", "alice")
      .set("Offline_txtCode", "12 34 5x")
      .click("offlineSubmitBtn")
      .wait("infoMsg", kWait)
      .dump(wrong + "/pane.txt")
      .save(wrong)
      .set("Offline_txtCode", "000000")
      .click("offlineSubmitBtn");
  begin(script);

  EXPECT_EQ(textOf(dumped(pane + "/pane.txt"), "Offline_txtUsername"), "alice");
  keep(pane, "e2e-offline");
  EXPECT_EQ(textOf(dumped(wrong + "/pane.txt"), "infoMsg"), "Invalid offline code.");
  keep(wrong, "e2e-offline-wrong-code");
  ASSERT_TRUE(waitUntil(
      [&] { return stateFile()["users"]["alice"]["offlineFailuresLeft"] == allowance - 2; }, 60s))
      << stateFile().dump();
  EXPECT_TRUE(request->running());

  // A second evaluation takes the right code.
  request.reset();
  authd->stop();
  UiScript right;
  right.wait("Offline_txtCode", kWait)
      .set("Offline_txtUsername", "alice")
      .set("Offline_txtCode", code)
      .click("offlineSubmitBtn");
  begin(right);
  EXPECT_EQ(signedIn(), "alice 501") << root.readFile("/daemon.log");
}

// The service away: the password form and back leads to the offline code again, and its code
// field takes alice's code.
TEST_F(SignInRoadsE2E, OfflineTheWayBackFromThePasswordFormLeadsToTheOfflineCode) {
  serviceUser("alice");
  macAccount("alice", 501, "alice-mac");
  linkByQR("alice", "alice-mac");
  auto secret = keychainItem("otp:alice");
  ASSERT_TRUE(secret);
  const std::string key = base32Decode(*secret);
  standin->stop();

  const std::string back = place("offline-way-back");
  const std::string code = testing_support::oneTimeCode(key, testing_support::currentStep() - 1);
  UiScript script;
  script.wait("Offline_txtCode", kWait)
      .click("offlineDefaultLoginBtn")
      .wait("username", kWait)
      .click("otherUserQrBtn")
      .wait("Offline_txtCode", kWait)
      .dump(back + "/pane.txt")
      .save(back)
      .set("Offline_txtUsername", "alice")
      .set("Offline_txtCode", code)
      .click("offlineSubmitBtn");
  begin(script);

  auto shown = dumped(back + "/pane.txt");
  for (const char* visible : {"tabOffline", "Offline_txtCode", "offlineSubmitBtn"}) {
    auto found = testing_support::findUiObject(shown, visible);
    ASSERT_TRUE(found) << visible;
    EXPECT_TRUE(found->visible) << visible;
    EXPECT_TRUE(found->enabled) << visible;
  }
  for (const char* hidden : {"tabOnline", "onlineImageView", "tabOtherUser"}) {
    auto found = testing_support::findUiObject(shown, hidden);
    ASSERT_TRUE(found) << hidden;
    EXPECT_FALSE(found->visible) << hidden;
  }
  keep(back, "e2e-offline-way-back");
  EXPECT_EQ(signedIn(), "alice 501") << root.readFile("/daemon.log");
}

TEST_F(SignInRoadsE2E, ARemoteUnlockSignsTheLockedPersonInWithoutTyping) {
  const std::string udid = lockLinkedAlice();
  if (HasFailure()) return;

  const std::string locked = place("locked");
  UiScript script;
  script.wait("tabOnline", kWait).dump(locked + "/pane.txt").save(locked);
  begin(script);
  dumped(locked + "/pane.txt");
  keep(locked, "e2e-locked");
  // The window asks every second; the daemon asks the service each time.
  const size_t asked = standin->requests(Endpoint::UnlockStatus).size();
  ASSERT_TRUE(
      waitUntil([&] { return standin->requests(Endpoint::UnlockStatus).size() >= asked + 2; }, 60s))
      << root.readFile("/daemon.log");
  EXPECT_TRUE(request->running());

  standin->releaseUnlock(udid);
  EXPECT_EQ(signedIn(), "alice 501") << root.readFile("/daemon.log");
}

// The release is on its way when alice opens the password form: by then the daemon has cleared
// the lock and recorded her sign-in, so the window signs her in all the same.
TEST_F(SignInRoadsE2E, ARemoteUnlockOnItsWayWhileThePasswordFormOpensSignsThePersonIn) {
  const std::string udid = lockLinkedAlice();
  if (HasFailure()) return;
  // The window's first QR poll comes back refused and the unlock poll of the same second follows
  // it on the window's queue: its message marks the moment that poll leaves. The service holds
  // the release that poll asks for until the test lets it go.
  standin->script(Endpoint::SigninPoll, RorezovStandin::Answer::json(409, {{"Success", false}}));
  standin->releaseUnlock(udid);
  standin->script(Endpoint::UnlockStatus, RorezovStandin::Answer::heldOwn());
  const size_t asked = standin->requests(Endpoint::UnlockStatus).size();

  const std::string form = place("unlock-form");
  UiScript script;
  script.wait("tabOnline", kWait)
      .shows("infoMsg", "already used")
      // The message goes after 6 s and the help comes back: the unlock poll left long before.
      .wait("qrHelp", kWait)
      .click("DefaultLoginBtn")
      .wait("username", kWait)
      .dump(form + "/pane.txt")
      .save(form);
  begin(script);
  ASSERT_TRUE(standin->awaitRequests(Endpoint::UnlockStatus, asked + 1, 120s))
      << root.readFile("/daemon.log");
  auto shown = dumped(form + "/pane.txt");
  auto pane = testing_support::findUiObject(shown, "tabOtherUser");
  ASSERT_TRUE(pane);
  EXPECT_TRUE(pane->visible);
  keep(form, "e2e-unlock-behind-password-form");
  EXPECT_TRUE(request->running());

  standin->releaseStalls();
  EXPECT_EQ(signedIn(), "alice 501") << root.readFile("/daemon.log");
  EXPECT_EQ(standin->requests(Endpoint::UnlockStatus).size(), asked + 1);
}

}  // namespace
