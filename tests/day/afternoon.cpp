// The afternoon of dana's day: Touch ID turned on and approving an administrator request, the
// service locking the Mac and releasing it, the hand-over to the stock login and the overlay's
// way back, and the administrator unlinking her account. Every wait is a bounded wait for another
// process's event.

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config-app/view_controller.h"
#include "config-app/widgets.h"
#include "platform/base/clock.h"
#include "platform/base/json.h"
#include "platform/ui/main_thread.h"
#include "protocol/daemon_client.h"
#include "protocol/services.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/run_program.h"
#include "testing/ui_script/ui_script.h"
#include "tests/day/day.h"

namespace day {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::json::Json;
using testing_support::ChildProcess;
using testing_support::UiScript;
using testing_support::waitUntil;

constexpr uid_t kDanaUid = 501;
constexpr char kOverlayProgram[] = "/Applications/Duzevizuvu.app/Contents/MacOS/duzevizuvu";
constexpr char kLoginFramework[] =
    "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";
constexpr char kStateFile[] = "/Library/Application Support/Ziruvod/Identity/state.json";
constexpr char kAuditQueue[] = "/Library/Application Support/Ziruvod/Identity/audit-queue.jsonl";
// Each of the script's waits: the windows move at the pace of their one-second polls.
constexpr double kWait = 90;

std::string textOf(const std::vector<testing_support::UiObject>& objects,
                   const std::string& name) {
  auto found = testing_support::findUiObject(objects, name);
  return found ? found->text : "<no " + name + ">";
}

// The dump a script wrote into `file`, once it is there.
std::vector<testing_support::UiObject> dumped(const std::string& file) {
  EXPECT_TRUE(waitUntil([&] { return fs::exists(file); }, 180s)) << file;
  return testing_support::readUiDump(file);
}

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

// The login framework's call that takes the console to the login window, as a person switching
// users makes it.
void switchToLoginWindow(const std::string& framework) {
  void* handle = dlopen(framework.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto call = reinterpret_cast<int (*)()>(dlsym(handle, "SACSwitchToLoginWindow"));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call(), 0);
  dlclose(handle);
}

// The configuration window in this program, its timers on a manual clock.
struct ConfigWindow {
  platform::ManualClock clock;
  platform::ui::ManualMainThread main{clock};
  diruzivaz::RecordingOpener opener;
  std::unique_ptr<diruzivaz::ViewController> view;

  void open() {
    view = std::make_unique<diruzivaz::ViewController>(
        main, std::make_shared<diruzivaz::DaemonAdminChannel>(), opener);
    view->show();
  }
  bool until(const std::function<bool()>& done) {
    return main.runUntil(
        [&] {
          QApplication::processEvents();
          return done();
        },
        120s);
  }
  QString message() const { return view->messageLabel->text(); }
  std::vector<QPushButton*> unlinkButtons() const {
    std::vector<QPushButton*> out;
    for (QWidget* row : view->findChildren<QWidget*>("accountRow")) {
      if (!row->isHidden()) out.push_back(row->findChild<QPushButton*>());
    }
    return out;
  }
  QMessageBox* sheet(const char* name) {
    QMessageBox* found = nullptr;
    until([&] {
      found = view->findChild<QMessageBox*>(name);
      return found != nullptr && found->isVisible();
    });
    return found;
  }
  bool press(QMessageBox* box, const QString& title) {
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == title) {
        QTest::mouseClick(b, Qt::LeftButton);
        return true;
      }
    }
    return false;
  }
  // What the window shows now, as a picture in `file`; rows the window let go of are gone, as
  // its own event loop would have deleted them by now.
  bool save(const std::string& file) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return view->grab().save(QString::fromStdString(file));
  }
};

// The overlay's window and daemon client, driven as a person clicks its button. Its launch and
// each command report "shown=<0|1> enabled=<0|1>".
class OverlayButton {
 public:
  OverlayButton() : child_({OVERLAY_DRIVER_PATH}) {}
  ~OverlayButton() {
    child_.writeLine("quit");
    child_.wait(10s);
  }
  std::string launched() { return child_.readLine(30s).value_or("(no report)"); }
  std::string command(const std::string& line) {
    child_.writeLine(line);
    return child_.readLine(30s).value_or("(no report)");
  }

 private:
  ChildProcess child_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the afternoon reads of the system.

Json Day::daemonState() const {
  auto state = platform::json::parseObject(root.readFile(kStateFile));
  return state ? *state : Json::object();
}

bool Day::danaLinked() const {
  const Json state = daemonState();
  return state.contains("users") && state["users"].is_object() && state["users"].contains("dana");
}

Json Day::daemonStatus() const {
  auto status = testing_support::runProgram({installed("/usr/local/bin/zuzudaz"), "--status"});
  auto parsed = platform::json::parseObject(status.out);
  return parsed ? *parsed : Json::object();
}

void Day::biometry(const std::vector<std::string>& settings) {
  std::vector<std::string> args{BIOMETRY_TOOL_PATH, std::to_string(kDanaUid)};
  args.insert(args.end(), settings.begin(), settings.end());
  auto set = testing_support::runProgram(args);
  ASSERT_EQ(set.exit, 0) << set.out;
}

std::vector<std::string> Day::auditEvents() const {
  std::vector<std::string> out;
  auto add = [&out](const std::string& type, const std::string& data) {
    auto parsed = platform::json::parseObject(data);
    std::string reason;
    if (parsed && parsed->contains("reason") && (*parsed)["reason"].is_string()) {
      reason = (*parsed)["reason"].get<std::string>();
    }
    out.push_back(type + " " + reason);
  };
  std::istringstream queue(fs::exists(root.path(kAuditQueue)) ? root.readFile(kAuditQueue) : "");
  for (std::string line; std::getline(queue, line);) {
    auto event = platform::json::parseObject(line);
    if (event && (*event)["type"].is_string() && (*event)["data"].is_string()) {
      add((*event)["type"].get<std::string>(), (*event)["data"].get<std::string>());
    }
  }
  std::map<std::string, std::string> typeNames;
  for (const Json& t : standin->auditTypes()) {
    if (t["AuditTypeId"].is_string() && t["Name"].is_string()) typeNames[t["AuditTypeId"]] = t["Name"];
  }
  for (const Json& e : standin->auditEntries()) {
    if (e["AuditTypeId"].is_string() && e["Data"].is_string()) {
      add(typeNames[e["AuditTypeId"].get<std::string>()], e["Data"].get<std::string>());
    }
  }
  return out;
}

// An administrator request in dana's session (a program asking for the right "authenticate");
// the status the engine gave it.
int Day::administratorRequest() {
  ChildProcess client({AUTHD_TEST_CLIENT_PATH, "copy", "authenticate", "3"}, {}, kDanaUid);
  auto status = client.readValue("status", 300s);
  client.closeInput();
  client.wait();
  EXPECT_TRUE(status.has_value()) << "the request got no answer";
  return status ? std::stoi(*status) : -1;
}

// ---------------------------------------------------------------------------------------------
// 5. Touch ID is turned on and approves an administrator request.

void Day::touchIdApproval() {
  step(5, "Touch ID approves an administrator request");
  // The administrator offers Touch ID approvals on this Mac; the configuration application
  // shows the setting as the daemon keeps it.
  ASSERT_TRUE(configure({"touch-id=true"}));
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
        Json status = daemonStatus();
        check = status["touchIdCheck"].is_string() ? status["touchIdCheck"].get<std::string>() : "";
        return check.starts_with("setup");
      },
      60s))
      << "Touch ID as the daemon sees it: " << check;

  // The first request: she turns Touch ID on in the approval panel and approves once by QR code.
  // The second: the panel starts Touch ID by itself and her fingerprint approves.
  const std::string setup = agentPlace("touch-id-setup"), turnedOn = agentPlace("touch-id-on"),
                    asked = agentPlace("touch-id");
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
  ASSERT_NO_FATAL_FAILURE(armAuthd(script));

  std::optional<int> first;
  std::thread request([&] { first = administratorRequest(); });
  auto offered = dumped(setup + "/panel.txt");
  auto asking = dumped(turnedOn + "/panel.txt");
  // Only now may the phone approve: the wish to turn Touch ID on is with the daemon.
  const auto tokens = standin->issuedTokens();
  if (!tokens.empty()) standin->approveSignin(tokens.back(), "dana");
  request.join();
  ASSERT_FALSE(tokens.empty()) << "the panel showed no QR code";
  EXPECT_EQ(textOf(offered, "segment3"), "Touch ID");
  EXPECT_EQ(textOf(offered, "touchButton"), "Turn on Touch ID");
  EXPECT_EQ(textOf(asking, "statusLabel"), "Approve with the QR code or push to turn on Touch ID.");
  ASSERT_EQ(first, std::optional<int>(0)) << root.readFile("/daemon.log");
  shot("touch-id-setup", savedPicture(setup, "PrivilegePrompt"));
  const Json record = daemonState()["users"]["dana"];
  ASSERT_TRUE(record["touchIdKey"].is_string() && !record["touchIdKey"].get<std::string>().empty())
      << record.dump();

  const int second = administratorRequest();
  ASSERT_EQ(second, 0) << root.readFile("/daemon.log");
  auto touch = dumped(asked + "/panel.txt");
  shot("touch-id", savedPicture(asked, "PrivilegePrompt"));
  EXPECT_EQ(textOf(touch, "touchDetail"), "Place your finger on Touch ID.");
  const std::string prompt = root.readFile("/var/db/ziruvod-biometry/501/prompt");
  EXPECT_EQ(prompt, "approve the request of authd_test_client");
  done("granted (status 0) by a signature of dudadoza's key behind the prompt \"" + prompt + "\"");
}

// ---------------------------------------------------------------------------------------------
// 6. The service locks the Mac remotely and releases it.

void Day::remoteLockAndRelease() {
  step(6, "the service locks the Mac and releases it");
  ASSERT_EQ(console(), "dana 501\n");
  const std::string locked = agentPlace("locked");
  UiScript script;
  script.wait("tabOnline", kWait).save(locked).dump(locked + "/pane.txt");
  ASSERT_NO_FATAL_FAILURE(armAuthd(script));

  const std::string udid = daemonState()["users"]["dana"]["userDeviceId"];
  standin->lockDevice(udid, true);
  // The daemon's lock monitor tells her session helper, which hands the console to the login
  // window.
  ASSERT_TRUE(waitUntil([&] { return console() == "loginwindow 0\n"; }, 60s))
      << console() << root.readFile("/daemon.log");
  EXPECT_NE(root.readFile("/daemon.log").find("remote lock delivered"), std::string::npos);

  // The sign-in window learns of the lock and asks every second whether it is released.
  dumped(locked + "/pane.txt");
  shot("locked", savedPicture(locked, "RorezovSignInEx"));
  const size_t asked = standin->requests(testing_support::RorezovStandin::Endpoint::UnlockStatus).size();
  ASSERT_TRUE(waitUntil(
      [&] {
        return standin->requests(testing_support::RorezovStandin::Endpoint::UnlockStatus).size() >=
               asked + 2;
      },
      60s))
      << root.readFile("/daemon.log");
  EXPECT_EQ(console(), "loginwindow 0\n") << "nobody is signed in while the Mac is locked";

  standin->releaseUnlock(udid);
  ASSERT_TRUE(waitUntil([&] { return console() == "dana 501\n"; }, 120s))
      << console() << root.readFile("/daemon.log");
  EXPECT_NE(root.readFile("/daemon.log").find("verified remote unlock"), std::string::npos);
  done("locked (console \"loginwindow 0\"), released after " +
       std::to_string(
           standin->requests(testing_support::RorezovStandin::Endpoint::UnlockStatus).size()) +
       " unlock polls, console \"dana 501\" without typing");
}

// ---------------------------------------------------------------------------------------------
// 7. The hand-over to the stock login and the overlay's button bringing the Ziruvod sign-in back.

void Day::handOverAndBack() {
  step(7, "the stock login and the overlay's way back");
  // The macOS password may be typed on the stock login screen.
  ASSERT_TRUE(configure({"password-login=true", "password-screen=macos"}));
  const std::string handOver = agentPlace("hand-over"), stock = agentPlace("stock-login"),
                    back = agentPlace("sign-in-back");
  UiScript script;
  // The Ziruvod sign-in hands the login window over to the stock login.
  script.wait("DefaultLoginBtn", kWait)
      .save(handOver)
      .click("DefaultLoginBtn")
      // The stock login: nobody types; the overlay's button is clicked instead.
      .nextHost()
      .wait("userName", kWait)
      .save(stock)
      // The Ziruvod sign-in once more.
      .nextHost()
      .wait("tabOnline", kWait)
      .save(back)
      .dump(back + "/pane.txt");
  ASSERT_NO_FATAL_FAILURE(armAuthd(script));

  // dana leaves her session for the login window.
  ASSERT_NO_FATAL_FAILURE(switchToLoginWindow(installed(kLoginFramework)));
  ASSERT_TRUE(waitUntil([&] { return console() == "loginwindow 0\n"; }, 60s)) << console();
  shot("sign-in", savedPicture(handOver, "RorezovSignInEx"));

  // While the stock login shows, the login window runs its agents: the overlay among them.
  const std::string overlayPath = installed(kOverlayProgram);
  shot("stock-login", savedPicture(stock));
  // The codes the Ziruvod sign-in showed before the hand-over.
  const size_t codesBefore = standin->issuedTokens().size();
  ASSERT_TRUE(waitUntil([&] { return !processesOf(overlayPath).empty(); }, 60s))
      << "the overlay does not run over the stock login";
  auto state = protocol::DaemonClient::call(protocol::Services::admin, {{"cmd", "getStatus"}},
                                                  std::chrono::seconds(30));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["LoginActive"], "false") << "the console right is the stock one";
  screen("overlay-over-stock-login");

  // Its button: shown while the stock login is in place; a click brings the Ziruvod sign-in back.
  {
    OverlayButton overlay;
    ASSERT_EQ(overlay.launched(), "shown=1 enabled=1");
    const std::string picture = root.path("/var/tmp/overlay-button.png");
    ASSERT_EQ(overlay.command("save " + picture), "shown=1 enabled=1");
    shot("overlay-button", picture);
    ASSERT_EQ(overlay.command("click"), "shown=0 enabled=1");
  }
  auto signIn = dumped(back + "/pane.txt");
  shot("sign-in-back", savedPicture(back, "RorezovSignInEx"));
  auto online = testing_support::findUiObject(signIn, "tabOnline");
  ASSERT_TRUE(online && online->visible);
  // The agents end with the stock login.
  EXPECT_TRUE(waitUntil([&] { return processesOf(overlayPath).empty(); }, 60s));

  // dana signs in again with the QR code the window shows.
  ASSERT_TRUE(waitUntil([&] { return standin->issuedTokens().size() > codesBefore; }, 60s));
  standin->approveSignin(standin->issuedTokens().back(), "dana");
  ASSERT_TRUE(waitUntil([&] { return console() == "dana 501\n"; }, 120s))
      << console() << root.readFile("/daemon.log");
  done("stock login shown with the overlay, \"Passwordless Login\" clicked, the Ziruvod sign-in "
       "back, console \"dana 501\"");
}

// ---------------------------------------------------------------------------------------------
// 8. The administrator unlinks the account.

void Day::unlinkTheAccount() {
  step(8, "the administrator unlinks dana's account");
  // The administrator approves changes with an administrator's name and password again, not with
  // the Ziruvod approval of the person at the console.
  ASSERT_TRUE(configure({"mode=default"}));
  const std::string credentials = agentPlace("administrator");
  UiScript script;
  script.wait("userName", kWait)
      .save(credentials)
      .set("userName", "admin1")
      .set("password", "admin1 pw")
      .click("ok");
  ASSERT_NO_FATAL_FAILURE(armAuthd(script));
  const std::string udid = daemonState()["users"]["dana"]["userDeviceId"];
  ASSERT_TRUE(standin->device(udid).has_value());

  ConfigWindow window;
  window.open();
  window.view->showTab(diruzivaz::ViewController::Tab::accounts);
  ASSERT_TRUE(window.until([&] {
    return window.unlinkButtons().size() == 1 && window.view->rorezovValue->text() == "Connected" &&
           window.view->loginValue->text() == "Ziruvod \u00b7 1 linked account";
  })) << window.message().toStdString();
  const std::string before = root.path("/var/tmp/accounts.png");
  ASSERT_TRUE(window.save(before));
  shot("accounts", before);
  QTest::mouseClick(window.unlinkButtons()[0], Qt::LeftButton);
  QMessageBox* confirm = window.sheet("unlinkConfirmation");
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->text(), "Unlink dana?");
  ASSERT_TRUE(window.press(confirm, "Unlink"));
  ASSERT_TRUE(window.until([&] {
    return window.message() == "dana unlinked and removed from Rorezov." &&
           window.view->findChild<QLabel*>("emptyAccounts") != nullptr;
  })) << window.message().toStdString();
  ASSERT_TRUE(window.until(
      [&] { return window.view->loginValue->text() == "Ziruvod \u00b7 0 linked accounts"; }));
  const std::string after = root.path("/var/tmp/unlinked.png");
  ASSERT_TRUE(window.save(after));
  shot("unlinked", after);
  shot("administrator", savedPicture(credentials));
  const std::string said = window.message().toStdString();
  window.view.reset();

  EXPECT_FALSE(danaLinked()) << daemonState().dump();
  EXPECT_FALSE(standin->device(udid).has_value());
  auto removals = standin->requests(testing_support::RorezovStandin::Endpoint::RemoveDevice);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].method, "DELETE");
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const std::string& e : auditEvents()) {
          if (e == "USER_DEVICE_REMOVED unlinked") return true;
        }
        return false;
      },
      60s));
  done("\"" + said + "\"; the state file lists no dana; the service removed device " + udid);
}

}  // namespace day
