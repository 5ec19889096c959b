// A per-session agent for the login window's tests: it writes what it was started with, then
// stays until it is told to end (or exits at once with a given status). Told to end with SIGTERM,
// it finishes as a well-behaved agent does, with status 0, so its supervisor leaves it down.
//
//   session_test_agent REPORT [--exit N] [--then PROGRAM ARGS...]
//
// REPORT gets, written whole (through REPORT.tmp), lines "key=value": pid, uid, gid, groups
// (sorted, comma-separated), sid, pgid, fds (open descriptors, comma-separated), cwd, env (one line
// per variable, sorted), audit (auid and flags of getaudit_addr, or "error <errno>") and, with
// --then, "then=" lines with what PROGRAM printed and "then-status=<exit status>".

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/audit_session.h"

extern char** environ;

namespace {

std::string joined(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  std::string text;
  for (long v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

std::string openDescriptors() {
  std::vector<long> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    long fd = std::strtol(entry->d_name, nullptr, 10);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return joined(fds);
}

std::string runThen(char** argv, int& status) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  ::signal(SIGTERM, [](int) { _exit(0); });
  std::string report = argv[1];
  int exitStatus = -1;
  char** then = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) {
      exitStatus = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--then") == 0 && i + 1 < argc) {
      then = argv + i + 1;
      break;
    } else {
      return 64;
    }
  }

  std::string text;
  text += "pid=" + std::to_string(getpid()) + "\n";
  text += "uid=" + std::to_string(getuid()) + "\n";
  text += "gid=" + std::to_string(getgid()) + "\n";
  gid_t groups[64];
  int count = getgroups(64, groups);
  std::vector<long> groupList(groups, groups + std::max(count, 0));
  text += "groups=" + joined(groupList) + "\n";
  text += "sid=" + std::to_string(getsid(0)) + "\n";
  text += "pgid=" + std::to_string(getpgid(0)) + "\n";
  text += "fds=" + openDescriptors() + "\n";
  char cwd[4096];
  text += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::sort(env.begin(), env.end());
  for (const auto& e : env) text += "env=" + e + "\n";
  auditinfo_addr_t info{};
  if (getaudit_addr(&info, sizeof info) == 0) {
    text += "audit=" + std::to_string(info.ai_auid) + " " + std::to_string(info.ai_flags) + "\n";
  } else {
    text += "audit=error " + std::to_string(errno) + "\n";
  }
  if (then != nullptr) {
    int status = -1;
    std::string output = runThen(then, status);
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      text += "then=" + output.substr(start, end - start) + "\n";
      start = end + 1;
    }
    text += "then-status=" + std::to_string(status) + "\n";
  }
  std::string temporary = report + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return 70;
  std::fputs(text.c_str(), file);
  if (std::fclose(file) != 0 || std::rename(temporary.c_str(), report.c_str()) != 0) return 70;

  if (exitStatus >= 0) return exitStatus;
  while (true) pause();
}
