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
  // What the command line reaches inside the daemon. daemonServices() wires the daemon's own
  // parts; tests hand in their own.
  struct Services {
    Store* store = nullptr;
    platform::Clock* clock = nullptr;
    // Brings the authorization rules, the login-window preference and the sudo lines in line.
    std::function<void(const std::optional<AppConfig>&)> apply;
    std::function<std::string(const std::optional<AppConfig>&)> sudoHookState;
    std::function<bool()> consoleUsesZiruvod;
    // Asks for fresh texts and logo; returns at once.
    std::function<void()> refreshAssets;
    std::function<std::string()> touchIdDiagnosis;
    // Runs fn holding the daemon's one configuration lock, so that two changes never interleave.
    std::function<void(const std::function<void()>&)> withConfigLock;
  };
  static Services& daemonServices();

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
