#pragma once

#include <optional>
#include <string>

#include "daemon/broker/agent_commands.h"
#include "daemon/broker/console_restore.h"
#include "daemon/broker/request_handler.h"
#include "daemon/service/tenant_assets.h"

namespace zuzudaz {

class Store;

// The agent service "com.ziruvod.identity.agent": the channel of the authorization plug-in at the
// login window and in administrator and sudo prompts. It reads the command under "cmd", hands it
// to the broker and returns the broker's reply unchanged; "stockLogin", "texts", "logo" and an
// unknown command are answered here. Every request gets a reply.
class AgentService final : public RequestHandler {
 public:
  // Everything given must outlive the service.
  AgentService(AgentCommands& broker, Store& store, const TenantAssets& assets,
               ConsoleRestore& consoleRestore);

  // Answers one request.
  Dict handle(const Dict& request) const;
  std::optional<StringMap> handle(const Peer& peer, const StringMap& request) override;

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
