#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/broker/broker.h"

namespace zuzudaz {

class Store;

// The agent service "com.ziruvod.identity.agent": the channel of the authorization plug-in at the
// login window and in administrator and sudo prompts. It reads the command under "cmd", hands it
// to the broker and returns the broker's reply unchanged; "stockLogin", "texts", "logo" and an
// unknown command are answered here. Every request gets a reply.
class AgentService {
 public:
  // What the service reaches beyond the broker's own operations. Every hook left empty takes its
  // default, which is what the daemon answers while that part is not in place.
  struct Hooks {
    // The texts of a language, falling back to English. Default: no texts stored.
    std::function<Dict(const std::string& lang)> texts;
    // The tenant logo's PNG bytes, copied under the asset sync's lock. Default: no logo.
    std::function<std::optional<std::string>()> logo;
    // Starts the timer that puts the Ziruvod sign-in back once a user is at the console; the
    // daemon's service uses its XPC server's. Default: none, and "stockLogin" is then refused, so
    // the login window is never left on the stock sign-in without a way back.
    std::function<void()> startConsoleRestore;

    // Push approval. Defaults: the broker's pushStart, pushPoll and pushCancel.
    std::function<Dict(Mode mode, const std::string& user)> pushStart;
    // Called with the broker's lock held.
    std::function<Dict(Broker::Tables&, const std::string& id)> pushPoll;
    // Called with the broker's lock held.
    std::function<void(Broker::Tables&, const std::string& id)> pushCancel;
    // Offline codes. Default: the broker's offline.
    std::function<Dict(const std::string& user, const std::string& code, Mode mode)> offline;
    // Remote unlock. Default: the broker's unlockPoll.
    std::function<Dict()> unlockPoll;
    // Touch ID approval and set-up. Defaults: the broker's touchIdStart, touchIdPoll,
    // touchIdCancel and touchIdSetupRequest.
    std::function<Dict(const std::string& reason)> touchIdStart;
    // Called with the broker's lock held.
    std::function<Dict(Broker::Tables&, const std::string& id)> touchIdPoll;
    std::function<void(const std::string& id)> touchIdCancel;
    std::function<Dict()> touchIdSetup;
  };

  // The daemon's agent service over Broker::shared() and Store::shared(). Created on first use.
  static AgentService& shared();

  AgentService(Broker& broker, Store& store, Hooks hooks = {});

  // Answers one request.
  Dict handle(const Dict& request) const;

 private:
  Dict stockLogin(Mode mode) const;
  Dict texts(const Dict& request) const;
  Dict logo() const;

  Broker& broker_;
  Store& store_;
  Hooks hooks_;
};

}  // namespace zuzudaz
