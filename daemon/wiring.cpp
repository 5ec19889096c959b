// The daemon's composition root: the one place that builds the daemon's shared instances and hands
// each its dependencies. Only the zuzudaz program links it; tests build their own instances.
#include "daemon/wiring.h"

#include <malloc.h>

#include "daemon/broker/agent_service.h"
#include "daemon/broker/broker.h"
#include "daemon/broker/xpc_server.h"
#include "daemon/core/auth_setup.h"
#include "daemon/core/entry.h"
#include "daemon/core/root_cli.h"
#include "daemon/core/store.h"
#include "daemon/service/asset_sync.h"
#include "daemon/service/audit_log.h"
#include "daemon/service/http_transport.h"
#include "daemon/service/rorezov_client.h"
#include "platform/base/paths.h"
#include "platform/base/random.h"
#include "platform/dispatch/dispatch.h"

namespace zuzudaz {

namespace {

// The broker's audit trail: the daemon's audit log.
class DaemonAudit final : public AuditSink {
 public:
  void record(const AuditEvent& e) override {
    AuditLog::shared().record(e.type, e.user, e.userId, e.provider, e.mode, e.context, e.reason,
                              e.description, e.extra);
  }
};

// What the command line reaches: the daemon's own parts.
class DaemonCLIServices final : public RootCLI::Services {
 public:
  explicit DaemonCLIServices(Broker& broker) : broker_(broker) {}
  Store& store() const override { return Store::shared(); }
  platform::Clock& clock() const override { return platform::Clock::real(); }
  void apply(const std::optional<AppConfig>& config) const override { AuthSetup::apply(config); }
  std::string sudoHookState(const std::optional<AppConfig>& config) const override {
    return AuthSetup::sudoHookState(config);
  }
  bool consoleUsesZiruvod() const override { return AuthSetup::consoleUsesZiruvod(); }
  void refreshAssets() const override { AssetSync::shared().refreshNow(); }
  std::string touchIdDiagnosis() const override { return broker_.touchIdDiagnosis(); }
  void withConfigLock(const std::function<void()>& fn) const override {
    AuthSetup::withConfigLock(fn);
  }

 private:
  Broker& broker_;
};

const RootCLI::Services& daemonCLI();

XPCServer::Handlers daemonHandlers() {
  using Peer = XPCServer::Peer;
  using StringMap = XPCServer::StringMap;
  XPCServer::Handlers handlers;
  handlers.agent = [](XPCServer&, const Peer&, const StringMap& request) {
    return std::optional<StringMap>(AgentService::shared().handle(request));
  };
  handlers.session = [](XPCServer& server, const Peer& peer, const StringMap& request) {
    return std::optional<StringMap>(server.handleSession(peer, request));
  };
  handlers.admin = [](XPCServer& server, const Peer& peer, const StringMap& request) {
    return std::optional<StringMap>(server.handleAdmin(peer, request));
  };
  handlers.overlay = [](XPCServer& server, const Peer& peer, const StringMap& request) {
    return std::optional<StringMap>(server.handleOverlay(peer, request));
  };
  handlers.cli = [](XPCServer&, const Peer& peer, const StringMap& request) {
    return std::optional<StringMap>(RootCLI::handle(peer->euid(), request, daemonCLI()));
  };
  return handlers;
}

// The broker, its server, the agent service and the command line's view of the daemon, built once
// and each handed the others by reference. The server only keeps its broker's reference until it
// starts, so it is built first and the broker can take it as its way to the session helpers.
struct Daemon {
  DaemonAudit audit;
  XPCServer server;
  Broker broker;
  AgentService agent;
  DaemonCLIServices cli;

  Daemon()
      : server(Store::shared(), broker, AssetSync::shared(), daemonHandlers(),
               platform::Clock::real()),
        broker(
            Store::shared(), platform::Clock::real(), platform::Random::system(),
            [](const AppConfig& config) { return RorezovClient::make(config); }, audit,
            AssetSync::shared(), server),
        agent(broker, Store::shared(), AssetSync::shared(), server),
        cli(broker) {}
};

// Created on first use, never destroyed: pool threads may still run the daemon's work at exit.
Daemon& daemon() {
  static Daemon* built = new Daemon();
  return *built;
}

const RootCLI::Services& daemonCLI() { return daemon().cli; }

}  // namespace

Broker& Broker::shared() { return daemon().broker; }

AgentService& AgentService::shared() { return daemon().agent; }

XPCServer& XPCServer::shared() { return daemon().server; }

bool DaemonStartup::claimInstance() {
  held_ = zuzudaz::claimInstance(platform::runDir());
  return held_.has_value();
}

void DaemonStartup::loadStore() { Store::shared().load(); }

void DaemonStartup::removeLegacy() { Store::shared().removeLegacy(); }

std::optional<AppConfig> DaemonStartup::readConfig() { return Store::shared().config(); }

void DaemonStartup::apply(const std::optional<AppConfig>& config) { AuthSetup::apply(config); }

void DaemonStartup::startAssets() { AssetSync::shared().start(); }

void DaemonStartup::startAudit() { AuditLog::shared().start(); }

void DaemonStartup::startXPC() { XPCServer::shared().start(); }

void DaemonStartup::park() {
  // Parked for good. A burst of clients grows the pools and the heap; the threads go once idle,
  // and every half minute the service connections the burst opened beyond one go, and the
  // memory freed goes back to the system.
  while (!platform::dispatch::parkMainFor(std::chrono::seconds(30))) {
    http::releaseSurplusConnections(std::chrono::seconds(10));
    if (mallinfo2().fordblks > (size_t{1} << 20)) malloc_trim(0);
  }
}

}  // namespace zuzudaz
