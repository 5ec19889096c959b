/*
 * Runs a separate program that writes a PNG of an X display, and turns its outcome into a bool and
 * an error text. The child's stdout and stderr share one pipe, which the parent reads until end of
 * file or the time limit. Only then does it reap the child and judge the result.
 */
#include "testing/screen_grab/screen_grab.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace testing_support {
namespace {

constexpr std::chrono::minutes kLimit{1};

bool setsDisplay(std::string_view entry) {
  for (std::string_view name : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

}  // namespace

bool grabDisplay(const std::string& program, const std::string& display, const std::string& pngFile,
                 std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  // The caller's environment, with the display in place of whatever it names.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!setsDisplay(*e)) environment.emplace_back(*e);
  }
  environment.push_back("DISPLAY=" + display);
  environment.push_back("QT_QPA_PLATFORM=xcb");
  // These pointers lead into the strings of `environment`, so it must not change from here until
  // execve.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string file = pngFile;
  std::string path = program;
  std::vector<char*> argv = {path.data(), file.data(), nullptr};

  ::unlink(pngFile.c_str());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; the parent then sees status 127 with no output and reports
    // "<program> failed".
    _exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return fail(std::strerror(errno));
  }
  std::string said;
  bool late = false;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{out[0], POLLIN, 0};
    // Used-up time counts as a timeout without calling poll, which would wait without limit on a
    // negative value.
    int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      late = true;
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[1024];
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // With 4095 bytes held, a full 1024 still fits, so at most 5119 are kept; later output is read
    // and dropped, so the program cannot block on a full pipe.
    if (said.size() < 4096) said.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  struct stat st {};
  // The unlink before the fork keeps an earlier run's PNG from passing as this one's.
  if (!late && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ::stat(pngFile.c_str(), &st) == 0 &&
      st.st_size > 0) {
    return true;
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (late) return fail(program + " did not end within a minute");
  if (said.empty()) said = program + " failed";
  return fail(said);
}

}  // namespace testing_support
