#pragma once

// The password check the agent account may ask for. At the login window the agent host runs as
// the agent account, which cannot read the password file; root answers for it on a socket of the
// run directory. Callers are admitted by their socket credentials (root and the agent account
// only), the answer is yes or no, the password is never logged or kept, and failed checks are
// throttled per account.
//
// A request is the name and then the password, each a u32 big-endian length and the bytes; the
// answer is one byte, 'y' or 'n'.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"

namespace platform::directory {

// The account the agent host runs as at the login window.
inline constexpr std::string_view kAgentAccount = "_securityagent";
// The service's socket in the run directory.
inline constexpr std::string_view kPasswordCheckSocket = "passwordcheck";

inline constexpr size_t kMaxCheckedName = 256;
inline constexpr size_t kMaxCheckedPassword = 4096;

// Checks passwords against the node. After kFreeFailures failed checks in a row an account waits
// kFirstWait before its next check is tried, twice as long after every further failure, at most
// kLongestWait; meanwhile every check of it answers no. A right password resets the count.
// Failures count per record, whatever name or alias was given; names without a record count
// under their ASCII lower case.
class PasswordChecker {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kFirstWait{5};
  static constexpr std::chrono::seconds kLongestWait{300};
  // How many accounts' failures are remembered; the oldest go first.
  static constexpr size_t kRemembered = 4096;

  PasswordChecker(const DirectoryNode& node, const Clock& clock);
  bool check(std::string_view name, std::string_view password);

 private:
  struct Failures {
    int count = 0;
    Clock::TimePoint last;
    Clock::TimePoint until;
  };
  const DirectoryNode& node_;
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Failures> failures_;
};

// Serves checks on a socket, one connection at a time on its own thread.
class PasswordCheckServer {
 public:
  PasswordCheckServer(PasswordChecker& checker, const DirectoryNode& node);
  ~PasswordCheckServer();
  PasswordCheckServer(const PasswordCheckServer&) = delete;
  PasswordCheckServer& operator=(const PasswordCheckServer&) = delete;

  // Listens at `socketPath` (open to every local user; the credentials decide). False, with the
  // reason in `error`, when it cannot.
  bool start(const std::string& socketPath, std::string* error = nullptr);
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  bool admitted(uid_t uid) const;

  PasswordChecker& checker_;
  const DirectoryNode& node_;
  std::string socketPath_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
};

// Asks root's service of the current run directory whether `password` is the password of
// `name`. Nullopt when no trusted service answered (the run directory is not root's, the server
// is not root, or it refused or did not answer within `timeout`).
std::optional<bool> checkPasswordWithService(
    std::string_view name, std::string_view password,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace platform::directory
