/*
 * Answers the one `ps` form and the one `pkill` form the daemon uses, from /proc and the system's
 * session files. psCommand lists the host's processes and then adds a line for each graphical
 * session. pkillCommand takes a pid from the window server file and signals it only after checking
 * the process behind it. Both use the same helpers to read a process's uid and names.
 */
#include "platform/tools/process_commands.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/system/session_state.h"

namespace platform::tools {
namespace {

std::string line(uint32_t uid, const std::string& path) {
  char uidText[16];
  // Uid 501 becomes "  501". The width is only a minimum: the largest uid has ten digits and still
  // fits the buffer.
  std::snprintf(uidText, sizeof uidText, "%5u", uid);
  return std::string(uidText) + " " + path + "\n";
}

// The effective uid of a process (second field of "Uid:" in its status).
std::optional<uint32_t> effectiveUid(const std::string& procDir) {
  auto status = readFile(procDir + "/status", 1u << 16);
  if (!status) return std::nullopt;
  // The leading line break ties the match to the start of a line. The five characters "\nUid:" are
  // then skipped, and sscanf passes over the blanks before the numbers.
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  unsigned real = 0, effective = 0;
  if (std::sscanf(status->c_str() + at + 5, "%u %u", &real, &effective) != 2) return std::nullopt;
  return effective;
}

// The short name the kernel keeps for a process, without the line break.
std::string shortName(const std::string& procDir) {
  std::string name = readFile(procDir + "/comm", 64).value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string executable(const std::string& procDir) {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink((procDir + "/exe").c_str(), path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<size_t>(n));
  // Kernel threads and processes that cannot be looked into show their short name.
  return shortName(procDir);
}

std::vector<pid_t> processes() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Accepts only names that are wholly a positive number, so entries such as "self" or "meminfo"
    // drop out.
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  // readdir promises no order; sorting lists processes by ascending pid.
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

int psCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (args != std::vector<std::string>{"-axo", "uid=,comm="}) {
    err = "usage: ps -axo uid=,comm=\n";
    return 1;
  }
  for (pid_t pid : processes()) {
    std::string procDir = "/proc/" + std::to_string(pid);
    auto uid = effectiveUid(procDir);
    std::string path = executable(procDir);
    // A process can end between the listing and these reads. It then has no uid or no name and is
    // left out.
    if (uid && !path.empty()) out += line(*uid, path);
  }
  for (const auto& session : system::graphicalSessions()) {
    out += line(session.uid, kSessionLoginWindowPath);
  }
  return 0;
}

int pkillCommand(const std::vector<std::string>& args, std::string&, std::string& err) {
  if (args != std::vector<std::string>{"-U", "0", "-x", "loginwindow"}) {
    err = "usage: pkill -U 0 -x loginwindow\n";
    return 2;
  }
  if (::geteuid() != 0) {
    err = "pkill: only root may restart the login window\n";
    return 3;
  }
  struct stat st {};
  auto pid = system::readRootNumberFile(systemPath(system::kWindowServerFile), "pid", &st);
  // The range is checked before the cast to pid_t. Zero or a negative number would make kill
  // address a group of processes instead of one.
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return 1;
  // If the process has gone, effectiveUid gives nullopt, which is not equal to 0, so nothing is
  // signalled.
  std::string procDir = "/proc/" + std::to_string(*pid);
  // Only the login window the file names, as long as it is still that process and runs as root.
  if (!system::processStartedBy(static_cast<pid_t>(*pid), st.st_mtim.tv_sec) ||
      effectiveUid(procDir) != 0u || shortName(procDir) != "loginwindow") {
    return 1;
  }
  if (::kill(static_cast<pid_t>(*pid), SIGHUP) != 0) {
    err = std::string("pkill: ") + std::strerror(errno) + "\n";
    return 3;
  }
  return 0;
}

}  // namespace platform::tools
