#pragma once

// The login window's switch socket, where the login framework asks it to take the console back.
// Only the callers the system has are served: root, the agent account (the login window's own
// agent host) and the person at the console, both when they connect and when their request is
// whole; anyone else is closed without an answer. Every caller's request is read side by side
// with the others' and must arrive whole within kRequestTime of its connection, and a uid holds
// at most kConnectionsPerUid connections, so no caller can hold the console switch against
// another. Who may connect is read again only when the files that say so change, so a refused
// connection costs no reading, and the socket's thread runs above unprivileged processes: many
// processes of someone else connecting as fast as they can do not keep an admitted caller out.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/fd.h"
#include "platform/directory/directory_node.h"

namespace platform::loginwindow {

class SwitchServer {
 public:
  // What a whole request does: the console goes to the login window. False when it could not;
  // the caller then gets no answer. Runs on the server's thread and must not wait for a caller.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual bool switchRequested() = 0;
  };

  static constexpr std::chrono::seconds kRequestTime{5};
  static constexpr size_t kConnectionsPerUid = 4;

  SwitchServer(Clock& clock, const directory::DirectoryNode& directory, Handler& handler);
  // Stops serving (see stop()).
  ~SwitchServer();
  SwitchServer(const SwitchServer&) = delete;
  SwitchServer& operator=(const SwitchServer&) = delete;

  // Serves requests at `path` (mode 0666: the admitted callers are told apart by their
  // credentials). False, with the reason, when it cannot.
  bool listen(const std::string& path, std::string* error = nullptr);
  // Closes every connection and removes the socket, unless another has taken its path since.
  void stop();

  // `uid` may ask for the switch now.
  bool admitted(uid_t uid) const;

 private:
  void serve();

  Clock& clock_;
  const directory::DirectoryNode& directory_;
  Handler& handler_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  UniqueFd listenFd_;
  UniqueFd wakeFd_;
  std::thread thread_;
};

}  // namespace platform::loginwindow
