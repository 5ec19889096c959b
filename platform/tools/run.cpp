#include "platform/tools/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/fd.h"
#include "platform/base/utf8.h"

namespace platform::tools {
namespace {

constexpr const char* kPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
// The variables that let a stand-in find the same system root, run directory and tools.
constexpr const char* kPassedThrough[] = {"ZIRUVOD_ROOT", "ZIRUVOD_RUN_DIR", "ZIRUVOD_TOOL_DIR"};
// Output beyond this is read and dropped, so a runaway tool cannot exhaust the daemon's memory.
constexpr size_t kOutputLimit = 64u << 20;

RunResult failure(std::string description) { return RunResult{-1, std::move(description)}; }

std::string errnoText(int error) { return std::strerror(error); }

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

}  // namespace

std::optional<std::string> unsafeExecutable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errnoText(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if ((st.st_mode & 0111) == 0) return "not executable";
  if ((st.st_mode & 022) != 0) return "writable by others";
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by another user";
  return std::nullopt;
}

ProcessSpec toolProcess(const std::string& executable, const std::vector<std::string>& argv) {
  ProcessSpec spec;
  spec.program = executable;
  spec.arguments = argv;
  spec.environment = std::vector<std::string>{kPath};
  for (const char* name : kPassedThrough) {
    if (const char* value = secure_getenv(name)) {
      spec.environment->push_back(std::string(name) + "=" + value);
    }
  }
  spec.directories = {"/"};
  spec.defaultSignals = allSignals();
  return spec;
}

namespace {

// Keeps SIGPIPE from this thread while it writes to a tool that may have gone away (the write
// then fails with EPIPE instead), and swallows the signal that write raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

// Feeds `input` and collects the output at the same time until the tool has closed its output
// and taken (or refused) all of the input.
std::string exchange(UniqueFd& inWrite, UniqueFd& outRead, std::string_view input) {
  SigpipeGuard guard;
  std::string output;
  if (inWrite.get() >= 0) {
    fcntl(inWrite.get(), F_SETFL, fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    if (input.empty()) inWrite.reset();
  }
  char buffer[65536];
  while (outRead.get() >= 0 || inWrite.get() >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    int outIndex = -1, inIndex = -1;
    if (outRead.get() >= 0) {
      outIndex = static_cast<int>(count);
      fds[count++] = {outRead.get(), POLLIN, 0};
    }
    if (inWrite.get() >= 0) {
      inIndex = static_cast<int>(count);
      fds[count++] = {inWrite.get(), POLLOUT, 0};
    }
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIndex >= 0 && fds[inIndex].revents != 0) {
      ssize_t n = ::write(inWrite.get(), input.data(), input.size());
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
        if (input.empty()) inWrite.reset();  // the tool sees the end of its input
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        inWrite.reset();  // the tool closed its input (EPIPE): the rest is not wanted
      }
    }
    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
      if (n > 0) {
        size_t room = kOutputLimit - output.size();
        output.append(buffer, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        outRead.reset();
      }
    }
  }
  return output;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::optional<std::string_view> input) {
  return run(currentTable(), argv, input);
}

RunResult run(const ToolTable& table, const std::vector<std::string>& argv,
              std::optional<std::string_view> input) {
  if (argv.empty()) return failure("no tool to run");
  const std::string& tool = argv[0];
  auto executable = table.resolve(tool);
  if (!executable) return failure("cannot run " + tool + ": not a known tool");
  if (auto problem = unsafeExecutable(*executable)) {
    return failure("cannot run " + tool + ": " + *problem);
  }

  UniqueFd outRead, outWrite, inRead, inWrite;
  if (!makePipe(outRead, outWrite)) return failure("cannot run " + tool + ": " + errnoText(errno));
  if (input && !makePipe(inRead, inWrite)) {
    return failure("cannot run " + tool + ": " + errnoText(errno));
  }

  ProcessSpec spec = toolProcess(*executable, argv);
  // Nothing else of the daemon's (item store, sockets, locks) reaches the tool.
  spec.descriptors = {{0, input ? inRead.get() : ChildDescriptor::kNullDevice},
                      {1, outWrite.get()},
                      {2, outWrite.get()}};
  SpawnResult started = spawnProcess(spec);
  if (!started.started()) return failure("cannot run " + tool + ": " + errnoText(started.error));
  const pid_t pid = started.pid;

  outWrite.reset();
  inRead.reset();
  std::string output = exchange(inWrite, outRead, input.value_or(std::string_view()));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failure("cannot wait for " + tool + ": " + errnoText(errno));
  }
  int32_t code = WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                       : -1;
  return RunResult{code, utf8::repair(output)};
}

}  // namespace platform::tools
