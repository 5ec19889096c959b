#include "platform/tools/start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/tools/tool_table.h"

namespace platform::tools {
namespace {

constexpr const char* kPassedThrough[] = {"ZIRUVOD_ROOT", "ZIRUVOD_RUN_DIR", "ZIRUVOD_TOOL_DIR"};

bool fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return false;
}

}  // namespace

bool start(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) return fail(error, "no tool named");
  auto executable = currentTable().resolve(argv[0]);
  if (!executable) return fail(error, argv[0] + " is not a known tool");
  struct stat st {};
  if (::stat(executable->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 ||
      (st.st_mode & 022) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    return fail(error, *executable + " is missing or not safe to run");
  }
  std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  for (const char* name : kPassedThrough) {
    if (const char* value = secure_getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> args = argv;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, executable->c_str(), &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0)
    return fail(error, std::string("cannot start ") + *executable + ": " + std::strerror(rc));
  // The reaper waits for this one child only, so nobody else's status is taken.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform::tools
