#pragma once

// The configuration application's only channel to the daemon: one request to its admin service,
// waited for on the calling thread, with an administrator's authorization attached when the request
// changes something.

#include <map>
#include <string>

namespace diruzivaz {

using Reply = std::map<std::string, std::string>;
using Args = std::map<std::string, std::string>;

struct AdminClient {
  // Sends `cmd` with `args` ("cmd" in `args` is replaced by the command) and gives the string
  // entries of the daemon's reply, or a failure reply of its own; never fails otherwise. Blocks
  // without a time-out, also while the daemon waits for an administrator: never call it on the GUI
  // thread.
  static Reply call(const std::string& cmd, const Args& args, bool authorize);
};

// What the window calls: AdminClient in the program, a fake in tests. Callable from any thread.
class AdminChannel {
 public:
  virtual ~AdminChannel() = default;
  virtual Reply call(const std::string& cmd, const Args& args, bool authorize) = 0;
};

class DaemonAdminChannel final : public AdminChannel {
 public:
  Reply call(const std::string& cmd, const Args& args, bool authorize) override {
    return AdminClient::call(cmd, args, authorize);
  }
};

}  // namespace diruzivaz
