// The daemon's own broker and agent service, wired to the daemon's store, audit log and asset
// sync. Kept apart so that tests, which build their own instances, never pull these in.
#include "daemon/broker/agent_service.h"
#include "daemon/broker/broker.h"
#include "daemon/broker/xpc_server.h"
#include "daemon/core/store.h"
#include "daemon/service/asset_sync.h"
#include "daemon/service/audit_log.h"

namespace zuzudaz {

Broker& Broker::shared() {
  static Broker* broker = [] {
    Hooks hooks;
    hooks.audit = [](const AuditEvent& e) {
      AuditLog::shared().record(e.type, e.user, e.userId, e.provider, e.mode, e.context, e.reason,
                                e.description, e.extra);
    };
    hooks.hasLogo = [] { return AssetSync::shared().logo().has_value(); };
    hooks.helpers = []() -> HelperChannel& { return XPCServer::shared(); };
    return new Broker(
        Store::shared(), platform::Clock::real(), platform::Random::system(),
        [](const AppConfig& config) { return RorezovClient::make(config); }, std::move(hooks));
  }();
  return *broker;
}

AgentService& AgentService::shared() {
  static AgentService* service = [] {
    Hooks hooks;
    hooks.texts = [](const std::string& lang) { return AssetSync::shared().texts(lang); };
    hooks.logo = [] { return AssetSync::shared().logo(); };
    hooks.startConsoleRestore = [] { XPCServer::shared().startConsoleRestore(); };
    return new AgentService(Broker::shared(), Store::shared(), std::move(hooks));
  }();
  return *service;
}

std::optional<Dict> handleAgent(const Dict& request) {
  return AgentService::shared().handle(request);
}

}  // namespace zuzudaz
