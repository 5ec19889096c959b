#pragma once

// The login-window stand-in: it owns the console while nobody is signed in. It asks authd for the
// right "system.login.console" (whose rule shows the sign-in, the stock name-and-password login or
// a plug-in's), records the person signed in as the console user, starts their graphical session,
// and takes the console back whenever root, the agent account or the person at the console asks it
// to through the login framework. SIGHUP (what `pkill` sends
// it) drops the request that shows and asks again under the rules as they are now.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/authorization/authorization.h"
#include "platform/base/clock.h"
#include "platform/directory/directory_node.h"
#include "platform/loginwindow/switch_server.h"

namespace platform::loginwindow {

class SessionLauncher;

// The person a sign-in verified.
struct SignedIn {
  std::string name;
  uint32_t uid = 0;
};

// The console-state file: one line "<short name> <uid>", root-owned, 0644.
std::string consoleUserFile();
bool writeConsoleUser(std::string_view name, uint32_t uid);
// The login window holds the console: nobody is signed in.
bool writeLoginWindowAtConsole();

class LoginWindow : private SwitchServer::Handler {
 public:
  // `clock` times the switch requests.
  LoginWindow(const directory::DirectoryNode& directory, Clock& clock);
  ~LoginWindow() override;
  LoginWindow(const LoginWindow&) = delete;
  LoginWindow& operator=(const LoginWindow&) = delete;

  // One sign-in: asks for the login right with interaction allowed and, when granted, records
  // the person the evaluation verified ("username") as the console user (unless `record` is
  // false: the caller records it). The engine's status, or errAuthorizationInternal when the
  // granted user cannot be recorded.
  OSStatus signIn(SignedIn* who = nullptr, bool record = true);

  // The login right shows the stock login: its rule runs no plug-in's mechanism.
  static bool stockLoginShows();

  // Serves switch requests on <run dir>/loginwindow (see SwitchServer) until it is destroyed,
  // which removes the socket. False, with the reason, when it cannot.
  bool listen(std::string* error = nullptr);
  // Signs someone in whenever nobody is at the console and waits for a switch otherwise, until
  // SIGTERM. Each request runs in a child, `requestProgram --request`, so that a SIGHUP can end
  // it (the engine then drops its evaluation). SIGHUP and SIGTERM must be blocked in every
  // thread. While a request of the stock login shows, the login-window agents run.
  void run(SessionLauncher& sessions, const std::string& requestProgram);

 private:
  enum class Request { Granted, Refused, Dropped, Ended };
  Request requestInChild(const std::string& program, int hangUpFd, int endFd, SignedIn& who);
  bool switchRequested() override;

  const directory::DirectoryNode& directory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool switchRequested_ = false;
  bool signingIn_ = false;
  bool ending_ = false;
  // Last: it stops, and calls switchRequested() no more, before the state above goes.
  SwitchServer switches_;
};

}  // namespace platform::loginwindow
