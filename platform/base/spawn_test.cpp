/*
 * Starts real programs, mainly cat and sh, through spawnProcess and judges the outcome from
 * outside: by what arrives on pipes, by wait statuses and by the child's entries under /proc. A
 * test that has to look at a running child gives cat a pipe as its input, which keeps it waiting
 * until the test closes the write end. Started children are waited for, since the check that a
 * failed start leaves nothing behind counts any child of this process.
 */
#include "platform/base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/base/fd.h"

namespace platform {
namespace {

// Both ends are close-on-exec, so a child gets an end by being handed it. A child that also held
// the write end of its own input would never see end of file.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Ends at end of file or on a read error. End of file needs every write end closed, so a caller
// closes its own copy first or this blocks.
std::string readAll(int fd) {
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Gives the raw wait status, where 0 means a normal exit with code 0. If waitpid fails for another
// reason than EINTR, the status stays -1 and a comparison with 0 fails.
int waitFor(pid_t pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"sh", "-c", script};
  return spec;
}

// Starts `spec` with its output at 1 and gives what it printed once it has ended.
std::string outputOf(ProcessSpec spec) {
  // `spec` is a copy, so the pipe added here does not stay in the caller's spec, which may be
  // started again.
  Pipe out;
  spec.descriptors.push_back({1, out.write.get()});
  SpawnResult started = spawnProcess(spec);
  EXPECT_TRUE(started.started()) << std::strerror(started.error);
  if (!started.started()) return "";
  // This process's write end has to go before the read, or end of file never comes. Reading comes
  // before waiting because a child that filled the pipe would block and never exit.
  out.write.reset();
  std::string text = readAll(out.read.get());
  EXPECT_EQ(waitFor(started.pid), 0) << text;
  return text;
}

// With WNOHANG, waitpid gives 0 for a child still running and a pid for one that ended unreaped;
// ECHILD means there is neither.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(SpawnProcess, AFailedStartGivesItsErrorAndLeavesNoChild) {
  struct Case {
    const char* what;
    ProcessSpec spec;
    int error;
  };
  ProcessSpec missing;
  missing.program = "/nonexistent/program";
  missing.arguments = {"program"};
  char directory[] = "/tmp/spawn-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string plain = std::string(directory) + "/plain";
  // The temporary closes the file at once; what the test needs is a file on disk whose mode 0644
  // has no execute bit, which is refused with EACCES even for root.
  UniqueFd(::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ProcessSpec notExecutable;
  notExecutable.program = plain;
  notExecutable.arguments = {"hostname"};
  ProcessSpec noDirectory = shell("exit 0");
  // With both candidates missing, the child fails before the exec, so this case covers an error
  // that does not come from the exec itself.
  noDirectory.directories = {"/nonexistent/one", "/nonexistent/two"};
  const Case cases[] = {{"missing program", missing, ENOENT},
                        {"not executable", notExecutable, EACCES},
                        {"no directory to enter", noDirectory, ENOENT}};
  for (const Case& c : cases) {
    SpawnResult result = spawnProcess(c.spec);
    EXPECT_FALSE(result.started()) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what << ": " << std::strerror(result.error);
    EXPECT_TRUE(noChildLeft()) << c.what;
  }
  ::unlink(plain.c_str());
  ::rmdir(directory);
}

TEST(SpawnProcess, ArgumentsAndEnvironmentAreTheSpecsOrThisProcesss) {
  using namespace std::string_literals;
  ProcessSpec spec;
  spec.program = "/bin/cat";
  // cat prints its own argument list and then its environment, each entry ended by a NUL. The [0]
  // given here differs from the program's name, which shows that it is passed on as it stands.
  spec.arguments = {"named-otherwise", "/proc/self/cmdline", "/proc/self/environ"};
  spec.environment = std::vector<std::string>{"SPAWN_TEST=given", "OTHER=2"};
  // The s suffix keeps the NULs inside the literal; a plain C string would end at the first one.
  EXPECT_EQ(
      outputOf(spec),
      "named-otherwise\0/proc/self/cmdline\0/proc/self/environ\0SPAWN_TEST=given\0OTHER=2\0"s);

  ::setenv("SPAWN_TEST", "inherited", 1);
  spec.environment.reset();
  std::string inherited = outputOf(spec);
  ::unsetenv("SPAWN_TEST");
  // The NUL on either side makes this match a whole entry and not a part of a longer one.
  EXPECT_NE(inherited.find("\0SPAWN_TEST=inherited\0"s), std::string::npos);
}

// The descriptors process `pid` holds, in order.
std::set<int> descriptorsOf(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// This process's descriptors above the standard three that a child would inherit.
std::set<int> inheritableHere() {
  std::set<int> fds;
  for (int fd : descriptorsOf(::getpid())) {
    // The set also holds the descriptor that was open to list the directory. It is closed by now,
    // so fcntl gives -1 for it and the flags test leaves it out.
    int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

TEST(SpawnProcess, OnlyTheDescriptorsHandedReachTheChild) {
  // A descriptor this process leaves inheritable by mistake.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.ok());
  // Checks the premise: without a descriptor that would really be inherited, the test could pass
  // without showing anything.
  ASSERT_EQ(inheritableHere().count(leaked.get()), 1u);
  Pipe channel, input, output;
  // A number away from the source's own, so the descriptor has to be moved; when `leaked` is 3 the
  // child is to find the channel at 10.
  const int channelAt = leaked.get() + 7;
  ProcessSpec spec;
  spec.program = "/bin/cat";
  spec.arguments = {"cat"};
  spec.descriptors = {{0, input.read.get()},
                      {1, output.write.get()},
                      {2, ChildDescriptor::kNullDevice},
                      {channelAt, channel.write.get()}};
  SpawnResult started = spawnProcess(spec);
  ASSERT_TRUE(started.started()) << std::strerror(started.error);
  // With this copy closed, a child that dies early gives end of file below instead of a read that
  // hangs.
  output.write.reset();
  // Once cat echoes a line it has loaded and holds only what it was given.
  ASSERT_TRUE(writeAll(input.write.get(), "ready\n"));
  char echoed[6] = {};
  ASSERT_EQ(::read(output.read.get(), echoed, sizeof echoed), 6);
  // An exact comparison: `leaked` or a source left at its old number would show up as an extra
  // entry.
  EXPECT_EQ(descriptorsOf(started.pid), (std::set<int>{0, 1, 2, channelAt}));
  input.write.reset();
  EXPECT_EQ(waitFor(started.pid), 0);
}

// What descriptor `fd` of process `pid` is open on.
std::string targetOf(pid_t pid, int fd) {
  std::error_code error;
  // The error_code overload makes an unreadable link an empty result, so a comparison fails
  // instead of an exception ending the test.
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       error)
      .string();
}

TEST(SpawnProcess, AChildOfAnotherUserGetsNoStandardDescriptorOfThisProcessUnlessNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  char directory[] = "/tmp/spawn-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string log = std::string(directory) + "/log";
  // This process's standard error is a file of its own, as a privileged program's log is.
  UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.ok());
  // Kept at 3 or above, so the test's own standard error can be put back after each start.
  UniqueFd savedError(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(savedError.ok());
  struct Case {
    const char* what;
    std::optional<ChildCredentials> credentials;
    bool errorNamed;
    std::string expected;
  };
  // Naming root's credentials while already root is no change of user, so the log is still
  // inherited. Only a real change replaces an unnamed descriptor, and naming it hands it over even
  // then.
  const Case cases[] = {
      {"this process's user", std::nullopt, false, log},
      {"root, named as root", ChildCredentials{0, 0, {0}}, false, log},
      {"another user", ChildCredentials{65534, 65534, {}}, false, "/dev/null"},
      {"another user, handed it", ChildCredentials{65534, 65534, {}}, true, log},
  };
  for (const Case& c : cases) {
    Pipe input;
    ProcessSpec spec;
    spec.program = "/bin/cat";
    spec.arguments = {"cat"};
    spec.descriptors = {{0, input.read.get()}};
    if (c.errorNamed) spec.descriptors.push_back({2, file.get()});
    spec.credentials = c.credentials;
    spec.directories = {"/"};
    // The copy dup2 makes at 2 is not close-on-exec although `file` is, so a plain exec would pass
    // it on. It stays there just for the start, so later failure messages reach the real standard
    // error.
    ASSERT_EQ(::dup2(file.get(), STDERR_FILENO), STDERR_FILENO);
    SpawnResult started = spawnProcess(spec);
    ::dup2(savedError.get(), STDERR_FILENO);
    ASSERT_TRUE(started.started()) << c.what << ": " << std::strerror(started.error);
    // cat waits for its input meanwhile.
    EXPECT_EQ(targetOf(started.pid, 2), c.expected) << c.what;
    const bool otherUser = c.credentials && c.credentials->uid != 0;
    // Output is not named in any case, so it shows the same rule on a second descriptor: the null
    // device for another user, otherwise whatever this process has at 1.
    EXPECT_EQ(targetOf(started.pid, 1), otherUser ? "/dev/null" : targetOf(::getpid(), 1))
        << c.what;
    input.write.reset();
    EXPECT_EQ(waitFor(started.pid), 0) << c.what;
  }
  ::unlink(log.c_str());
  ::rmdir(directory);
}

TEST(SpawnProcess, DescriptorsHandedInACrossedOrderArriveWhereAsked) {
  // Each source sits where the other one is to go.
  Pipe first, second;
  // F_DUPFD takes the lowest free number from the one given, so the real numbers are read back; 50
  // and 51 if both are free.
  UniqueFd atFifty(::fcntl(first.write.get(), F_DUPFD_CLOEXEC, 50));
  UniqueFd atSixty(::fcntl(second.write.get(), F_DUPFD_CLOEXEC, atFifty.get() + 1));
  const int fifty = atFifty.get(), sixty = atSixty.get();
  ProcessSpec spec = shell("echo one > /proc/self/fd/" + std::to_string(sixty) +
                           "; echo two > /proc/self/fd/" + std::to_string(fifty));
  // Plain dup2 calls in this order would fail: copying `fifty` onto `sixty` destroys the second
  // source, and both lines would then arrive in the first pipe.
  spec.descriptors = {{sixty, fifty}, {fifty, sixty}};
  SpawnResult started = spawnProcess(spec);
  ASSERT_TRUE(started.started()) << std::strerror(started.error);
  // The originals and their duplicates are all write ends, and each must be closed here before
  // readAll can see end of file.
  first.write.reset();
  second.write.reset();
  atFifty.reset();
  atSixty.reset();
  EXPECT_EQ(readAll(first.read.get()), "one\n");
  EXPECT_EQ(readAll(second.read.get()), "two\n");
  EXPECT_EQ(waitFor(started.pid), 0);
}

TEST(SpawnProcess, TheFirstDirectoryThatCanBeEnteredIsTheChildsOwn) {
  ProcessSpec spec = shell("pwd");
  spec.directories = {"/nonexistent/home", "/"};
  EXPECT_EQ(outputOf(spec), "/\n");
}

TEST(SpawnProcess, ANewSessionIsLedByTheChild) {
  for (bool newSession : {false, true}) {
    Pipe input;
    ProcessSpec spec;
    spec.program = "/bin/cat";
    spec.arguments = {"cat"};
    spec.descriptors = {{0, input.read.get()}};
    spec.newSession = newSession;
    SpawnResult started = spawnProcess(spec);
    ASSERT_TRUE(started.started()) << std::strerror(started.error);
    // The child waits for its input meanwhile.
    EXPECT_EQ(::getsid(started.pid) == started.pid, newSession);
    input.write.reset();
    EXPECT_EQ(waitFor(started.pid), 0);
  }
}

// The value of a "Name:" line of a status file, blanks folded.
std::string statusLine(const std::string& status, const std::string& name) {
  // The leading newline ties the name to the start of a line, so a name on the very first line is
  // not found. The 2 added below skips that newline and the colon.
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t from = at + name.size() + 2, end = status.find('\n', from);
  std::string value, word;
  std::istringstream words(status.substr(from, end - from));
  while (words >> word) value += (value.empty() ? "" : " ") + word;
  return value;
}

TEST(SpawnProcess, CredentialsChangeBeforeTheDirectoryIsEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  char directory[] = "/tmp/spawn-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);  // mode 0700, root's
  ProcessSpec spec = shell("cat /proc/self/status; pwd");
  // User, group and supplementary groups are all different numbers, so one set in place of another
  // shows in the status.
  spec.credentials = ChildCredentials{65534, 65533, {65532, 65531}};
  // Only root could enter the first: the user the child has become cannot.
  spec.directories = {directory, "/"};
  Pipe out;
  spec.descriptors = {{1, out.write.get()}};
  SpawnResult started = spawnProcess(spec);
  ::rmdir(directory);
  ASSERT_TRUE(started.started()) << std::strerror(started.error);
  out.write.reset();
  std::string status = readAll(out.read.get());
  EXPECT_EQ(waitFor(started.pid), 0);
  // The four values are the real, effective, saved and filesystem ids; all must change, or the
  // child could go back to root.
  EXPECT_EQ(statusLine(status, "Uid"), "65534 65534 65534 65534");
  EXPECT_EQ(statusLine(status, "Gid"), "65533 65533 65533 65533");
  // Linux keeps the groups sorted, hence the order opposite to the one given.
  EXPECT_EQ(statusLine(status, "Groups"), "65531 65532");
  // pwd prints after the status text, so the output ends with the directory entered. Had it been
  // entered while still root, the first one would stand here.
  EXPECT_TRUE(status.ends_with("\n/\n")) << status;
}

// The hexadecimal mask of a "Sig...:" line of the child's status.
unsigned long long signalLine(const std::string& status, const std::string& name) {
  size_t at = status.find(name + ":");
  // All bits set, so a missing line fails the check for an empty mask instead of passing as one.
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + name.size() + 1), nullptr, 16);
}

TEST(SpawnProcess, TheChildStartsUnmaskedWithTheDefaultsAskedFor) {
  struct sigaction ignore {
  }, previousAction{};
  // An ignored signal stays ignored across an exec, unlike one with a handler, and a blocked
  // signal stays blocked; both would reach the child if nothing were done.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &previousAction);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
  // Signal n is bit n-1 of the mask: where SIGUSR1 is 10, this is 0x200.
  const unsigned long long usr1 = 1ull << (SIGUSR1 - 1);
  for (bool reset : {false, true}) {
    ProcessSpec spec;
    spec.program = "/bin/cat";
    spec.arguments = {"cat", "/proc/self/status"};
    if (reset) spec.defaultSignals = {SIGUSR1};
    std::string status = outputOf(spec);
    EXPECT_EQ(signalLine(status, "SigBlk"), 0u);
    EXPECT_EQ((signalLine(status, "SigIgn") & usr1) != 0, !reset) << status;
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGUSR1, &previousAction, nullptr);
}

}  // namespace
}  // namespace platform
