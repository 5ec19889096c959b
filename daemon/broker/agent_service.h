#pragma once

#include <optional>
#include <string>

#include "daemon/broker/agent_commands.h"
#include "daemon/broker/console_restore.h"
#include "daemon/service/tenant_assets.h"

namespace zuzudaz {

class Store;

// The agent service "com.ziruvod.identity.agent": the channel of the authorization plug-in at the
// login window and in administrator and sudo prompts. It reads the command under "cmd", hands it
// to the broker and returns the broker's reply unchanged; "stockLogin", "texts", "logo" and an
// unknown command are answered here. Every request gets a reply.
class AgentService {
 public:
  // The daemon's agent service over the daemon's broker, store, assets and console restore.
  // Created on first use.
  static AgentService& shared();

  // Everything given must outlive the service.
  AgentService(AgentCommands& broker, Store& store, const TenantAssets& assets,
               ConsoleRestore& consoleRestore);

  // Answers one request.
  Dict handle(const Dict& request) const;

 private:
  Dict stockLogin(Mode mode) const;
  Dict texts(const Dict& request) const;
  Dict logo() const;

  AgentCommands& broker_;
  Store& store_;
  const TenantAssets& assets_;
  ConsoleRestore& consoleRestore_;
};

}  // namespace zuzudaz
