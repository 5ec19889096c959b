/*
 * Writes and clears the small root-owned files that describe sessions, looks up the identity a
 * person's agents run as, and holds a session program open until its last process is gone. The
 * session program writes its audit file, starts the agents, writes the desktop marker, waits in
 * the loop, then removes both files. The login window sweeps leftovers at its start, before it
 * launches a session.
 */
#include "platform/loginwindow/session.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/log/log.h"
#include "platform/system/session_state.h"

namespace platform::loginwindow {
namespace {

namespace sys = platform::system;

const log::Logger& logger() {
  static const log::Logger instance("loginwindow");
  return instance;
}

// Agents told to end get this long before they are killed.
constexpr std::chrono::seconds kEndGrace{5};

bool writeRootFile(std::string_view dir, const std::string& name, const std::string& text) {
  AtomicWriteOptions options;
  options.mode = 0644;
  options.owner = 0;
  options.group = 0;
  std::string error;
  std::string dirPath = systemPath(dir);
  // The rename replaces whatever is at the name, a link included, and never writes through it.
  if (!ensureDirectory(dirPath, 0755, 0, 0, &error) ||
      !writeFileAtomic(dirPath + "/" + name, text, options, &error)) {
    logger().error("cannot write %{public}s: %{public}s", {dirPath + "/" + name, error});
    return false;
  }
  return true;
}

// The names are collected before the sweep unlinks anything, so the directory does not change
// while it is read. One that cannot be opened counts as empty.
std::vector<std::string> entries(const std::string& dirPath) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// The limit of nine digits keeps the value within pid_t and std::stol from throwing: "4242" gives
// 4242, while "", "-1" and "12a" give nothing.
std::optional<pid_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(std::string(text)));
}

// The file describes a session that still runs: written in this boot, and its leader started
// before it was written.
bool live(const std::string& path, pid_t sid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && sys::writtenThisBoot(st) &&
         sys::processStartedBy(sid, st.st_mtim.tv_sec);
}

}  // namespace

bool writeAuditSession(pid_t sid, uint32_t uid) {
  return writeRootFile(sys::kAuditSessionDir, std::to_string(sid),
                       "auid=" + std::to_string(uid) + "\nflags=0x10\n");
}

bool writeDesktopMarker(uint32_t uid, pid_t sid) {
  return writeRootFile(sys::kDesktopMarkerDir, std::to_string(uid),
                       "sid=" + std::to_string(sid) + "\n");
}

bool writeWindowServerSession(pid_t loginWindow) {
  std::string path(sys::kWindowServerFile);
  size_t slash = path.rfind('/');
  return writeRootFile(path.substr(0, slash), path.substr(slash + 1),
                       "pid=" + std::to_string(loginWindow) + "\n");
}

void removeWindowServerSession(pid_t loginWindow) {
  std::string path = systemPath(sys::kWindowServerFile);
  auto named = sys::readRootNumberFile(path, "pid");
  if (named && *named == loginWindow) ::unlink(path.c_str());
}

void removeSessionFiles(pid_t sid, uint32_t uid) {
  std::string marker = systemPath(sys::kDesktopMarkerDir) + "/" + std::to_string(uid);
  // The marker is kept per person, so a later session of the same uid may have overwritten it; the
  // audit file is kept per session and needs no such check. The session program and then the
  // launcher's watcher both call this, so files already gone are no error.
  auto named = sys::readRootNumberFile(marker, "sid");
  if (named && *named == sid) ::unlink(marker.c_str());
  ::unlink((systemPath(sys::kAuditSessionDir) + "/" + std::to_string(sid)).c_str());
}

size_t sweepStaleSessionFiles() {
  size_t removed = 0;
  std::string auditDir = systemPath(sys::kAuditSessionDir);
  for (const std::string& name : entries(auditDir)) {
    std::string path = auditDir + "/" + name;
    auto sid = decimal(name);
    // A name that is not a number belongs to no session and is removed too.
    if (sid && live(path, *sid)) continue;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      logger().error("removed the audit session file %{public}s of a session that is gone", {name});
    }
  }
  std::string markerDir = systemPath(sys::kDesktopMarkerDir);
  for (const std::string& name : entries(markerDir)) {
    std::string path = markerDir + "/" + name;
    // A marker is named after the uid, so the leader's id has to come from its contents.
    auto sid = sys::readRootNumberFile(path, "sid");
    if (decimal(name) && sid && *sid > 0 && live(path, static_cast<pid_t>(*sid))) continue;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      logger().error("removed the desktop marker %{public}s of a session that is gone", {name});
    }
  }
  return removed;
}

std::optional<AgentIdentity> personIdentity(const directory::DirectoryNode& directory,
                                            std::string_view name) {
  auto user = directory.findUser(name);
  if (!user) return std::nullopt;
  AgentIdentity identity;
  identity.name = user->name;
  identity.uid = user->uid;
  identity.gid = user->gid;
  identity.groups.push_back(user->gid);
  // With primary group 20 an administrator gets {20, 80}; one whose primary group is already the
  // admin group gets it once.
  if (directory.isMember(directory::kAdminGroup, user->name) &&
      user->gid != directory::kAdminGroupId) {
    identity.groups.push_back(directory::kAdminGroupId);
  }
  // Homes are system paths, kept under the system root like every other.
  if (!user->home.empty()) identity.home = systemPath(user->home);
  identity.shell = user->shell;
  return identity;
}

void superviseUntilDone(AgentSupervisor& supervisor, Clock& clock) {
  // Descendants whose parents end come to this process, so it sees the whole session end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The caller has these blocked, so one that arrives between the waitpid calls and the wait below
  // stays pending and ends that wait at once.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, signal);
  std::optional<Clock::TimePoint> killAt;
  while (true) {
    bool children = false;
    // Several children that end together may leave a single pending SIGCHLD, so every ended child
    // is reaped before the loop waits again.
    while (true) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        supervisor.exited(pid, status);
        continue;
      }
      // Zero means children remain but none has ended; -1 means there are none left.
      children = pid == 0;
      break;
    }
    supervisor.restartDue();
    // Both tests are needed: an adopted process can outlive the agents, and an agent due for a
    // restart has no process yet.
    if (!children && supervisor.idle()) return;

    auto wakeAt = supervisor.nextRestart();
    if (killAt && (!wakeAt || *killAt < *wakeAt)) wakeAt = killAt;
    timespec timeout{};
    timespec* wait = nullptr;
    if (wakeAt) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*wakeAt - clock.now());
      // A time already past becomes a zero timeout, which only polls. With 1.5 s left, tv_sec is 1
      // and tv_nsec 500000000.
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      wait = &timeout;
    }
    int signal = ::sigtimedwait(&wanted, nullptr, wait);
    if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) {
      for (pid_t pid : supervisor.stop()) ::kill(pid, SIGTERM);
      // A repeated signal does not push the deadline back.
      if (!killAt) killAt = clock.now() + kEndGrace;
    }
    if (killAt && clock.now() >= *killAt) {
      for (pid_t pid : supervisor.running()) ::kill(pid, SIGKILL);
      // Left set, the past deadline would make each later wait return at once and the loop spin.
      killAt.reset();
    }
  }
}

}  // namespace platform::loginwindow
