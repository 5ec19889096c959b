/*
 * Starts a program in a child process, feeds it input through one pipe and collects its output
 * through another. Both public functions go through run, which forks, then drains the output until
 * it ends or the deadline from waitDeadline passes, and reaps the child last. A failed pipe or
 * fork comes back as a default Outcome, with exit -1 and no output.
 */
#include "testing/support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "testing/support/time_limit.h"

namespace testing_support {

namespace {

// `environment` none: this process's own; `keepErrors`: standard error goes with the output.
Outcome run(std::vector<std::string> args, const std::string& input, std::optional<uid_t> uid,
            std::optional<std::vector<std::string>> environment, bool keepErrors) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (auto& entry : *environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  int in[2], out[2];
  // Close-on-exec drops the original pipe ends in the program, while the dup2 copies stay open.
  // Otherwise it would hold a write end of its own input and never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (keepErrors) {
      dup2(out[1], STDERR_FILENO);
    } else {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, STDERR_FILENO);
    }
    // Groups go first and the user id last, since giving up root also gives up the right to change
    // groups. On failure the child exits with 126 rather than run under the wrong account.
    if (uid && (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 ||
                setresuid(*uid, *uid, *uid) != 0)) {
      _exit(126);
    }
    if (environment) {
      execve(argv[0], argv.data(), envp.data());
    } else {
      execv(argv[0], argv.data());
    }
    _exit(127);
  }
  close(in[0]);
  // While the parent held this end, read could not report the end of the output.
  close(out[1]);
  Outcome outcome;
  if (pid > 0) {
    [[maybe_unused]] auto n = write(in[1], input.data(), input.size());
  }
  close(in[1]);
  const auto deadline = waitDeadline(std::chrono::minutes(1));
  while (pid > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd fd {
      out[0], POLLIN, 0
    };
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    outcome.out.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by a signal, as at the deadline, gives -1, with the output read so far
    // kept.
    outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return outcome;
}

}  // namespace

Outcome runProgram(std::vector<std::string> args, const std::string& input,
                   std::optional<uid_t> uid) {
  return run(std::move(args), input, uid, std::nullopt, false);
}

Outcome runProgramIn(std::vector<std::string> args, std::vector<std::string> environment,
                     std::optional<uid_t> uid) {
  return run(std::move(args), "", uid, std::move(environment), true);
}

}  // namespace testing_support
