// The afternoon of dana's day: Touch ID turned on and approving an administrator request, the
// service locking the Mac and releasing it, the hand-over to the stock login and the overlay's
// way back, and the administrator unlinking her account. Every wait is a bounded wait for another
// process's event.

#include <unistd.h>

#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/json.h"
#include "platform/directory/directory_node.h"
#include "protocol/daemon_client.h"
#include "protocol/services.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/run_program.h"
#include "testing/ui_script/ui_script.h"
#include "testing/x_display/x_display.h"
#include "tests/day/day.h"
#include "tests/e2e/config_window.h"
#include "tests/e2e/overlay_driver.h"

namespace day {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_e2e::ConfigWindow;
using platform::json::Json;
using testing_support::Outcome;
using testing_support::UiScript;
using testing_support::waitUntil;

constexpr char kOverlayProgram[] = "/Applications/Duzevizuvu.app/Contents/MacOS/duzevizuvu";
constexpr char kLoginFramework[] =
    "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";
constexpr char kAuditQueue[] = "/Library/Application Support/Ziruvod/Identity/audit-queue.jsonl";
// Each of the script's waits: the windows move at the pace of their one-second polls.
constexpr double kWait = 90;

// The picture of the window named `window` that a script's "save" left in `directory`; with no
// name, the first picture there (for a host that shows one window).
std::string savedPicture(const std::string& directory, const std::string& window = "") {
  std::string found;
  waitUntil(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(directory, ec)) {
          if (entry.path().extension() == ".png" &&
              (window.empty() || entry.path().stem() == window)) {
            found = entry.path();
            return true;
          }
        }
        return false;
      },
      180s);
  return found;
}

// Processes running the program at `path`.
std::vector<pid_t> processesOf(const std::string& path) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    auto exe = fs::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && exe == path) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the afternoon reads of the system.

namespace {

// Sets what dana's fingerprint sensor and key store do.
void biometry(const std::vector<std::string>& settings) {
  std::vector<std::string> args{BIOMETRY_TOOL_PATH, std::to_string(kPersonUid)};
  args.insert(args.end(), settings.begin(), settings.end());
  auto set = testing_support::runProgram(args);
  ASSERT_EQ(set.exit, 0) << set.out;
}

bool linked(const Json& state, const std::string& person) {
  return state.contains("users") && state["users"].is_object() && state["users"].contains(person);
}

// Lists a program in the code-identity table as `identifier` of the team.
void listProgram(const Day& day, const std::string& program, const std::string& identifier) {
  const std::string table = "/etc/ziruvod/code-identities.json";
  auto entries = platform::json::parseObject(day.root.readFile(table));
  ASSERT_TRUE(entries);
  (*entries)[program] = {
      {"identifier", identifier}, {"teamOU", "D8AV2IZU4D"}, {"anchor", "developer"}};
  day.root.writeFile(table, entries->dump(2) + "\n", 0644);
}

// The whole of a log file.
std::string fileText(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 5. Touch ID is turned on and approves an administrator request.

void Day::touchIdApproval() {
  step(5, "Touch ID is turned on and approves an administrator request");
  // The administrator offers Touch ID approvals on this Mac; the configuration application
  // reads the setting back from the daemon.
  daemonCommand({"--configure", "touch-id=true"});
  auto config = protocol::DaemonClient::call(protocol::Services::admin, {{"cmd", "getConfig"}},
                                             std::chrono::seconds(30));
  ASSERT_TRUE(config) << "no answer from the admin service";
  ASSERT_EQ((*config)["TouchId"], "true");

  // dana's Mac has her fingerprint enrolled; her session helper tells the daemon so.
  ASSERT_NO_FATAL_FAILURE(
      biometry({"available=true", "enclave=true", "fingers=dana-right-index", "outcome=approve"}));
  std::string check;
  ASSERT_TRUE(waitUntil(
      [&] {
        auto status = platform::json::parseObject(daemonCommand({"--status"}));
        check = status && (*status)["touchIdCheck"].is_string()
                    ? (*status)["touchIdCheck"].get<std::string>()
                    : "";
        return check.starts_with("setup");
      },
      60s))
      << "Touch ID as the daemon sees it: " << check;

  // The first request: she turns Touch ID on in the approval panel and approves once with the QR
  // code. The second: the panel starts Touch ID by itself and her fingerprint approves.
  const std::string setup = agentPlace("touch-id-setup", 0),
                    turnedOn = agentPlace("touch-id-on", 0), asked = agentPlace("touch-id", 0);
  UiScript script;
  script.wait("segment3", kWait)
      .click("segment3")
      .wait("touchButton", kWait)
      .save(setup)
      .dump(setup + "/panel.txt")
      .click("touchButton")
      .wait("qrView", kWait)
      .dump(turnedOn + "/panel.txt")
      .nextHost()
      .wait("touchPane", kWait)
      .save(asked)
      .dump(asked + "/panel.txt");
  armAuthd(script);
  if (HasFatalFailure()) return;

  // A program in her session asks for administrator rights.
  const std::vector<std::string> request = {AUTHD_TEST_CLIENT_PATH, "copy", "authenticate", "3"};
  Outcome first;
  std::thread asking([&] { first = inSession(request); });
  auto offered = dumped(setup + "/panel.txt");
  auto waiting = dumped(turnedOn + "/panel.txt");
  // Only now does her phone approve: the daemon holds her wish to turn Touch ID on.
  const auto tokens = standin->issuedTokens();
  if (!tokens.empty()) standin->approveSignin(tokens.back(), kPerson);
  asking.join();
  ASSERT_FALSE(tokens.empty()) << "the panel showed no QR code";
  EXPECT_EQ(textOf(offered, "segment3"), "Touch ID");
  EXPECT_EQ(textOf(offered, "touchButton"), "Turn on Touch ID");
  EXPECT_EQ(textOf(waiting, "statusLabel"),
            "Approve with the QR code or push to turn on Touch ID.");
  ASSERT_NE(first.out.find("status=0"), std::string::npos) << first.out << tail(daemonLog, 30);
  shot("touch-id-setup", savedPicture(setup, "PrivilegePrompt"));
  const Json record = stateFile()["users"][kPerson];
  ASSERT_TRUE(record.contains("touchIdKey") && record["touchIdKey"].is_string() &&
              !record["touchIdKey"].get<std::string>().empty())
      << "no Touch ID key was stored: " << record.dump();

  Outcome second = inSession(request);
  ASSERT_NE(second.out.find("status=0"), std::string::npos) << second.out << tail(daemonLog, 30);
  auto touch = dumped(asked + "/panel.txt");
  shot("touch-id", savedPicture(asked, "PrivilegePrompt"));
  EXPECT_EQ(textOf(touch, "touchDetail"), "Place your finger on Touch ID.");
  // The prompt her session helper showed for the daemon's challenge.
  std::string error;
  const std::string prompt =
      readPlaced(path("/var/db/ziruvod-biometry/501/prompt"), &error).value_or(error);
  EXPECT_EQ(prompt, "approve the request of authd_test_client");
  done(
      "turned on at a QR approval (key stored for dana), then granted (status 0) by dudadoza's "
      "signature behind the Touch ID prompt \"" +
      prompt + "\"");
}

// ---------------------------------------------------------------------------------------------
// 6. The service locks the Mac remotely and releases it.

void Day::remoteLockAndRelease() {
  step(6, "The service locks the Mac remotely and releases it");
  const std::string signedIn = std::string(kPerson) + " " + std::to_string(kPersonUid);
  ASSERT_EQ(console(), signedIn);
  const auto sid = sessionOf(kPersonUid);
  const std::string locked = agentPlace("locked");
  UiScript script;
  script.wait("tabOnline", kWait).save(locked).dump(locked + "/pane.txt");
  armAuthd(script);
  if (HasFatalFailure()) return;

  using Endpoint = testing_support::RorezovStandin::Endpoint;
  const size_t pollsBefore = standin->requests(Endpoint::UnlockStatus).size();
  const std::string device = stateFile()["users"][kPerson].value("userDeviceId", "");
  standin->lockDevice(device, true);
  // The daemon's lock monitor tells her session helper, which hands the console to the login
  // window.
  ASSERT_TRUE(loginWindowTakesConsole()) << console() << "\n" << tail(daemonLog, 30);
  EXPECT_NE(fileText(daemonLog).find("remote lock delivered"), std::string::npos);

  // The sign-in window learns of the lock and asks every second whether it is released.
  dumped(locked + "/pane.txt");
  shot("sign-in-locked", savedPicture(locked, "RorezovSignInEx"));
  screen("locked");
  const size_t polls = standin->requests(Endpoint::UnlockStatus).size();
  ASSERT_TRUE(standin->awaitRequests(Endpoint::UnlockStatus, polls + 2, 60s))
      << tail(daemonLog, 30);
  EXPECT_EQ(console(), "loginwindow 0") << "nobody is signed in while the Mac is locked";

  standin->releaseUnlock(device);
  ASSERT_TRUE(consoleBecomes(signedIn)) << console() << "\n" << tail(daemonLog, 30);
  EXPECT_NE(fileText(daemonLog).find("verified remote unlock"), std::string::npos);
  EXPECT_EQ(sessionOf(kPersonUid), sid) << "she is back in the session she left";
  done("\"lock\" delivered, console \"loginwindow 0\"; the sign-in window asked " +
       std::to_string(standin->requests(Endpoint::UnlockStatus).size() - pollsBefore) +
       " times, then the release signed her in without typing: console \"" + console() + "\"");
}

// ---------------------------------------------------------------------------------------------
// 7. The hand-over to the stock login, and the overlay's button bringing the Ziruvod sign-in back.

void Day::handOverAndBack() {
  step(7, "The stock login, and the overlay's button brings the Ziruvod sign-in back");
  // The administrator lets people type their macOS password on the stock login.
  daemonCommand({"--configure", "password-login=true", "password-screen=macos"});
  // Offscreen, nobody can click the installed overlay's window: the driver program runs the
  // overlay's window and daemon client in its place, listed as the overlay.
  const bool onDisplay = !options().display.empty();
  if (!onDisplay) {
    ASSERT_NO_FATAL_FAILURE(listProgram(*this, OVERLAY_DRIVER_PATH, "com.ziruvod.duzevizuvu"));
  }
  const std::string handOver = agentPlace("hand-over"), stock = agentPlace("stock-login"),
                    back = agentPlace("sign-in-back");
  UiScript script;
  // The Ziruvod sign-in hands the login window over to the stock login.
  script.wait("DefaultLoginBtn", kWait)
      .save(handOver)
      .click("DefaultLoginBtn")
      // The stock login: she types nothing, she clicks the overlay's button.
      .nextHost()
      .wait("userName", kWait)
      .save(stock)
      // The Ziruvod sign-in once more.
      .nextHost()
      .wait("tabOnline", kWait)
      .save(back)
      .dump(back + "/pane.txt");
  armAuthd(script);
  if (HasFatalFailure()) return;

  // dana leaves her session for the login window.
  ASSERT_NO_FATAL_FAILURE(testing_support::switchToLoginWindow("", path(kLoginFramework)));
  ASSERT_TRUE(loginWindowTakesConsole()) << console();
  shot("before-hand-over", savedPicture(handOver, "RorezovSignInEx"));

  // While the stock login shows, the login window runs its agents, the overlay among them.
  shot("stock-login", savedPicture(stock));
  // The codes the Ziruvod sign-in showed before the hand-over.
  const size_t codesBefore = standin->issuedTokens().size();
  const std::string overlayProgram = path(kOverlayProgram);
  ASSERT_TRUE(waitUntil([&] { return !processesOf(overlayProgram).empty(); }, 60s))
      << "the overlay does not run over the stock login\n"
      << tail(systemLog, 20);
  // Whether the login window's right runs the Ziruvod sign-in, as the daemon reports it.
  auto loginActive = [] {
    auto status = protocol::DaemonClient::call(protocol::Services::admin, {{"cmd", "getStatus"}},
                                               std::chrono::seconds(30));
    return status ? (*status)["LoginActive"] : std::string("no answer");
  };
  EXPECT_EQ(loginActive(), "false") << "the login window shows the stock login";

  // Its button shows while the stock login is in place; her click brings the Ziruvod sign-in back.
  std::string clicked;
  if (onDisplay) {
    // The installed overlay's own window on the display, clicked through the display's input.
    const std::string pid = std::to_string(processesOf(overlayProgram).front());
    auto onScreen = [&](const std::vector<std::string>& args) {
      return testing_support::xInput(X_INPUT_PATH, args, options().display,
                                     options().displayCookie);
    };
    Outcome shown;
    ASSERT_TRUE(waitUntil(
        [&] {
          shown = onScreen({"window", pid});
          return shown.exit == 0;
        },
        60s))
        << "the overlay's button does not show: " << shown.out << tail(systemLog, 20);
    screen("overlay-over-stock-login");
    Outcome click = onScreen({"click", pid});
    ASSERT_EQ(click.exit, 0) << click.out;
    clicked = "the installed overlay's window (x y width height " +
              shown.out.substr(0, shown.out.find('\n')) + ") clicked on the display; ";
  } else {
    daemon_e2e::OverlayDriver overlay(OVERLAY_DRIVER_PATH, systemLog);
    ASSERT_EQ(overlay.launched(), "shown=1 enabled=1");
    const std::string picture = path("/var/tmp/day/overlay-button.png");
    ASSERT_EQ(overlay.command("save " + picture), "shown=1 enabled=1");
    shot("overlay-button", picture);
    ASSERT_EQ(overlay.command("click"), "shown=0 enabled=1");
    clicked = "the overlay's window clicked offscreen; ";
  }
  EXPECT_TRUE(waitUntil([&] { return loginActive() == "true"; }, 60s))
      << "the Ziruvod sign-in is back in the login right";
  auto signIn = dumped(back + "/pane.txt");
  shot("sign-in-back", savedPicture(back, "RorezovSignInEx"));
  auto online = testing_support::findUiObject(signIn, "tabOnline");
  ASSERT_TRUE(online && online->visible);
  // The login window's agents end with the stock login.
  EXPECT_TRUE(waitUntil([&] { return processesOf(overlayProgram).empty(); }, 60s));

  // She signs in again with the QR code the window shows.
  ASSERT_TRUE(waitUntil([&] { return standin->issuedTokens().size() > codesBefore; }, 60s));
  standin->approveSignin(standin->issuedTokens().back(), kPerson);
  const std::string signedIn = std::string(kPerson) + " " + std::to_string(kPersonUid);
  ASSERT_TRUE(consoleBecomes(signedIn)) << console() << "\n" << tail(daemonLog, 30);
  done("the stock login showed with the overlay running; " + clicked +
       "\"Passwordless Login\" put the Ziruvod sign-in back and her QR sign-in made the console "
       "\"" +
       console() + "\"");
}

// ---------------------------------------------------------------------------------------------
// 8. The administrator unlinks the account.

void Day::unlinkTheAccount() {
  step(8, "The administrator unlinks dana's account");
  // A change of the configuration application needs an administrator: with the Ziruvod approval
  // the panel would ask dana, who is none, so the administrator's own name and password approve.
  daemonCommand({"--configure", "mode=default"});
  const std::string credentials = agentPlace("administrator", 0);
  UiScript script;
  script.wait("userName", kWait)
      .save(credentials)
      .set("userName", kAdmin)
      .set("password", kAdminPassword)
      .click("ok");
  armAuthd(script);
  if (HasFatalFailure()) return;
  const std::string device = stateFile()["users"][kPerson].value("userDeviceId", "");
  ASSERT_TRUE(standin->device(device).has_value());

  ConfigWindow window(120s);
  window.open();
  window.view->showTab(diruzivaz::ViewController::Tab::accounts);
  ASSERT_TRUE(window.until([&] {
    return window.unlinkButtons().size() == 1 && window.service() == "Connected" &&
           window.view->rail->loginValue->text() == "Ziruvod \u00b7 1 linked account";
  })) << window.message();
  const std::string before = path("/var/tmp/day/accounts.png");
  ASSERT_TRUE(window.save(QString::fromStdString(before)));
  shot("accounts", before);
  QTest::mouseClick(window.unlinkButtons()[0], Qt::LeftButton);
  QMessageBox* confirm = window.sheet("unlinkConfirmation");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->text(), "Unlink dana?");
  ASSERT_TRUE(window.press(confirm, "Unlink"));
  const std::string unlinked = "dana unlinked and removed from Rorezov.";
  ASSERT_TRUE(window.until([&] {
    return window.message() == unlinked &&
           window.view->findChild<QLabel*>("emptyAccounts") != nullptr &&
           window.view->rail->loginValue->text() == "Ziruvod \u00b7 0 linked accounts";
  })) << window.message()
      << "\n"
      << tail(systemLog, 20);
  const std::string after = path("/var/tmp/day/unlinked.png");
  ASSERT_TRUE(window.save(QString::fromStdString(after)));
  shot("unlinked", after);
  shot("administrator", savedPicture(credentials));

  const Json state = stateFile();
  EXPECT_FALSE(linked(state, kPerson)) << state.dump();
  EXPECT_FALSE(standin->device(device).has_value());
  using Endpoint = testing_support::RorezovStandin::Endpoint;
  auto removals = standin->requests(Endpoint::RemoveDevice);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].method, "DELETE");
  EXPECT_TRUE(removals[0].hasHeader("rorezov-device-signature")) << "signed with her device secret";
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto events = testing_support::auditEvents(path(kAuditQueue), standin->auditTypes(),
                                                         standin->auditEntries());
        return std::find(events.begin(), events.end(), "USER_DEVICE_REMOVED unlinked") !=
               events.end();
      },
      60s));
  // Her Mac account stays.
  EXPECT_TRUE(platform::directory::LocalDirectoryNode().findUser(kPerson).has_value());
  done("\"" + unlinked + "\" after " + kAdmin +
       " approved; the state file lists no dana; the service got the signed removal of device " +
       device);
}

}  // namespace day
