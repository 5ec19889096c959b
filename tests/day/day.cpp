#include "tests/day/day.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/base/fd.h"
#include "platform/base/files.h"
#include "platform/directory/directory_node.h"
#include "platform/keychain/keychain.h"
#include "platform/system/session_state.h"
#include "testing/x_display/x_display.h"
#include "tests/day/screen.h"

namespace day {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::Outcome;
using testing_support::RorezovStandin;

Options& options() {
  static Options o;
  return o;
}

namespace {
void onQtMessage(QtMsgType, const QMessageLogContext&, const QString& text);
}  // namespace

void routeQtMessages() { qInstallMessageHandler(onQtMessage); }

namespace {

constexpr int kSteps = 8;
// A user of this machine who is none of the day's.
constexpr uid_t kNobodyUid = 65534;
// The terminal in the person's session, a socket in their home folder.
constexpr char kTerminalProgram[] = "/usr/libexec/ziruvod-day-terminal";
constexpr char kTerminalSocket[] = "/Users/dana/.day-terminal";
constexpr char kKeychainService[] = "com.ziruvod.identity-agent";

// What a SIGINT or SIGTERM has to end: the processes the day started and its system root. The
// handler only writes the signal's number into a pipe; a thread of its own does the rest.
struct Cleanup {
  std::atomic<bool> interrupted{false};
  std::mutex mutex;
  std::vector<pid_t> children;
  std::string root;
  int pipe[2] = {-1, -1};
};
Cleanup& cleanup() {
  static Cleanup* c = new Cleanup();  // the thread may outlive static destruction
  return *c;
}

void onSignal(int sig) {
  unsigned char n = static_cast<unsigned char>(sig);
  (void)!::write(cleanup().pipe[1], &n, 1);
}

bool reaped(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

void endEverything(int sig) {
  cleanup().interrupted = true;
  std::vector<pid_t> children;
  std::string root;
  {
    std::lock_guard<std::mutex> lock(cleanup().mutex);
    children = cleanup().children;
    root = cleanup().root;
  }
  std::fprintf(stdout, "\nThe day was interrupted (signal %d): stopping its processes.\n", sig);
  std::fflush(stdout);
  // The login window first: its end ends the sessions it started.
  std::reverse(children.begin(), children.end());
  for (pid_t pid : children) {
    ::kill(pid, SIGTERM);
    testing_support::waitUntil([pid] { return reaped(pid); }, 30s);
    if (!reaped(pid)) {
      ::kill(pid, SIGKILL);
      testing_support::waitUntil([pid] { return reaped(pid); }, 10s);
    }
  }
  if (!root.empty()) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ::_exit(128 + sig);
}

void installSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(cleanup().pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      unsigned char sig = 0;
      while (::read(cleanup().pipe[0], &sig, 1) < 0 && errno == EINTR) {
      }
      endEverything(sig);
    }).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

void track(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard<std::mutex> lock(cleanup().mutex);
  cleanup().children.push_back(pid);
}
void untrack(pid_t pid) {
  std::lock_guard<std::mutex> lock(cleanup().mutex);
  auto& c = cleanup().children;
  c.erase(std::remove(c.begin(), c.end(), pid), c.end());
}

// While it lives, processes started by this one write their log lines into the day's system log
// (their standard error): authd, the agent hosts it starts as root, the login window and the
// session programs. What runs as another user gets the null device there, never root's file; the
// login window's agent host keeps its lines in a file of the agent account's own, in the folder
// this names to authd (and authd to its hosts). A person's agents, whose environment the login
// window chooses, log to syslog only.
class LogsInto {
 public:
  explicit LogsInto(const DayLogs& logs) {
    setenv("ZIRUVOD_LOG_STDERR", "1", 1);
    setenv("ZIRUVOD_USER_LOG_DIR", logs.agentFolder.c_str(), 1);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    std::string error;
    platform::UniqueFd log = logs.openSystem(&error);
    if (log.ok()) {
      ::dup2(log.get(), STDERR_FILENO);
    } else {
      ADD_FAILURE() << "the system log cannot be written: " << error;
    }
  }
  ~LogsInto() {
    unsetenv("ZIRUVOD_LOG_STDERR");
    unsetenv("ZIRUVOD_USER_LOG_DIR");
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  LogsInto(const LogsInto&) = delete;
  LogsInto& operator=(const LogsInto&) = delete;

 private:
  int saved_ = -1;
};

// Qt messages of this process: held until the day's log exists, then written into it.
struct QtMessages {
  std::mutex mutex;
  platform::UniqueFd log;
  std::vector<std::string> early;
};
QtMessages& qtMessages() {
  static QtMessages* m = new QtMessages();
  return *m;
}

void onQtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> lock(qtMessages().mutex);
  const std::string line = "day [qt] " + text.toStdString() + "\n";
  if (!qtMessages().log.ok()) {
    qtMessages().early.push_back(line);
    return;
  }
  (void)platform::writeAll(qtMessages().log.get(), line);
}

bool qtMessagesInto(const DayLogs& logs, std::string* error) {
  std::lock_guard<std::mutex> lock(qtMessages().mutex);
  qtMessages().log = logs.openSystem(error);
  if (!qtMessages().log.ok()) return false;
  for (const auto& line : qtMessages().early)
    (void)platform::writeAll(qtMessages().log.get(), line);
  qtMessages().early.clear();
  return true;
}

}  // namespace

bool interrupted() { return cleanup().interrupted; }

std::optional<std::string> readPlaced(const std::string& file, std::string* error) {
  const fs::path at(file);
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error != nullptr) *error = file + ": " + why;
    return std::nullopt;
  };
  auto folder = platform::SafeDir::open(at.parent_path().string());
  struct stat st {};
  if (!folder || ::fstat(folder->fd(), &st) != 0) return fail(std::strerror(errno));
  const uid_t owner = st.st_uid;
  platform::UniqueFd fd(::openat(folder->fd(), at.filename().c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return fail(std::strerror(errno));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != owner && st.st_uid != 0)) {
    return fail("not a file of uid " + std::to_string(owner) + "'s own with one name");
  }
  auto text = platform::readRegularFile(fd.get());
  return text ? text : fail("cannot be read");
}

namespace {

void installFile(const std::string& from, const std::string& to, mode_t mode) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(to.c_str(), mode), 0) << to;
}

// A folder the day makes in the system root, fresh: whatever already has its name stops the day
// before anything is written there.
void freshFolder(const std::string& path, mode_t mode, uid_t owner = 0, gid_t group = 0) {
  std::string error;
  if (!platform::makeFreshDirectory(path, mode, owner, group, &error)) {
    FAIL() << "the day stops: " << error;
  }
}

// Fails unless `real` (a real path) and every folder above it are root's and no one else can
// change them; a folder above it that is open to all counts when it is sticky, as /tmp is, and so
// does `real` itself when the day only makes a folder in it.
void rootsAloneChain(const fs::path& real, bool writesInIt) {
  fs::path at = "/";
  for (auto part = real.begin(); part != real.end(); ++part) {
    if (part != real.begin()) at /= *part;
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0) << at << ": " << std::strerror(errno);
    const bool othersWrite = (st.st_mode & 022) != 0;
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (othersWrite && !(sticky && (at != real || !writesInIt)))) {
      FAIL() << "the day stops: it writes its screenshots only into a folder of root's alone, and "
             << at.string() << " is uid " << st.st_uid << "'s, mode " << std::oct
             << (st.st_mode & 07777);
    }
  }
}

// The screenshot folder, whose path the command line may give: made when missing, under folders
// that are root's alone, and used only when it is root's alone too. Its real path, or a failure
// that names what is not.
void rootsAloneFolder(std::string& folder) {
  std::error_code ec;
  fs::path existing = fs::absolute(folder).lexically_normal();
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  ASSERT_NO_FATAL_FAILURE(rootsAloneChain(fs::canonical(existing), /*writesInIt=*/false));
  fs::create_directories(folder, ec);
  const fs::path real = fs::canonical(folder, ec);
  ASSERT_FALSE(ec) << folder << ": " << ec.message();
  ASSERT_NO_FATAL_FAILURE(rootsAloneChain(real, /*writesInIt=*/true));
  folder = real.string();
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up and end.

void Day::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "the system runs as root";
  installSignalHandlers();
  {
    std::lock_guard<std::mutex> lock(cleanup().mutex);
    cleanup().root = root.root();
  }
  started_ = std::chrono::steady_clock::now();
  screenshots_ = options().screenshots.empty() ? std::string(BUILD_DIR) + "/screenshots/day"
                                               : options().screenshots;
  ASSERT_NO_FATAL_FAILURE(rootsAloneFolder(screenshots_));

  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(addPeople());
  ASSERT_NO_FATAL_FAILURE(addTables());
  // From here on the installed programs cannot reach the trees they were built from. The day's
  // own programs stay where the system may look at them: this one (the configuration
  // application) and the test drivers the identity table lists.
  withoutBuildTree.emplace(std::vector<std::string>{SOURCE_DIR, BUILD_DIR},
                           std::vector<std::string>{testing_support::selfPath(),
                                                    OVERLAY_DRIVER_PATH, AUTHD_TEST_CLIENT_PATH});
  ASSERT_TRUE(withoutBuildTree->ok()) << withoutBuildTree->error();
  ASSERT_NO_FATAL_FAILURE(startProcesses());
}

void Day::install() {
  Outcome installed =
      testing_support::runProgram({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", root.root()});
  ASSERT_EQ(installed.exit, 0) << installed.out;
  // The installed programs find their tools under the root by themselves.
  unsetenv("ZIRUVOD_TOOL_DIR");
  // Where the day's logs and pictures go: root's folders, made afresh. No program of the system
  // writes into var/log itself, so no one else may.
  std::string error;
  ASSERT_TRUE(platform::ensureDirectory(path("/var"), 0755, 0, 0, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(freshFolder(path("/var/log"), 0755));
  ASSERT_NO_FATAL_FAILURE(freshFolder(path("/var/tmp"), 0755));
  ASSERT_NO_FATAL_FAILURE(freshFolder(path("/var/tmp/day"), 0755));
  if (!logs.make(&error)) FAIL() << "the day stops: " << error;
  ASSERT_TRUE(qtMessagesInto(logs, &error)) << error;

  // The Mac the service hears about.
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>ProductVersion</key><string>14.2</string></dict></plist>\n");
  root.writeFile("/etc/ziruvod/computer-name", "Test Mac\n");
  // The stock sudo stack: the daemon's lines come in through sudo_local; without them the rest of
  // the stack (the password, not asked here) refuses.
  root.writeFile("/etc/pam.d/sudo",
                 "auth       include        " + path("/etc/pam.d/sudo_local") +
                     "\n"
                     "auth       required       pam_debug.so auth=cred_insufficient\n");

  auto table = platform::json::parseObject(root.readFile("/etc/ziruvod/code-identities.json"));
  ASSERT_TRUE(table);
  // This program is the configuration application of the day.
  (*table)[testing_support::selfPath()] = {
      {"identifier", "com.ziruvod.diruzivaz"}, {"teamOU", "D8AV2IZU4D"}, {"anchor", "developer"}};
  root.writeFile("/etc/ziruvod/code-identities.json", table->dump(2) + "\n", 0644);
}

void Day::addPeople() {
  platform::directory::LocalDirectoryNode directory;
  testing_support::addUser(directory, "_securityagent", kAgentUid, kAgentUid, "unused pw", false);
  testing_support::addUser(directory, kAdmin, kAdminUid, 20, kAdminPassword, /*admin=*/true);
  testing_support::addUser(directory, kPerson, kPersonUid, 20, kPersonMacPassword, false);
  std::string why;
  ASSERT_TRUE(platform::ensureDirectory(path("/Users"), 0755, 0, 0, &why)) << why;
  for (auto [name, uid] : {std::pair{kAdmin, kAdminUid}, std::pair{kPerson, kPersonUid}}) {
    ASSERT_NO_FATAL_FAILURE(freshFolder(path(std::string("/Users/") + name), 0700, uid, 20));
  }
  // The display admits only holders of its cookie: the agent account's hosts at the login window
  // and dana's session are given it beside root's own programs; no other user can read it.
  if (!options().displayCookie.empty()) {
    for (uid_t uid : {kAgentUid, kPersonUid}) {
      std::string error;
      ASSERT_TRUE(testing_support::letReadDisplayCookie(options().displayCookie, uid, &error))
          << error;
    }
    // The agent account gets in; a user the day did not give the cookie to does not, cookie file
    // named or not.
    auto connects = [](const std::string& cookie, uid_t uid) {
      auto o = testing_support::xInput(X_INPUT_PATH, {"connect"}, options().display, cookie, uid);
      return o.exit == 0;
    };
    ASSERT_TRUE(connects(options().displayCookie, kAgentUid))
        << "the agent account cannot reach the display " << options().display;
    for (const std::string& cookie : {options().displayCookie, std::string()}) {
      ASSERT_FALSE(connects(cookie, kNobodyUid))
          << "the display " << options().display << " admits uid " << kNobodyUid;
    }
  }

  // The service's certificates stay under the root, so that a service that comes back serves the
  // one the daemon trusts.
  RorezovStandin::Options service;
  service.certDir = path("/var/tmp/day-service");
  ASSERT_NO_FATAL_FAILURE(freshFolder(service.certDir, 0755));
  standin.emplace(service);
  standin->trustUnder(root.root());
  RorezovStandin::User dana;
  dana.name = kPerson;
  dana.userId = std::string("U-") + kPerson;
  dana.password = kPersonServicePassword;
  dana.formattedUserName = kPerson;
  dana.devicePolicy =
      Json{{"PolicyDefId", "P-1"}, {"LocalAccount", {{"AllowCreate", false}, {"Admin", false}}}};
  addServiceUser(dana);
}

void Day::addServiceUser(const RorezovStandin::User& user) {
  serviceUsers_.push_back(user);
  standin->addUser(user);
}

void Day::addTables() {
  // sudo, and a terminal in every person's session to type it in.
  ASSERT_NO_FATAL_FAILURE(installFile(PAM_SUDO_DRIVER_PATH, path(kSudo), 0755));
  ASSERT_NO_FATAL_FAILURE(installFile(DAY_TERMINAL_PATH, path(kTerminalProgram), 0755));
  root.writeFile(
      "/etc/ziruvod/session-agents/day-terminal",
      std::string("program=") + kTerminalProgram + "\nargument=" + path(kTerminalSocket) + "\n");
}

void Day::installed(const std::function<void()>& start) { withoutBuildTree->run(start); }

void Day::startProcesses() {
  installed([&] { daemon.emplace(path(kDaemon), daemonLog); });
  track(daemon->pid());
  ASSERT_TRUE(daemon->awaitServices(root.runDir())) << tail(daemonLog, 30);
  armAuthd(testing_support::UiScript());
  if (HasFatalFailure()) return;
}

void Day::armAuthd(const testing_support::UiScript& script, const std::string& answers) {
  if (authd) {
    untrack(authd->pid());
    EXPECT_EQ(authd->stop(), 0) << tail(systemLog, 20);
    authd.reset();
  }
  const std::string scriptFile = script.text().empty() ? std::string() : script.write();
  {
    LogsInto log(logs);
    installed([&] {
      authd = std::make_unique<testing_support::AuthdProcess>(
          path(std::string(kToolDir) + "/authd"), answers, scriptFile);
    });
  }
  track(authd->pid());
  ASSERT_TRUE(authd->ready()) << tail(systemLog, 20);
}

void Day::startLoginWindow() {
  {
    LogsInto log(logs);
    installed([&] {
      loginWindow = std::make_unique<ChildProcess>(std::vector<std::string>{path(kLoginWindow)});
    });
  }
  track(loginWindow->pid());
  ASSERT_TRUE(appears(root.runDir() + "/loginwindow", 60s)) << tail(systemLog, 20);
}

void Day::TearDown() {
  if (IsSkipped()) return;
  checkStandin();
  if (HasFailure()) failureReport();
  stopProcesses();
  if (!HasFailure()) {
    std::printf("The day ended well after %s. Screenshots: %s\n",
                seconds(std::chrono::steady_clock::now() - started_).c_str(), screenshots_.c_str());
    std::fflush(stdout);
  }
}

void Day::stopProcesses() {
  if (loginWindow) {
    loginWindow->signal(SIGTERM);
    EXPECT_EQ(loginWindow->wait(60s), 0) << "the login window did not end";
    untrack(loginWindow->pid());
    loginWindow.reset();
  }
  if (authd) {
    untrack(authd->pid());
    EXPECT_EQ(authd->stop(), 0);
    authd.reset();
  }
  if (daemon) {
    untrack(daemon->pid());
    daemon.reset();
  }
  if (standin) standin->stop();
}

void Day::checkStandin() {
  if (!standin) return;
  for (const std::string& v : standin->violations()) violations_.push_back(v);
  standin->clearViolations();
  EXPECT_EQ(violations_, std::vector<std::string>{}) << "requests the service should not get";
  violations_.clear();
}

void Day::failureReport() {
  if (interrupted()) return;
  std::printf("\n[%d/%d] %s: FAILED after %s\n", step_, kSteps,
              step_ == 0 ? "start-up" : title_.c_str(),
              seconds(std::chrono::steady_clock::now() - started_).c_str());
  // Each failure's first line; the whole of it was printed when it happened.
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (!part.failed()) continue;
    const std::string summary = part.summary();
    std::printf("  %s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                summary.substr(0, summary.find('\n')).c_str());
  }
  std::printf("%s", failureLogs(logs).c_str());
  if (standin) {
    std::printf("\n--- the identity service's last requests ---\n");
    auto requests = standin->requests();
    size_t from = requests.size() > 15 ? requests.size() - 15 : 0;
    for (size_t i = from; i < requests.size(); ++i) {
      std::printf("%s %s -> %d\n", requests[i].method.c_str(), requests[i].path.c_str(),
                  requests[i].answeredStatus);
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

std::string Day::tail(const std::string& file, size_t lines) const {
  return day::tail(file, lines);
}

// ---------------------------------------------------------------------------------------------
// Progress.

void Day::step(int n, const std::string& title) {
  step_ = n;
  title_ = title;
}

void Day::done(const std::string& evidence) {
  if (HasFailure() || interrupted()) return;  // the failure report tells the step's end
  std::printf("[%d/%d] %s: %s\n", step_, kSteps, title_.c_str(), evidence.c_str());
  std::fflush(stdout);
}

namespace {
std::string numbered(int step, const std::string& name) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%02d-", step);
  return prefix + name + ".png";
}
}  // namespace

void Day::shot(const std::string& name, const std::string& pngPath) {
  ASSERT_TRUE(appears(pngPath)) << pngPath;
  std::string error;
  auto picture = readPlaced(pngPath, &error);
  ASSERT_TRUE(picture) << error;
  const std::string copy = (fs::path(screenshots_) / numbered(step_, name)).string();
  ASSERT_TRUE(platform::writeFileAtomic(copy, *picture, {0644, std::nullopt, std::nullopt}, &error))
      << error;
}

void Day::screen(const std::string& name) {
  if (options().display.empty()) return;
  EXPECT_TRUE(grabScreen((fs::path(screenshots_) / numbered(step_, name)).string()))
      << "the display " << options().display << " could not be saved";
}

// ---------------------------------------------------------------------------------------------
// The world.

std::string Day::agentPlace(const std::string& name, uid_t uid) {
  return testing_support::agentDirectory("/var/tmp/day/" + std::to_string(++places_) + "-" + name,
                                         uid);
}

bool Day::appears(const std::string& file, std::chrono::seconds limit) {
  return testing_support::waitUntil([&] { return fs::exists(file); }, limit);
}

std::vector<testing_support::UiObject> Day::dumped(const std::string& file) {
  EXPECT_TRUE(appears(file)) << file;
  std::string error;
  auto text = readPlaced(file, &error);
  EXPECT_TRUE(text) << error;
  return text ? testing_support::parseUiDump(*text) : std::vector<testing_support::UiObject>{};
}

std::string Day::console() const {
  const std::string file = path(kConsoleUserFile);
  if (!fs::exists(file)) return {};
  std::string text = root.readFile(kConsoleUserFile);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool Day::consoleBecomes(const std::string& line, std::chrono::seconds limit) const {
  return testing_support::waitUntil([&] { return console() == line; }, limit);
}

void Day::sessionEvent(const std::string& name) {
  Outcome posted = testing_support::runProgram(
      {SESSION_EVENT_TOOL_PATH, std::to_string(kPersonUid), name}, "", kPersonUid);
  EXPECT_EQ(posted.exit, 0) << name << ": " << posted.out;
}

bool Day::loginWindowTakesConsole() {
  if (!consoleBecomes("loginwindow 0")) return false;
  sessionEvent("session did resign active");
  return true;
}

std::optional<pid_t> Day::sessionOf(uint32_t uid) const {
  for (const auto& session : platform::system::graphicalSessions()) {
    if (session.uid == uid) return session.sid;
  }
  return std::nullopt;
}

std::optional<pid_t> Day::sessionHelperOf(uint32_t uid) const {
  const fs::path helper = path(kSessionHelper);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != helper || ec) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (::getsid(pid) == sessionOf(uid)) return pid;
  }
  return std::nullopt;
}

std::string Day::daemonCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv{path(kDaemon)};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome o;
  installed([&] { o = testing_support::runProgram(argv); });
  EXPECT_EQ(o.exit, 0) << o.out;
  return o.out;
}

Json Day::stateFile() const {
  if (!fs::exists(path(kStateFile))) return Json::object();
  auto state = platform::json::parseObject(root.readFile(kStateFile));
  return state ? *state : Json::object();
}

std::optional<std::string> Day::keychainItem(const std::string& account) const {
  auto item = platform::keychain::FileKeychain().read(kKeychainService, account);
  if (!item.data) return std::nullopt;
  return std::string(item.data->begin(), item.data->end());
}

Outcome Day::inSession(const std::vector<std::string>& args) {
  Outcome outcome;
  const std::string socketPath = path(kTerminalSocket);
  if (!appears(socketPath, 60s)) {
    ADD_FAILURE() << "no terminal runs in the person's session\n" << tail(systemLog, 20);
    return outcome;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "the terminal cannot be reached: " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return outcome;
  }
  // The socket is in the person's home: what answers there must be her terminal, not a socket of
  // someone else's a link there names.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != kPersonUid) {
    ADD_FAILURE() << socketPath << " is not " << kPerson << "'s terminal: its peer is uid "
                  << peer.uid;
    ::close(fd);
    return outcome;
  }
  std::string request;
  for (const auto& a : args) request.append(a).push_back('\0');
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The command's output, then a last line "exit=<status>" once it ended.
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t last = text.rfind("exit=");
  if (last == std::string::npos || (last > 0 && text[last - 1] != '\n')) {
    ADD_FAILURE() << "the command did not end:\n" << text;
    return outcome;
  }
  outcome.exit = std::atoi(text.c_str() + last + 5);
  outcome.out = text.substr(0, last);
  return outcome;
}

void Day::serviceAway() {
  checkStandin();
  standin->stop();
}

void Day::serviceBack() {
  // What the service knew: its people, the devices linked to them and its event types.
  std::vector<RorezovStandin::Device> devices;
  const Json state = stateFile();
  if (state.contains("users") && state["users"].is_object()) {
    for (const auto& [name, record] : state["users"].items()) {
      if (!record.contains("userDeviceId") || !record["userDeviceId"].is_string()) continue;
      if (auto device = standin->device(record["userDeviceId"].get<std::string>())) {
        devices.push_back(*device);
      }
    }
  }
  const Json types = standin->auditTypes();
  RorezovStandin::Options o = standin->options();
  o.port = standin->port();
  o.reuseCertificates = true;
  standin.reset();
  standin.emplace(o);
  standin->setAuditTypes(types);
  for (const auto& user : serviceUsers_) standin->addUser(user);
  for (const auto& device : devices) standin->putDevice(device);
}

}  // namespace day
