#pragma once

// The authorization engine's decisions: a right's rule is looked up in the rights database and
// evaluated. Classes "allow" and "deny"; class "rule" (every named rule must pass, in order);
// class "user" (a member of the rule's group proves who they are with the mechanisms of the
// "authenticate" right); class "evaluate-mechanisms" (the mechanisms in order, the whole list again
// after a denial, up to "tries" times). Mechanisms: "builtin:authenticate,privileged" checks the
// context's "username" and "password" against the local directory; "builtin:authenticate" first
// asks for them in the agent host's prompt; "builtin:policy-banner" has nothing to do here; every
// other "Plugin:id" runs in the agent host. Who the client is never grants anything: root asks
// like everyone else, and no credential is kept between evaluations. Who the client is decides only
// whether it may put a prompt in front of the person at the console: root may, and so may a
// process of that person's own graphical login session (the session's user is the console user
// and the client); anyone else is told interaction is not allowed, without a host. That holds
// wherever a prompt is shown or answered: at the request, when a waiting evaluation's turn comes,
// before and after each mechanism in the agent host, and while a prompt shows (it ends once the
// console passes away from whoever asked).
//
// A request is the person's it is made for, not its effective uid's (see ClientInfo::uid): a
// `sudo` runs with root's effective uid, but its real uid and its session are its user's, so it
// is that user's request for the console rule, the turn it waits for, the connections it may
// hold and the log lines it may cause. Only the login window and root's own programs (real uid 0,
// in no user's graphical login session) are root's.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/authorization/authorization.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"

namespace platform::authorization {

// The right the login window asks for; its agent host runs as the agent account.
inline constexpr std::string_view kLoginRight = "system.login.console";
inline constexpr std::string_view kAgentAccount = "_securityagent";

struct ContextValue {
  uint32_t flags = 0;
  std::string bytes;  // exactly as the mechanism set them
  bool operator==(const ContextValue&) const = default;
};
using Context = std::map<std::string, ContextValue, std::less<>>;

// A client that could not be told safely whose it is: never root's, and never prompted.
inline constexpr uid_t kUnknownRequester = static_cast<uid_t>(-1);

// A client process as the kernel shows it, never as it describes itself.
struct ClientInfo {
  pid_t pid = 0;
  // Whose request it is: its effective uid unless that is root's; a root process (a set-uid
  // `sudo`) is the user's whose real uid it has, or whose graphical login session it runs in.
  // 0 only for root's own programs; kUnknownRequester when it could not be read safely.
  uid_t uid = 0;
  gid_t gid = 0;
  std::string path;  // its executable; empty when it could not be read safely
  // Its POSIX session when it connected; -1 when unknown, 0 when led from outside authd's pid
  // namespace.
  pid_t session = -1;
};

enum class MechanismOutcome {
  Allow,
  Deny,
  Cancel,   // the person cancelled
  Failed,   // the mechanism could not run, or ended without a usable result
  Aborted,  // the client went away
  Expired,  // nobody answered the prompt in the time a prompt is given
  Away,     // the console passed away from whoever asked; the prompt was taken down
};

// How often a prompt a user asked for checks that they are still at the console.
inline constexpr std::chrono::seconds kConsoleCheck{1};

// The agent host of one evaluation.
class AgentSession {
 public:
  virtual ~AgentSession() = default;
  // Runs `mechanism` ("Plugin:id", or "builtin:authenticate" for the host's own credentials
  // prompt) over `context`, which receives every value the mechanism sets. Blocks until the
  // mechanism sets its result, fails, the client goes away, or `awayFd` (-1 for none) turns
  // readable: whoever asked may no longer be prompted (Away).
  virtual MechanismOutcome run(std::string_view mechanism, Context& context, int awayFd) = 0;
};

struct AgentRequest {
  std::string right;
  ClientInfo client;         // the process that created the authorization
  bool loginWindow = false;  // run as the agent account rather than root
  int clientFd = -1;         // the asking connection, watched for the client going away
};

// Why an agent host was not started.
enum class StartRefusal {
  None,
  Failed,      // it could not be started
  ClientGone,  // the client went away while its evaluation waited its turn
  Busy,        // the caller already has an evaluation waiting for its turn
};

class AgentLauncher {
 public:
  virtual ~AgentLauncher() = default;
  // Starts an agent host for one evaluation, waiting while an evaluation of the same caller runs.
  // Null when none was started, with the reason in `refusal`.
  virtual std::unique_ptr<AgentSession> start(const AgentRequest& request,
                                              StartRefusal& refusal) = 0;
};

struct EvaluationRequest {
  std::vector<std::string> rights;
  AuthorizationFlags flags = 0;
  ClientInfo client;  // the process that created the authorization
  int clientFd = -1;  // the asking connection
};

struct Evaluation {
  OSStatus status = errAuthorizationInternal;
  Context context;       // of the last right evaluated, when every right was granted
  bool aborted = false;  // the client went away; nobody is left to answer
};

class Engine {
 public:
  // `clock` times the minute of the per-uid log lines and the checks of who is at the console
  // while a prompt shows.
  Engine(const RightsDatabase& rights, const directory::DirectoryNode& directory,
         AgentLauncher& launcher, Clock& clock = Clock::real());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Every right must be granted; the first that is not ends the evaluation with its status.
  Evaluation evaluate(const EvaluationRequest& request) const;

 private:
  friend struct RightEvaluation;
  // What any local user can make the engine say is logged per uid: in full once a minute, then
  // counted.
  struct Logs;
  const RightsDatabase& rights_;
  const directory::DirectoryNode& directory_;
  AgentLauncher& launcher_;
  Clock& clock_;
  std::unique_ptr<Logs> logs_;
};

// The text of a context value up to its first NUL, as a C string reads it.
std::string_view cString(std::string_view bytes);

}  // namespace platform::authorization
