#include "daemon/core/start_environment.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace zuzudaz {
namespace {

constexpr char kName[] = "GNUTLS_NO_IMPLICIT_INIT";
constexpr char kEntry[] = "GNUTLS_NO_IMPLICIT_INIT=1";

bool present(char** envp) {
  const size_t length = sizeof kName - 1;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kName, length) == 0 && (*e)[length] == '=') return true;
  }
  return false;
}

// Runs before any shared library's initialiser: only system calls and the allocator, nothing
// that needs an initialised library. When the program cannot be started again it goes on as it
// is, with GnuTLS set up as usual.
void startWithQuietTls(int /*argc*/, char** argv, char** envp) {
  if (argv == nullptr || present(envp)) return;
  // The program's own path, not /proc/self/exe, whose name would become the process's name.
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof path - 1)) return;  // none, or cut
  path[length] = '\0';
  size_t count = 0;
  while (envp != nullptr && envp[count] != nullptr) ++count;
  auto** env = static_cast<char**>(std::malloc((count + 2) * sizeof(char*)));
  if (env == nullptr) return;
  for (size_t i = 0; i < count; ++i) env[i] = envp[i];
  env[count] = const_cast<char*>(kEntry);
  env[count + 1] = nullptr;
  execve(path, argv, env);
  std::free(env);
}

using StartFunction = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] const StartFunction kStartWithQuietTls =
    startWithQuietTls;

}  // namespace

void endStartEnvironment() { unsetenv(kName); }

}  // namespace zuzudaz
