#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/app_config.h"
#include "platform/base/clock.h"

namespace zuzudaz {

class Store;

using Dict = std::map<std::string, std::string>;

// The daemon's root command line. `run` is the client, started as `zuzudaz --status` and the
// like; `handle` answers it inside the running daemon, where the state, the keychain items and
// the system edits live.
struct RootCLI {
  // What the command line reaches inside the daemon: the daemon's wiring hands in the daemon's
  // own parts, tests their own.
  class Services {
   public:
    virtual ~Services() = default;
    virtual Store& store() const = 0;
    virtual platform::Clock& clock() const = 0;
    // Brings the authorization rules, the login-window preference and the sudo lines in line.
    virtual void apply(const std::optional<AppConfig>& config) const = 0;
    virtual std::string sudoHookState(const std::optional<AppConfig>& config) const = 0;
    virtual bool consoleUsesZiruvod() const = 0;
    // Asks for fresh texts and logo; returns at once.
    virtual void refreshAssets() const = 0;
    virtual std::string touchIdDiagnosis() const = 0;
    // Runs fn holding the daemon's one configuration lock, so that two changes never interleave.
    virtual void withConfigLock(const std::function<void()>& fn) const = 0;
  };

  // Client: sends one command to the running daemon and prints its answer; the exit status.
  static int32_t run(const std::string& command, const Dict& arguments);

  // Server: answers one request of the command-line service.
  static Dict handle(uid_t peerEuid, const Dict& request, const Services& services);
  static std::string status(const Services& services);
  static Dict configure(const Dict& arguments, const Services& services);
  static Dict checkOffline(const std::string& user, const std::string& code,
                           const Services& services);

  // Reads "exit" of a reply: an optional sign and digits only; anything else is 1.
  static int32_t exitStatus(const std::string& text);
};

}  // namespace zuzudaz
