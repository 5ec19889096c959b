/*
 * Sets up what authorization tests need around them: accounts, rights, installed plug-ins, record
 * files, sessions and real child programs. ChildProcess carries most of it, holding a forked
 * program with its input and output on pipes; AuthdProcess, heldAuthorization and
 * startInGraphicalSession are built on it and read its answers as key=value lines. Waits for a
 * process or a socket go through waitUntil, which polls. A filled status_ means the child has been
 * reaped, and from then on its pid is neither signalled nor waited for.
 */
#include "testing/authd_support/authd_test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/authorization/authorization.h"
#include "platform/base/base64.h"
#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"
#include "platform/loginwindow/session.h"
#include "testing/support/time_limit.h"

extern char** environ;

namespace testing_support {

// The ASSERT macros return from this helper only, so after a failure the calling test runs on
// unless it checks for one itself.
void addUser(platform::directory::DirectoryNode& directory, const std::string& name, uint32_t uid,
             uint32_t gid, const std::string& password, bool admin, const std::string& realName) {
  platform::directory::UserRecord user;
  user.name = name;
  user.uid = uid;
  user.gid = gid;
  user.realName = realName.empty() ? name : realName;
  user.home = "/Users/" + name;
  user.shell = "/bin/zsh";
  auto created = directory.createUser(user, password);
  ASSERT_TRUE(created) << created.error();
  if (admin) {
    auto added = directory.addMember("admin", name);
    ASSERT_TRUE(added) << added.error();
  }
}

// The body goes between the dict tags unescaped, so it must already be valid plist XML.
void writeRule(const platform::authorization::RightsDatabase& rights, const std::string& right,
               const std::string& dictBody) {
  std::string error;
  ASSERT_EQ(rights.writeXml(right, "<plist version=\"1.0\"><dict>" + dictBody + "</dict></plist>",
                            &error),
            platform::authorization::DbStatus::Ok)
      << error;
}

// Returns only the inside of the dict, which writeRule then wraps. Mechanism names are inserted
// unescaped.
std::string mechanismsRule(const std::vector<std::string>& mechanisms, int tries) {
  std::string body =
      "<key>class</key><string>evaluate-mechanisms</string><key>shared</key><false/>"
      "<key>tries</key><integer>" +
      std::to_string(tries) + "</integer><key>mechanisms</key><array>";
  for (const std::string& m : mechanisms) body += "<string>" + m + "</string>";
  return body + "</array>";
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero;
// running() relies on this.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto deadline = waitDeadline(limit);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv,
                           std::optional<uid_t> uid) {
  // These arrays point into the strings of argv and envStrings, which must stay unchanged until
  // execve. Building them before the fork leaves the child only system calls to make.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (auto& e : extraEnv) envStrings.push_back(e);
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs started later, where a stray copy of a
  // write end would hold back end of file. The dup2 copies in the child lose the flag and so
  // survive execve.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // Groups and gid are changed first, because after setuid the process may no longer have the
    // right to do so. The uid's number serves as the gid too. Exit status 126 means this switch
    // failed, 127 that execve did.
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  // The parent drops the child's ends; if it kept out[1], readLine would never see end of file.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// One read may bring several lines: after "a=1\nb=2\n" this call returns "a=1" and the next takes
// "b=2" from buffer_ without reading. Text with no newline before end of file is not returned.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  auto deadline = waitDeadline(limit);
  while (true) {
    size_t eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is worked out
    // afresh.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Lines that don't match are dropped, so keys must be asked for in the order the child prints
// them. The limit applies to each line, not to the whole search.
std::optional<std::string> ChildProcess::readValue(std::string_view key,
                                                   std::chrono::milliseconds limit) {
  std::string prefix = std::string(key) + "=";
  while (auto line = readLine(limit)) {
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
  return std::nullopt;
}

void ChildProcess::writeLine(const std::string& line) {
  // A child that has already gone must not take the test down with it.
  ::signal(SIGPIPE, SIG_IGN);
  std::string text = line + "\n";
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

// The child sees end of file on its input. Setting in_ to -1 turns later writes into no-ops and
// keeps the destructor from closing the descriptor twice.
void ChildProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  bool ended = waitUntil([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; }, limit);
  if (!ended) return std::nullopt;
  // An exit with 3 gives 3; death by SIGTERM, signal 15, gives 128 + 15 = 143.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

AuthdProcess::AuthdProcess(const std::string& authdPath, const std::string& answersJson,
                           const std::string& uiScriptPath) {
  std::vector<std::string> argv = {authdPath};
  if (!answersJson.empty()) {
    std::string path = platform::systemPath("/etc/ziruvod/authd-answers.json");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      // The inner block closes the stream, so the answers are written out before the daemon
      // starts.
      std::ofstream out(path, std::ios::trunc);
      out << answersJson;
    }
    chmod(path.c_str(), 0600);
    argv.push_back("--responder");
    argv.push_back(path);
  }
  if (!uiScriptPath.empty()) {
    argv.push_back("--ui-script");
    argv.push_back(uiScriptPath);
  }
  process_.emplace(argv);
  // Ready once it takes connections: its socket exists a moment before it is open to everyone
  // and listened on.
  std::string socket = platform::runDir() + "/authd";
  // Also stops waiting once the process has ended, so a failed start doesn't use up the whole
  // limit; the second running() check then tells the two outcomes apart.
  ready_ = waitUntil([&] {
             return !process_->running() || platform::unix_socket::connectTo(socket).ok();
           }) &&
           process_->running();
}

AuthdProcess::~AuthdProcess() { stop(); }

// If the daemon outlasts the wait, the result is empty and reset() kills it through ChildProcess's
// destructor. A second call finds no process and does nothing.
std::optional<int> AuthdProcess::stop() {
  if (!process_) return std::nullopt;
  process_->signal(SIGTERM);
  auto status = process_->wait();
  process_.reset();
  return status;
}

void installPlugin(const std::string& name, const std::string& sharedObject) {
  std::string dir = platform::systemPath("/Library/Security/SecurityAgentPlugins/" + name +
                                         ".bundle/Contents/MacOS");
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(sharedObject, dir + "/" + name,
                             std::filesystem::copy_options::overwrite_existing);
}

void makeRecordFolder() {
  for (const char* dir : {"/var", "/var/log"}) {
    const std::string path = platform::systemPath(dir);
    ASSERT_TRUE(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
  }
  for (const char* name : {"/var/log/test-plugin.log", "/var/log/pam-test-plugin.log"}) {
    const std::string record = platform::systemPath(name);
    // O_EXCL requires new record files, so a second call under the same system root fails here.
    const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << record;
    // The umask doesn't apply to fchmod, so processes of any user can write to the record.
    EXPECT_EQ(fchmod(fd, 0666), 0);
    close(fd);
  }
}

void switchToLoginWindow(const std::string& builtFramework, const std::string& framework) {
  std::string path = framework;
  if (path.empty()) {
    path = platform::systemPath(
        "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(builtFramework, path,
                               std::filesystem::copy_options::overwrite_existing);
  }
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto call = reinterpret_cast<int (*)()>(dlsym(handle, "SACSwitchToLoginWindow"));
  // EXPECT rather than ASSERT, so that dlclose is still reached.
  EXPECT_NE(call, nullptr);
  if (call) {
    EXPECT_EQ(call(), 0);
  }
  dlclose(handle);
}

// Both processes enter this body; the child never leaves it, so no test code runs twice.
SessionLeader::SessionLeader() : pid_(fork()) {
  if (pid_ == 0) {
    setsid();
    pause();
    _exit(0);
  }
}

SessionLeader::~SessionLeader() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// fork can return before the child has called setsid; its session id equals its pid only
// afterwards.
bool SessionLeader::ready() const {
  return pid_ > 0 && waitUntil([&] { return getsid(pid_) == pid_; });
}

std::string heldAuthorization(const std::string& clientPath,
                              std::unique_ptr<ChildProcess>& holder) {
  holder = std::make_unique<ChildProcess>(std::vector<std::string>{clientPath, "hold"});
  EXPECT_EQ(holder->readValue("status"), "0");
  auto hex = holder->readValue("form");
  if (!hex || hex->size() != 2 * kAuthorizationExternalFormLength) {
    ADD_FAILURE() << "no external form";
    return {};
  }
  std::string bytes;
  for (size_t i = 0; i < hex->size(); i += 2) {
    // Two hex digits make one byte: "0a" becomes 10.
    bytes.push_back(static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16)));
  }
  return platform::base64::encode(bytes);
}

std::unique_ptr<ChildProcess> startInGraphicalSession(std::vector<std::string> argv,
                                                      std::vector<std::string> extraEnv,
                                                      std::optional<uid_t> runAs,
                                                      uint32_t sessionUid, const std::string& go) {
  auto child = std::make_unique<ChildProcess>(std::move(argv), std::move(extraEnv), runAs);
  auto sid = child->readValue("sid");
  EXPECT_TRUE(sid.has_value()) << "the program named no session of its own";
  if (sid) {
    // Recorded before the go line is sent, so a program that waits for that line finds its session
    // already in place.
    EXPECT_TRUE(platform::loginwindow::writeAuditSession(std::stoi(*sid), sessionUid));
  }
  child->writeLine(go);
  return child;
}

}  // namespace testing_support
