// The morning of the day: the administrator configures the Mac, dana's first sign-in links her
// Mac account, her `sudo` is approved with a push, and after a screen lock she comes back with an
// offline code while the service cannot be reached.

#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "config-app/view_controller.h"
#include "config-app/widgets.h"
#include "platform/base/base32.h"
#include "platform/base/clock.h"
#include "platform/base/files.h"
#include "platform/session_events/session_events.h"
#include "platform/system/session_state.h"
#include "platform/ui/main_thread.h"
#include "testing/qr_decode/qr_decode.h"
#include "tests/day/day.h"
#include "tests/e2e/config_window.h"

namespace day {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_e2e::ConfigWindow;
using testing_support::Outcome;
using testing_support::RorezovStandin;
using testing_support::UiScript;

namespace {

// The deadline of each of the UI script's waits: the windows' own pace is a second per poll.
constexpr double kWait = 120;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

void Day::configureTheMac() {
  step(1, "An administrator configures the Mac");
  // The administrator's name and password, typed into the approval prompt authd shows.
  armAuthd(UiScript(), std::string(R"({"answers": [{"action": "ok", "user": ")") + kAdmin +
                           R"(", "password": ")" + kAdminPassword + R"("}]})");
  if (HasFatalFailure()) return;

  ConfigWindow window(120s);
  window.open();
  ASSERT_TRUE(window.until([&] { return window.service() == "Not configured"; }))
      << window.service() << " / " << window.message();
  const auto& o = standin->options();
  ConfigWindow::type(window.view->form.txtAccountURL, standin->accountURL());
  ConfigWindow::type(window.view->form.txtAppId, o.appId);
  ConfigWindow::type(window.view->form.txtAppKey, o.appKey);
  ConfigWindow::type(window.view->form.txtTenantId, o.tenantId);
  // Approvals and the login window's sign-in with Ziruvod.
  window.choose(diruzivaz::ViewController::Tab::signIn, window.view->form.radioZiruvod);
  ASSERT_TRUE(window.view->form.radioZiruvod->isChecked());
  window.choose(diruzivaz::ViewController::Tab::signIn, window.view->form.radioLoginZiruvod);
  ASSERT_TRUE(window.view->form.radioLoginZiruvod->isChecked());
  QTest::mouseClick(window.view->saveButton, Qt::LeftButton);
  ASSERT_TRUE(window.until([&] { return window.message() == "Saved."; }))
      << window.message() << "\n"
      << tail(systemLog, 20);
  // The refresh after the save shows the service and the sudo approval.
  ASSERT_TRUE(window.until([&] {
    return window.service() == "Connected" && window.sudo() == "On";
  })) << window.service()
      << " / " << window.sudo();
  ASSERT_TRUE(window.save(QString::fromStdString(path("/var/tmp/day/configuration.png"))));
  shot("configuration", path("/var/tmp/day/configuration.png"));
  window.view->showTab(diruzivaz::ViewController::Tab::connection);
  ASSERT_TRUE(
      window.save(QString::fromStdString(path("/var/tmp/day/configuration-connection.png"))));
  shot("configuration-connection", path("/var/tmp/day/configuration-connection.png"));

  // What the daemon keeps now, as its root command line reports it.
  const std::string status = daemonCommand({"--status"});
  auto parsed = platform::json::parseObject(status);
  ASSERT_TRUE(parsed) << status;
  const Json& report = *parsed;
  EXPECT_EQ(report.value("configured", false), true) << status;
  EXPECT_EQ(report.value("authMode", ""), "ziruvod") << status;
  EXPECT_EQ(report.value("loginMode", ""), "ziruvod") << status;
  EXPECT_EQ(report.value("accountURL", ""), standin->accountURL()) << status;
  EXPECT_NE(
      root.readFile("/etc/pam.d/sudo_local").find(path("/usr/local/lib/pam/pam_ziruvod.so.2")),
      std::string::npos)
      << "the sudo lines are written";
  done("\"Saved.\" after " + std::string(kAdmin) +
       " approved the change through authd; the daemon reports mode " +
       report.value("authMode", "") + ", login " + report.value("loginMode", "") +
       "; the window shows the service \"" + window.service() + "\" and sudo approval \"" +
       window.sudo() + "\"");
}

void Day::firstSignIn() {
  step(2, "At the login window dana's first QR sign-in links her Mac account and signs her in");
  const std::string qr = agentPlace("qr"), pane = agentPlace("enrolment");
  UiScript script;
  script.wait("tabOnline", kWait)
      .save(qr)
      .dump(qr + "/objects.txt")
      .wait("UserLogin_txtPassword", kWait)
      .save(pane)
      .dump(pane + "/pane.txt")
      .set("UserLogin_txtPassword", kPersonMacPassword)
      .click("UserLogin_proceedBtn");
  armAuthd(script);
  if (HasFatalFailure()) return;
  startLoginWindow();
  if (HasFatalFailure()) return;

  // The QR code a phone reads from the sign-in window names a sign-in the service started.
  ASSERT_TRUE(appears(qr + "/objects.txt")) << tail(systemLog, 30);
  // Its host runs as the agent account and keeps its log lines in a file of that account's own.
  EXPECT_TRUE(
      contains(tailOfUserLog(logs.agentHost, kAgentUid, 100), "agent [default] the UI script runs"))
      << "no lines of the login window's agent host in " << logs.agentHost;
  const std::string qrShot = qr + "/RorezovSignInEx.png";
  const auto read = testing_support::decodeQr(QImage(QString::fromStdString(qrShot)));
  ASSERT_EQ(read.size(), 1u) << "one QR code in the window";
  const std::string prefix = "rorezov://passwordless/";
  ASSERT_EQ(read[0].rfind(prefix, 0), 0u) << read[0];
  const std::string token = read[0].substr(prefix.size(), read[0].find('?') - prefix.size());
  const auto tokens = standin->issuedTokens();
  ASSERT_NE(std::find(tokens.begin(), tokens.end(), token), tokens.end()) << read[0];
  EXPECT_EQ(read[0], prefix + token + "?t=" + standin->options().tenantId +
                         "&url=" + standin->accountURL() + "/api");
  shot("signin-qr", qrShot);
  screen("login-window");

  // Her phone approves; the window asks for her Mac password once, to link the account.
  standin->approveSignin(token, kPerson);
  auto shown = dumped(pane + "/pane.txt");
  EXPECT_EQ(textOf(shown, "UserLogin_txtUsername"), kPerson);
  EXPECT_EQ(textOf(shown, "userLoginHelp"),
            "Permission required to continue with passwordless authentication. Enter your "
            "credentials.");
  shot("enrolment", pane + "/RorezovSignInEx.png");

  const std::string signedIn = std::string(kPerson) + " " + std::to_string(kPersonUid);
  ASSERT_TRUE(consoleBecomes(signedIn)) << console() << "\n" << tail(daemonLog, 30);
  const Json state = stateFile();
  ASSERT_TRUE(state["users"].contains(kPerson)) << state.dump();
  const std::string device = state["users"][kPerson].value("userDeviceId", "");
  EXPECT_TRUE(standin->device(device).has_value()) << "the service knows the linked device";

  // Her session: a graphical audit session of hers, her desktop, her session helper.
  ASSERT_TRUE(testing_support::waitUntil([&] { return sessionOf(kPersonUid).has_value(); }, 60s));
  const pid_t sid = *sessionOf(kPersonUid);
  EXPECT_EQ(root.readFile("/var/run/ziruvod-audit/" + std::to_string(sid)),
            "auid=501\nflags=0x10\n");
  EXPECT_TRUE(
      testing_support::waitUntil([] { return platform::system::desktopLoaded(kPersonUid); }, 60s));
  ASSERT_TRUE(
      testing_support::waitUntil([&] { return sessionHelperOf(kPersonUid).has_value(); }, 60s))
      << "dudadoza does not run in her session";
  const pid_t helper = *sessionHelperOf(kPersonUid);
  // The daemon reaches her helper: its Touch ID check asks the helper through its subscription.
  std::string check;
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        auto status = platform::json::parseObject(daemonCommand({"--status"}));
        check = status ? status->value("touchIdCheck", "") : "";
        return !check.empty() && !contains(check, "not connected") && !contains(check, "no user");
      },
      60s))
      << check;
  EXPECT_FALSE(
      contains(root.readFile("/var/log/day/daemon.log"), "the session helper did not answer"))
      << "the helper answers the check itself";
  done("console \"" + console() + "\"; linked as device " + device + "; audit session " +
       std::to_string(sid) + " (auid=501, graphical); desktop up; dudadoza pid " +
       std::to_string(helper) +
       " runs as uid 501 in it, the daemon's Touch ID check reaches it (\"" + check + "\")");
}

void Day::sudoWithPush() {
  step(3, "sudo in dana's session is approved with a push");
  const std::string panel = agentPlace("push", 0);
  UiScript script;
  // The approval panel shows as root; she picks the push.
  script.wait("qrView", kWait)
      .click("segment1")
      .wait("pushDetail", kWait)
      .save(panel)
      .dump(panel + "/push.txt")
      // The next `sudo`: she cancels.
      .nextHost()
      .wait("qrView", kWait)
      .click("cancelButton");
  // The first rounds go unanswered, as while her phone is still in her pocket; on a display, long
  // enough for the whole screen to be saved with the panel on it.
  std::vector<RorezovStandin::PushStep> rounds{RorezovStandin::PushStep::Pending};
  if (!options().display.empty()) rounds.push_back(RorezovStandin::PushStep::Pending);
  standin->scriptPush(std::string("AUTH-U-") + kPerson, rounds);
  armAuthd(script);
  if (HasFatalFailure()) return;

  // `sudo` as it runs: up to three tries on its PAM handle.
  const std::vector<std::string> sudo = {"/usr/bin/env",
                                         "ZIRUVOD_LOG_STDERR=1",
                                         path(kSudo),
                                         "--confdir",
                                         path("/etc/pam.d"),
                                         "--user",
                                         kPerson,
                                         "--tries",
                                         "3"};
  const size_t pushesBefore = standin->requests(RorezovStandin::Endpoint::MfaRequest).size();
  auto typed = std::async(std::launch::async, [&] { return inSession(sudo); });
  if (appears(panel + "/push.txt")) screen("approval-panel");
  Outcome approved = typed.get();
  EXPECT_EQ(approved.exit, 0) << approved.out << tail(systemLog, 30);
  EXPECT_TRUE(contains(approved.out, "authenticate=" + std::to_string(PAM_SUCCESS)))
      << approved.out;
  EXPECT_TRUE(contains(approved.out, "sudo approved with Ziruvod Identity")) << approved.out;
  EXPECT_GT(standin->requests(RorezovStandin::Endpoint::MfaRequest).size(), pushesBefore);
  auto objects = dumped(panel + "/push.txt");
  EXPECT_EQ(textOf(objects, "titleLabel"), "sudo in Terminal");
  EXPECT_EQ(textOf(objects, "accountLabel"), kPerson);
  shot("approval-push", panel + "/PrivilegePrompt.png");
  if (HasFailure()) return;

  // Without the password fallback a cancelled approval stops `sudo` at the gate, on each of its
  // tries, and she is not asked again.
  daemonCommand({"--configure", "sudo-fallback=false"});
  Outcome refused = inSession(sudo);
  const auto times = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = refused.out.find(line + "\n"); at != std::string::npos;
         at = refused.out.find(line + "\n", at + 1)) {
      if (at == 0 || refused.out[at - 1] == '\n') ++n;
    }
    return n;
  };
  const std::string gate = "Ziruvod approval not given; password fallback is turned off";
  const size_t asked = times("pam [default] Ziruvod approval not given (-60006)");
  const size_t tries = times("authenticate=" + std::to_string(PAM_AUTH_ERR));
  EXPECT_EQ(refused.exit, 1) << refused.out;
  EXPECT_EQ(tries, 3u) << refused.out;
  EXPECT_EQ(times("pam [default] " + gate), 3u) << refused.out;
  EXPECT_EQ(asked, 1u) << "one panel only\n" << refused.out;
  EXPECT_EQ(times("Sorry, try again."), 2u) << refused.out;
  // The Mac as the administrator configured it.
  daemonCommand({"--configure", "sudo-fallback=true"});
  done("sudo exit " + std::to_string(approved.exit) +
       " after the push (\"sudo approved with Ziruvod Identity\"); with the fallback off a "
       "cancelled approval (" +
       std::to_string(asked) + " panel over its " + std::to_string(tries) +
       " tries) ends it with exit " + std::to_string(refused.exit) + " (\"" + gate + "\")");
}

namespace {

// dana's session power state (her display, her last input), which her session keeps.
std::string powerFile() {
  return platform::session_events::sessionDirectory(kPersonUid) + "/power.json";
}

// Read as root from her folder: never through a link of hers.
Json power() {
  std::string error;
  const std::string text = readPlaced(powerFile(), &error).value_or("");
  return platform::json::parseObject(text).value_or(Json::object());
}

}  // namespace

void Day::lockAndComeBackOffline() {
  step(4, "The screen locks and dana comes back with an offline code");
  auto secret = keychainItem(std::string("otp:") + kPerson);
  ASSERT_TRUE(secret) << "her phone's offline secret for this Mac";
  auto key = platform::Base32::decode(*secret);
  ASSERT_TRUE(key);
  const auto sid = sessionOf(kPersonUid);
  ASSERT_TRUE(sid);

  serviceAway();
  // The code her phone shows now; the daemon takes codes of the steps around its own.
  const std::string code = testing_support::oneTimeCode(*key, testing_support::currentStep());
  const std::string pane = agentPlace("offline");
  // On a display the window first waits, untouched, while the whole screen is saved; then the
  // login window asks again and she types the code into the next one.
  const bool pause = !options().display.empty();
  const std::string waiting = pause ? agentPlace("offline-waiting") : std::string();
  UiScript script;
  if (pause) script.wait("Offline_txtCode", kWait).dump(waiting + "/pane.txt").nextHost();
  script.wait("Offline_txtCode", kWait)
      .set("Offline_txtUsername", kPerson)
      .set("Offline_txtCode", code)
      .save(pane)
      .dump(pane + "/pane.txt")
      .click("offlineSubmitBtn");
  armAuthd(script);
  if (HasFatalFailure()) return;

  // Her display went to sleep ten minutes after her last touch. The screen locks; her session
  // helper wakes the display and hands the console to the login window, and once the login window
  // holds it, nobody having touched the Mac, puts the display back to sleep with `pmset`.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Into her folder as a file of hers, made afresh and renamed into place: whatever she put at
  // the name is replaced, never written through.
  std::string error;
  ASSERT_TRUE(platform::writeFileAtomic(
      powerFile(), Json{{"display", "asleep"}, {"lastInput", now - 600}, {"next", 1}}.dump(),
      {0600, kPersonUid, 0}, &error))
      << error;
  sessionEvent("screens did sleep");
  sessionEvent("com.apple.screenIsLocked");
  ASSERT_TRUE(loginWindowTakesConsole()) << console() << "\n" << tail(systemLog, 20);
  const std::string atLock = console();
  EXPECT_EQ(power()["display"], "awake") << "woken for the switch";
  if (pause) {
    dumped(waiting + "/pane.txt");
    screen("offline-pane");
    Outcome asked = testing_support::runProgram(
        {path(std::string(kToolDir) + "/pkill"), "-U", "0", "-x", "loginwindow"});
    EXPECT_EQ(asked.exit, 0) << asked.out;
  }

  auto shown = dumped(pane + "/pane.txt");
  EXPECT_EQ(textOf(shown, "Offline_txtUsername"), kPerson);
  shot("offline-code", pane + "/RorezovSignInEx.png");

  const std::string signedIn = std::string(kPerson) + " " + std::to_string(kPersonUid);
  ASSERT_TRUE(consoleBecomes(signedIn)) << console() << "\n" << tail(daemonLog, 30);
  EXPECT_EQ(sessionOf(kPersonUid), sid) << "she is back in the session she left";
  EXPECT_TRUE(testing_support::waitUntil([] { return power()["display"] == "asleep"; }, 60s))
      << "the display stayed on: " << power().dump() << "\n"
      << tail(systemLog, 20);

  // The service comes back; the daemon talks to it again.
  serviceBack();
  EXPECT_TRUE(standin->awaitRequests(RorezovStandin::Endpoint::LockStatus, 1, 60s))
      << tail(daemonLog, 30);
  done("console \"" + atLock +
       "\" after the lock, the sleeping display woken for it and put back to sleep by pmset; the "
       "offline code brought back \"" +
       console() + "\" in session " + std::to_string(*sid) + "; the service is reachable again");
}

}  // namespace day
