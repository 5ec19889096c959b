#pragma once

// One person's day with the whole system: the built system installed into a fresh temporary
// system root with its install rules, the Mac's people and tables added, and the installed daemon,
// authd and login window started beside the identity-service stand-in (in this process). The
// installed programs run where the source and build trees are covered: the install stands on its
// own. Each step is a member of the fixture; they run in order in one test and share what the
// earlier ones left. Every process started here is stopped when the day ends, on failure too, and
// on SIGINT/SIGTERM.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/covered_view.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"
#include "testing/ui_script/ui_script.h"
#include "tests/day/day_logs.h"

namespace day {

using Dict = std::map<std::string, std::string>;
using Json = platform::json::Json;

// The command line: where the screenshots go, the X display the system's own windows appear on
// (empty: offscreen) and its cookie file (empty: none), and the short form run by the test suite.
struct Options {
  std::string screenshots;
  std::string display;
  std::string displayCookie;
  bool shortRun = false;
};
Options& options();
// A SIGINT or SIGTERM arrived: the day's processes are being stopped and nothing more is
// reported.
bool interrupted();
// This program's own Qt messages go into the day's log rather than between its progress lines;
// installed before the application object is made.
void routeQtMessages();

// The day's people.
inline constexpr char kPerson[] = "dana";
inline constexpr uint32_t kPersonUid = 501;
inline constexpr char kPersonMacPassword[] = "dana mac pw";
inline constexpr char kPersonServicePassword[] = "dana service pw";
inline constexpr char kAdmin[] = "admin1";
inline constexpr uint32_t kAdminUid = 701;
inline constexpr char kAdminPassword[] = "admin1 pw";
// The account the agent host runs as at the login window.
inline constexpr uint32_t kAgentUid = 92;

// Installed paths, under the system root.
inline constexpr char kDaemon[] = "/usr/local/bin/zuzudaz";
inline constexpr char kToolDir[] = "/usr/local/libexec/ziruvod";
inline constexpr char kLoginWindow[] =
    "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow";
inline constexpr char kSessionHelper[] = "/Applications/Dudadoza.app/Contents/MacOS/dudadoza";
inline constexpr char kSudo[] = "/usr/bin/sudo";
inline constexpr char kConsoleUserFile[] = "/var/run/ziruvod-console-user";
inline constexpr char kStateFile[] = "/Library/Application Support/Ziruvod/Identity/state.json";

// The text a person sees in the widget `name` of a dump; "<no NAME>" when there is none.
inline std::string textOf(const std::vector<testing_support::UiObject>& objects,
                          const std::string& name) {
  auto found = testing_support::findUiObject(objects, name);
  return found ? found->text : "<no " + name + ">";
}

// A file a process of another account left in a folder of that account's (a window's picture or
// dump, a session's file), read as root: only that account's or root's own regular file with one
// name, never through a link nor from a FIFO. nullopt, with `error` naming it, otherwise.
std::optional<std::string> readPlaced(const std::string& file, std::string* error);

class Day : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // The steps, in the order of the day.
  void configureTheMac();
  void firstSignIn();
  void sudoWithPush();
  void lockAndComeBackOffline();
  void touchIdApproval();
  void remoteLockAndRelease();
  void handOverAndBack();
  void unlinkTheAccount();

  // --- progress ---
  // Starts step `n` (of eight); what fails from here on is reported as this step's failure.
  void step(int n, const std::string& title);
  // Ends the step with one line "[n/8] title: evidence".
  void done(const std::string& evidence);
  // Copies a saved window (a PNG) into the screenshot folder as "NN-name.png".
  void shot(const std::string& name, const std::string& pngPath);
  // Saves the whole virtual display as "NN-name.png"; nothing when the day runs offscreen.
  void screen(const std::string& name);
  // The screenshot folder.
  const std::string& screenshots() const { return screenshots_; }

  // --- the world ---
  // A path under the system root.
  std::string path(const std::string& absolutePath) const { return root.path(absolutePath); }
  // (Re)starts authd armed with `script` for the agent hosts it starts from now on and, when
  // given, `answers` for the host's own prompts (the credentials prompt, the stock login).
  void armAuthd(const testing_support::UiScript& script, const std::string& answers = "");
  // Starts the long-running login window, which serves the console and starts people's sessions.
  void startLoginWindow();
  // A folder, new for each call, that the agent host running as `uid` can save screenshots and
  // dumps into.
  std::string agentPlace(const std::string& name, uid_t uid = kAgentUid);
  // The dump the UI script wrote into `file`, once it is there.
  std::vector<testing_support::UiObject> dumped(const std::string& file);
  // Waits for a file another process writes.
  bool appears(const std::string& file, std::chrono::seconds limit = std::chrono::seconds(120));

  // The console-state file's line ("dana 501", "loginwindow 0"); empty when there is none.
  std::string console() const;
  bool consoleBecomes(const std::string& line,
                      std::chrono::seconds limit = std::chrono::seconds(120)) const;

  // Posts a notification of the person's session as the system would ("com.apple.screenIsLocked",
  // "session did resign active", ...).
  void sessionEvent(const std::string& name);
  // Waits for the login window to hold the console, then tells the person's session that it left
  // the console, as the system does when the login window takes over.
  bool loginWindowTakesConsole();

  // The graphical session of `uid` that runs now (its session id), and the session helper running
  // in it as that person.
  std::optional<pid_t> sessionOf(uint32_t uid) const;
  std::optional<pid_t> sessionHelperOf(uint32_t uid) const;

  // Starts installed programs: `start` runs where the source and build trees are covered, and so
  // does every process the programs it starts start in turn.
  void installed(const std::function<void()>& start);

  // The daemon's root command line ("--configure", settings...): its output; fails the step when
  // it does not exit 0.
  std::string daemonCommand(const std::vector<std::string>& args);
  // The daemon's state file, its keychain item of `account`.
  Json stateFile() const;
  std::optional<std::string> keychainItem(const std::string& account) const;

  // Runs a command in the person's session, as a terminal of theirs would: their uid, their
  // audit session. Its output (standard error included) and exit status.
  testing_support::Outcome inSession(const std::vector<std::string>& args);

  // The service goes away (the stand-in stops), and comes back on the same address knowing the
  // same people and devices.
  void serviceAway();
  void serviceBack();
  void addServiceUser(const testing_support::RorezovStandin::User& user);

  // The last lines of a log of the day's processes, for failure reports.
  std::string tail(const std::string& file, size_t lines) const;

  testing_support::TempRoot root;
  // Where the day's processes write their log lines.
  const DayLogs logs{root.root(), kAgentUid};
  // Outlives every process of the day: the installed programs are its thread's children.
  std::optional<testing_support::CoveredView> withoutBuildTree;
  std::optional<testing_support::RorezovStandin> standin;
  std::optional<testing_support::DaemonProcess> daemon;
  std::unique_ptr<testing_support::AuthdProcess> authd;
  std::unique_ptr<testing_support::ChildProcess> loginWindow;
  // Where authd, the agent hosts it starts as root and the login window write their log lines;
  // where the daemon writes its own.
  const std::string systemLog = logs.system;
  const std::string daemonLog = logs.daemon;

 private:
  void install();
  void addPeople();
  void addTables();
  void startProcesses();
  void stopProcesses();
  void failureReport();
  void checkStandin();

  int step_ = 0;
  std::string title_;
  std::chrono::steady_clock::time_point started_;
  std::string screenshots_;
  int places_ = 0;
  std::vector<testing_support::RorezovStandin::User> serviceUsers_;
  std::vector<std::string> violations_;
};

}  // namespace day
