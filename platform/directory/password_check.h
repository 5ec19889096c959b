#pragma once

// The password check the agent account may ask for. At the login window the agent host runs as
// the agent account, which cannot read the password file; root answers for it on a socket of the
// run directory. Callers are admitted by their socket credentials (root and the agent account
// only), the answer is yes or no, the password is never logged or kept, and failed checks of
// typed passwords are throttled per account.
//
// A request is one byte, the password's origin ('t' typed, 'h' handed back), then the name and
// the password, each a u32 big-endian length and the bytes; the answer is one byte, 'y' or 'n'.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"
#include "platform/directory/password_throttle.h"

namespace platform::directory {

// The account the agent host runs as at the login window.
inline constexpr std::string_view kAgentAccount = "_securityagent";
// The service's socket in the run directory.
inline constexpr std::string_view kPasswordCheckSocket = "passwordcheck";

inline constexpr size_t kMaxCheckedName = 256;
inline constexpr size_t kMaxCheckedPassword = 4096;

// Where a password to check comes from. A typed one is a guess until it is checked. One the
// daemon handed back after the person proved themselves (a QR code or push approved, an offline
// code, a remote unlock, an enrolment) was verified by the daemon before it was handed back; the
// person's proof, not the password, is what let them in. Only the sign-in window, which alone
// knows which of its roads a password came by, says so; only root and the agent account reach
// the check at all.
enum class PasswordOrigin : char { typed = 't', handedBack = 'h' };

// Checks passwords against the node. Typed passwords meet the wait of TypedPasswordThrottle;
// meanwhile every typed check of the account answers no. A handed-back password is never held by
// a wait and neither counts nor resets. Failures count per record, whatever name or alias was
// given; names without a record count under their ASCII lower case. Every check runs the same
// hash work, in a wait and for a name without a record too, so how long it takes tells nothing.
class PasswordChecker {
 public:
  static constexpr int kFreeFailures = TypedPasswordThrottle::kFreeFailures;
  static constexpr std::chrono::seconds kFirstWait = TypedPasswordThrottle::kFirstWait;
  static constexpr std::chrono::seconds kLongestWait = TypedPasswordThrottle::kLongestWait;
  // How many names without a record have their failures remembered; when more fail, the one
  // whose wait ends first (one not waiting before any) is forgotten. Accounts are never
  // forgotten: there are only as many as the directory has records.
  static constexpr size_t kRemembered = 4096;

  PasswordChecker(const DirectoryNode& node, const Clock& clock);
  bool check(std::string_view name, std::string_view password, PasswordOrigin origin);

 private:
  const DirectoryNode& node_;
  TypedPasswordThrottle accounts_;  // by the record's short name
  TypedPasswordThrottle unknown_;   // names without a record, by lower case
};

// Serves checks on a socket, each connection on a thread of its own, at most
// Limits::connections at once; an admitted caller beyond that is closed unanswered. A caller has
// Limits::requestTime for its whole request.
class PasswordCheckServer {
 public:
  struct Limits {
    std::chrono::milliseconds requestTime{5000};
    size_t connections = 8;
  };

  PasswordCheckServer(PasswordChecker& checker, const DirectoryNode& node);
  PasswordCheckServer(PasswordChecker& checker, const DirectoryNode& node, Limits limits);
  ~PasswordCheckServer();
  PasswordCheckServer(const PasswordCheckServer&) = delete;
  PasswordCheckServer& operator=(const PasswordCheckServer&) = delete;

  // Listens at `socketPath` (open to every local user; the credentials decide). False, with the
  // reason in `error`, when it cannot.
  bool start(const std::string& socketPath, std::string* error = nullptr);
  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void acceptLoop();
  void serve(int fd);
  bool admitted(uid_t uid) const;
  // Joins the workers that have finished (all of them with `all`); the number still serving.
  size_t reap(bool all);

  PasswordChecker& checker_;
  const DirectoryNode& node_;
  const Limits limits_;
  std::string socketPath_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
  std::list<Worker> workers_;  // the accept loop's, and stop()'s once that has ended
};

// Asks root's service of the current run directory whether `password` is the password of
// `name`. Nullopt when no trusted service answered (the run directory is not root's, the server
// is not root, or it refused or did not answer within `timeout`).
std::optional<bool> checkPasswordWithService(
    std::string_view name, std::string_view password, PasswordOrigin origin,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace platform::directory
