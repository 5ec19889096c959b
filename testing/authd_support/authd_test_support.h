#pragma once

// Test support for the authorization engine: people in the local directory, rules in the rights
// database, and processes a test starts and always stops.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/authorization/rights_db.h"
#include "platform/directory/directory_node.h"

namespace testing_support {

// Adds a user with a password (and, with `admin`, to the admin group); fails the test otherwise.
// The real name is the short name unless given.
void addUser(platform::directory::DirectoryNode& directory, const std::string& name, uint32_t uid,
             uint32_t gid, const std::string& password, bool admin,
             const std::string& realName = {});

// Stores a rule given as the inside of a property-list dictionary, for example
// "<key>class</key><string>allow</string>".
void writeRule(const platform::authorization::RightsDatabase& rights, const std::string& right,
               const std::string& dictBody);
// An "evaluate-mechanisms" rule.
std::string mechanismsRule(const std::vector<std::string>& mechanisms, int tries);

// Polls `ready` until it holds or `limit` passes; for events of other processes, never for a
// timing rule.
bool waitUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// A child process with its standard input and output on pipes. Killed (SIGKILL) and reaped when
// the object goes, unless it was already waited for.
class ChildProcess {
 public:
  // With `uid`, the child runs as that user (group the same number, no supplementary groups).
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv = {},
               std::optional<uid_t> uid = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of standard output without its line break; nullopt at its end or after `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The value of the first line "key=…" still to come.
  std::optional<std::string> readValue(std::string_view key,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  void writeLine(const std::string& line);
  void closeInput();
  void signal(int sig);
  // The exit status (or 128 + signal), waiting at most `limit`; nullopt when it did not end.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool running();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Starts `argv`, a program that leads a session of its own, prints "sid=<id>" and waits for a line
// (the authd test client's "session-copy", the `sudo` driver's --session), as `runAs` when given;
// describes that session as a graphical login of `sessionUid`'s, as the login window would, and
// lets the program go on with `go`. Fails the test when no session was named.
std::unique_ptr<ChildProcess> startInGraphicalSession(std::vector<std::string> argv,
                                                      std::vector<std::string> extraEnv,
                                                      std::optional<uid_t> runAs,
                                                      uint32_t sessionUid, const std::string& go);

// authd started by a test under the current system root (ZIRUVOD_ROOT / ZIRUVOD_RUN_DIR), with
// answers for the agent host's own prompts when given (written to a root-only file under the
// root and armed with --responder), and with a UI script when given (a root-only file, see
// testing/ui_script.h; armed with --ui-script). Stopped with SIGTERM when the object goes.
class AuthdProcess {
 public:
  AuthdProcess(const std::string& authdPath, const std::string& answersJson = "",
               const std::string& uiScriptPath = "");
  ~AuthdProcess();
  AuthdProcess(const AuthdProcess&) = delete;
  AuthdProcess& operator=(const AuthdProcess&) = delete;

  // True once authd serves its socket; false when it ended instead.
  bool ready() const { return ready_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Stops it and gives its exit status.
  std::optional<int> stop();

 private:
  std::optional<ChildProcess> process_;
  bool ready_ = false;
};

// A child that leads a POSIX session of its own and waits, so its session lives while a test asks
// (this process's own session may have no leader here). Killed and reaped when the object goes.
class SessionLeader {
 public:
  SessionLeader();
  ~SessionLeader();
  SessionLeader(const SessionLeader&) = delete;
  SessionLeader& operator=(const SessionLeader&) = delete;
  // Waits until the child leads its session.
  bool ready() const;
  pid_t sid() const { return pid_; }

 private:
  pid_t pid_;
};

// Puts a plug-in's shared object where the agent host looks for it under the current system
// root: /Library/Security/SecurityAgentPlugins/<name>.bundle/Contents/MacOS/<name>.
void installPlugin(const std::string& name, const std::string& sharedObject);

// The test plug-ins' record folder, /var/log under the current system root: root's own and shut
// to other accounts, with the plug-ins' records made ahead as root's files that every host
// process may append to, whatever account it runs as. No other account can put a file, a link or
// a FIFO where the test reads.
void makeRecordFolder();

// Hands the console back to the login window as a person switching users does: the login
// framework's SACSwitchToLoginWindow, from the framework at `framework` when given (an installed
// one), else from the built `builtFramework` put where the current system root keeps it. Fails
// the test when the call cannot be made or does not succeed.
void switchToLoginWindow(const std::string& builtFramework, const std::string& framework = "");

// Makes an authorization in another process (the authd test client, `clientPath`), which holds it
// for as long as this object lives, as the configuration application does, and gives the Base64
// text of its external form: the "auth" such an application sends. Empty, with a test failure,
// when it could not be made.
std::string heldAuthorization(const std::string& clientPath, std::unique_ptr<ChildProcess>& holder);

}  // namespace testing_support
