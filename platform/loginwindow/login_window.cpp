/*
 * Keeps one sign-in request going while nobody is at the console and records who holds the console
 * in a one-line file. `run` is the main loop: it waits for a free console, runs the request in a
 * child process, then starts the session and writes the person's name. The child's answer comes
 * back as a line of text on a pipe, while signal descriptors let SIGHUP or SIGTERM cut the wait
 * short. Switch requests arrive through `switchRequested`, which shares the mutex, the flags and
 * the console file with the loop. SIGHUP and SIGTERM must already be blocked, or the descriptors
 * would not receive them.
 */
#include "platform/loginwindow/login_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/authorization/rights_db.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/spawn.h"
#include "platform/log/log.h"
#include "platform/loginwindow/login_framework.h"
#include "platform/loginwindow/session_launcher.h"
#include "platform/system/system_info.h"

namespace platform::loginwindow {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("loginwindow");
  return instance;
}

// A failed sign-in is followed by the next one after this pause, so an engine that is down is
// not asked in a tight loop.
constexpr std::chrono::seconds kRetryPause{1};
// `signIn` asks for this right and `stockLoginShows` inspects its rule, so both must use the same
// name for the agents to match the login that shows.
constexpr const char* kLoginRight = "system.login.console";

// Creates the parent directory first, since it may not exist yet, and gives both directory and
// file to root. A failure is logged here, so callers need only pass on the false.
bool writeConsole(const std::string& line) {
  AtomicWriteOptions options;
  options.mode = 0644;
  options.owner = 0;
  options.group = 0;
  std::string error;
  std::string file = consoleUserFile();
  if (!ensureDirectory(file.substr(0, file.rfind('/')), 0755, 0, 0, &error) ||
      !writeFileAtomic(file, line, options, &error)) {
    logger().error("cannot record the console user: %{public}s", {error});
    return false;
  }
  return true;
}

}  // namespace

std::string consoleUserFile() { return systemPath("/var/run/ziruvod-console-user"); }

// For example, "alice" and 501 become the line `alice 501` with a newline at its end.
bool writeConsoleUser(std::string_view name, uint32_t uid) {
  return writeConsole(std::string(name) + " " + std::to_string(uid) + "\n");
}

// This line has the same shape as a person's, but the console reader reports it as nobody signed
// in, which is what lets `run` ask for the next sign-in.
bool writeLoginWindowAtConsole() { return writeConsole("loginwindow 0\n"); }

LoginWindow::LoginWindow(const directory::DirectoryNode& directory, Clock& clock)
    : directory_(directory), switches_(clock, directory, *this) {}

LoginWindow::~LoginWindow() = default;

// Obtains the right, reads the verified name back from the same authorization, then looks that
// name up in the directory, so the recorded name and uid come from the user's record and not from
// what was typed. The authorization is freed on each path after its creation, before the status is
// judged. `who` may be null and is written only on success.
OSStatus LoginWindow::signIn(SignedIn* who, bool record) {
  AuthorizationRef authorization = nullptr;
  OSStatus status =
      AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization);
  if (status != errAuthorizationSuccess) return status;
  AuthorizationItem item{kLoginRight, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  status = AuthorizationCopyRights(
      authorization, &rights, nullptr,
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, nullptr);
  std::string name;
  if (status == errAuthorizationSuccess) {
    AuthorizationItemSet* info = nullptr;
    status = AuthorizationCopyInfo(authorization, "username", &info);
    if (status == errAuthorizationSuccess && info->count == 1 && info->items[0].value != nullptr) {
      // The screens end the name with a NUL inside its length.
      std::string_view value(static_cast<const char*>(info->items[0].value),
                             info->items[0].valueLength);
      name = std::string(value.substr(0, value.find('\0')));
    }
    if (info != nullptr) AuthorizationFreeItemSet(info);
  }
  AuthorizationFree(authorization, kAuthorizationFlagDestroyRights);
  if (status != errAuthorizationSuccess) {
    logger().notice("sign-in ended: %d", {status});
    return status;
  }
  // A right can be granted without anyone being identified, for example by a rule that simply
  // allows it. The name is then empty and the sign-in fails here.
  auto user = name.empty() ? std::nullopt : directory_.findUser(name);
  if (!user || (record && !writeConsoleUser(user->name, user->uid))) {
    logger().error("the signed-in user could not be recorded at the console");
    return errAuthorizationInternal;
  }
  if (record) logger().notice("signed in at the console: uid %u", {user->uid});
  if (who != nullptr) *who = SignedIn{user->name, user->uid};
  return errAuthorizationSuccess;
}

bool LoginWindow::listen(std::string* error) {
  return switches_.listen(runDir() + "/" + std::string(kSwitchSocket), error);
}

// Holding the mutex keeps this from interleaving with the end of a sign-in, where `run` writes the
// console file and clears `signingIn_` together. The file is written before the flag is set, so a
// failed write returns false and leaves the loop asleep.
bool LoginWindow::switchRequested() {
  std::lock_guard lock(mutex_);
  // A sign-in under way already has the console.
  if (signingIn_) return true;
  if (!writeLoginWindowAtConsole()) return false;
  switchRequested_ = true;
  changed_.notify_all();
  return true;
}

// A rule that cannot be read or that has no mechanisms counts as not showing the stock login. One
// foreign mechanism is enough for false: `Varovuruz:invoke` between two `builtin:` entries decides
// the result.
bool LoginWindow::stockLoginShows() {
  authorization::RightsDatabase rights;
  authorization::Plist rule;
  if (rights.read(kLoginRight, rule) != authorization::DbStatus::Ok) return false;
  auto mechanisms = authorization::stringList(rule.get(), "mechanisms");
  if (!mechanisms) return false;
  return std::all_of(mechanisms->begin(), mechanisms->end(), [](const std::string& m) {
    return m.starts_with("builtin:") || m.starts_with("loginwindow:");
  });
}

// Starts the child with its standard output on a pipe, then waits on the pipe and both signal
// descriptors at once. Whatever ends the wait, the child is reaped before returning. `who` is
// meaningful only with `Granted`, since a bad uid is found after the name has been stored.
LoginWindow::Request LoginWindow::requestInChild(const std::string& program, int hangUpFd,
                                                 int endFd, SignedIn& who) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Request::Refused;
  ProcessSpec spec;
  spec.program = program;
  spec.arguments = {"loginwindow", "--request"};
  spec.descriptors = {{1, out[1]}};
  // The parent must close its copy of the write end after this, or the read below would never see
  // end of file when the child exits.
  SpawnResult started = spawnProcess(spec);
  ::close(out[1]);
  if (!started.started()) {
    ::close(out[0]);
    logger().error("cannot start a sign-in request: %{public}s", {std::strerror(started.error)});
    return Request::Refused;
  }
  const pid_t pid = started.pid;
  std::string output;
  std::optional<Request> stopped;
  while (true) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {hangUpFd, POLLIN, 0}, {endFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The signals are looked at before the output, so a request that is being dropped cannot be
    // granted by a late answer. SIGTERM wins when both are pending.
    if ((fds[1].revents | fds[2].revents) & POLLIN) {
      stopped = (fds[2].revents & POLLIN) ? Request::Ended : Request::Dropped;
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[256];
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The size is tested before appending, so the text can reach at most 4096 + 256 = 4352 bytes.
    if (got <= 0 || output.size() > 4096) break;
    output.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return *stopped;
  // The child prints "<short name> <uid>" for the person it signed in.
  size_t space = output.find(' ');
  // The search for a space comes before `back()`, which must not be called on an empty string. The
  // final newline shows that the line arrived whole.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || space == std::string::npos ||
      output.back() != '\n') {
    return Request::Refused;
  }
  who.name = output.substr(0, space);
  try {
    // For `alice 501` and its newline, the space is at index 5 and the number is read from index
    // 6, stopping at the newline. Text that is no number, or is too large, throws and counts as a
    // refusal.
    who.uid = static_cast<uint32_t>(std::stoul(output.substr(space + 1)));
  } catch (...) {
    return Request::Refused;
  }
  return Request::Granted;
}

// Each pass takes the console, runs one request and settles its outcome. `Ended` leaves the loop,
// `Dropped` asks again at once, `Refused` pauses first, and `Granted` goes back to waiting until a
// switch frees the console.
void LoginWindow::run(SessionLauncher& sessions, const std::string& requestProgram) {
  system::LocalSystemInfo console;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  int hangUpFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  // SIGTERM gets a descriptor of its own because SIGHUP's is emptied on every pass.
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  // Left unread, so that it stays readable for every wait from the moment SIGTERM arrives.
  int endFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  // A condition variable cannot wait on a descriptor, so this thread turns SIGTERM into `ending_`
  // and a wake-up. Setting the flag under the mutex keeps the wake-up from falling between the
  // loop's check and its sleep.
  std::thread endWatch([&] {
    pollfd p{endFd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    ending_ = true;
    changed_.notify_all();
  });
  auto drain = [&] {
    // The descriptor is non-blocking, so the loop stops once no SIGHUP is pending.
    signalfd_siginfo info;
    while (::read(hangUpFd, &info, sizeof info) > 0) {
    }
  };
  while (true) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return ending_ || switchRequested_ || !console.consoleUser(); });
      if (ending_) break;
      // Cleared in the same locked step that sets `signingIn_`: a switch arriving from here on is
      // answered as already served and does not queue another sign-in.
      switchRequested_ = false;
      signingIn_ = true;
    }
    // A restart asked for before this request is already served by it.
    drain();
    // The rule is read afresh on every pass, so a changed rule starts or stops the agents at the
    // next request.
    sessions.showLoginWindowAgents(stockLoginShows());
    SignedIn who;
    Request request = requestInChild(requestProgram, hangUpFd, endFd, who);
    if (request == Request::Ended) break;
    if (request == Request::Dropped) {
      logger().notice("the sign-in request was dropped; asking again");
    } else if (request == Request::Granted) {
      sessions.showLoginWindowAgents(false);
      // The session is under way (or the person's running one is kept) before the console shows
      // the person.
      sessions.startSession(who.name, who.uid);
    }
    {
      std::unique_lock lock(mutex_);
      // The console changes hands and the sign-in ends at once for a switch request: one that
      // comes as soon as the person is at the console is not lost.
      if (request == Request::Granted && !writeConsoleUser(who.name, who.uid)) {
        request = Request::Refused;
      }
      signingIn_ = false;
      // A switch request or SIGTERM ends the pause early. `signingIn_` is already false here, so a
      // switch is recorded and not just acknowledged.
      if (request == Request::Refused) {
        changed_.wait_for(lock, kRetryPause, [&] { return ending_ || switchRequested_; });
      }
    }
    // Checked again because a failed console write above turns a grant into a refusal.
    if (request == Request::Granted) {
      logger().notice("signed in at the console: uid %u", {who.uid});
    }
  }
  // The loop is left only once SIGTERM is pending, so the watcher's poll has returned or is about
  // to. It must finish before the descriptor it polls is closed.
  endWatch.join();
  ::close(hangUpFd);
  ::close(endFd);
}

}  // namespace platform::loginwindow
