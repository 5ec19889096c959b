#include "platform/base/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/base/fd.h"

extern char** environ;

namespace platform {
namespace {

// What the child works from, all made before the fork: the child only reads it (and fills
// `staged`, whose room is there already).
struct Plan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::pair<int, int>> handed;  // {parent, child}
  std::vector<int> staged;
  int firstFree = 3;  // above every descriptor handed
  std::vector<std::pair<unsigned, unsigned>> closed;
  std::vector<const char*> directories;
  bool toDefault[NSIG] = {};
};

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The ranges above the standard three that hold no descriptor handed to the child.
std::vector<std::pair<unsigned, unsigned>> otherDescriptors(std::vector<int> kept) {
  std::sort(kept.begin(), kept.end());
  std::vector<std::pair<unsigned, unsigned>> ranges;
  unsigned from = 3;
  for (int fd : kept) {
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(fd) > from) ranges.emplace_back(from, fd - 1);
    from = static_cast<unsigned>(fd) + 1;
  }
  ranges.emplace_back(from, UINT_MAX);
  return ranges;
}

[[noreturn]] void failChild(int reportFd) {
  int error = errno;
  while (::write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Runs in the child between fork and exec: system calls only, no allocation, no locks.
[[noreturn]] void becomeChild(const ProcessSpec& spec, Plan& plan, int reportFd) {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    // A handler of the parent's must not run in the child before the exec resets it.
    bool handled = (action.sa_flags & SA_SIGINFO) != 0 ||
                   (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (plan.toDefault[signal] || handled) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      ::sigaction(signal, &byDefault, nullptr);
    }
  }
  if (spec.newSession && ::setsid() < 0) failChild(reportFd);
  // Every source is first copied above all targets, so that no dup2 overwrites a source that a
  // later one still needs (a parent may run with the standard three closed).
  for (size_t i = 0; i < plan.handed.size(); ++i) {
    plan.staged[i] = ::fcntl(plan.handed[i].first, F_DUPFD_CLOEXEC, plan.firstFree);
    if (plan.staged[i] < 0) failChild(reportFd);
  }
  for (size_t i = 0; i < plan.handed.size(); ++i) {
    if (::dup2(plan.staged[i], plan.handed[i].second) < 0) failChild(reportFd);
  }
  // Close-on-exec rather than closed: the report descriptor has to stay until the exec.
  for (const auto& [from, to] : plan.closed) {
    if (::syscall(SYS_close_range, from, to, CLOSE_RANGE_CLOEXEC) != 0) failChild(reportFd);
  }
  if (const auto& who = spec.credentials) {
    if (::setgroups(who->groups.size(), who->groups.data()) != 0 ||
        ::setresgid(who->gid, who->gid, who->gid) != 0 ||
        ::setresuid(who->uid, who->uid, who->uid) != 0) {
      failChild(reportFd);
    }
  }
  if (!plan.directories.empty()) {
    bool entered = false;
    for (const char* directory : plan.directories) {
      if (::chdir(directory) == 0) {
        entered = true;
        break;
      }
    }
    if (!entered) failChild(reportFd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(spec.program.c_str(), plan.argv.data(), plan.envp.data());
  failChild(reportFd);
}

// Moves `fd` to `lowest` or above, keeping it close-on-exec.
bool moveUp(UniqueFd& fd, int lowest) {
  if (fd.get() >= lowest) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

}  // namespace

std::vector<int> allSignals() {
  std::vector<int> signals;
  for (int signal = 1; signal < NSIG; ++signal) signals.push_back(signal);
  return signals;
}

SpawnResult spawnProcess(const ProcessSpec& spec) {
  auto failure = [](int error) { return SpawnResult{-1, error}; };
  Plan plan;
  plan.argv = cStrings(spec.arguments);
  if (spec.environment) {
    plan.envp = cStrings(*spec.environment);
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      plan.envp.push_back(*entry);
    }
    plan.envp.push_back(nullptr);
  }
  std::vector<ChildDescriptor> descriptors = spec.descriptors;
  if (spec.credentials && spec.credentials->uid != ::geteuid()) {
    for (int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      bool named = std::any_of(descriptors.begin(), descriptors.end(),
                               [&](const ChildDescriptor& d) { return d.child == standard; });
      if (!named) descriptors.push_back({standard, ChildDescriptor::kNullDevice});
    }
  }
  std::vector<UniqueFd> nullDevices;
  std::vector<int> targets;
  for (const ChildDescriptor& d : descriptors) {
    int source = d.parent;
    if (source == ChildDescriptor::kNullDevice) {
      nullDevices.emplace_back(
          ::open("/dev/null", (d.child == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!nullDevices.back().ok()) return failure(errno);
      source = nullDevices.back().get();
    }
    plan.handed.emplace_back(source, d.child);
    targets.push_back(d.child);
    plan.firstFree = std::max(plan.firstFree, d.child + 1);
  }
  plan.staged.resize(plan.handed.size(), -1);
  plan.closed = otherDescriptors(targets);
  for (const auto& directory : spec.directories) plan.directories.push_back(directory.c_str());
  for (int signal : spec.defaultSignals) {
    if (signal > 0 && signal < NSIG) plan.toDefault[signal] = true;
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failure(errno);
  UniqueFd reportRead(pipeFds[0]), reportWrite(pipeFds[1]);
  if (!moveUp(reportRead, plan.firstFree) || !moveUp(reportWrite, plan.firstFree)) {
    return failure(errno);
  }

  // No signal reaches the child before its dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) becomeChild(spec, plan, reportWrite.get());
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failure(forkError);

  reportWrite.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof error)) return SpawnResult{pid, 0};
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return failure(error);
}

}  // namespace platform
