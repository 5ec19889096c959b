// The daemon's composition root: the one place that builds the daemon's shared instances and hands
// each its dependencies. Only the zuzudaz program links it; tests build their own instances.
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
    return std::optional<StringMap>(
        RootCLI::handle(peer->euid(), request, RootCLI::daemonServices()));
  };
  return handlers;
}

XPCServer::Context daemonServerContext() {
  XPCServer::Context context;
  context.refreshAssets = [] { AssetSync::shared().refreshNow(); };
  return context;
}

// The broker, its server and the agent service, built once and each handed the others by
// reference. The server only keeps its broker's reference until it starts, so it is built first
// and the broker can take it as its way to the session helpers.
struct Daemon {
  DaemonAudit audit;
  XPCServer server;
  Broker broker;
  AgentService agent;

  Daemon()
      : server(Store::shared(), broker, daemonHandlers(), platform::Clock::real(),
               daemonServerContext()),
        broker(
            Store::shared(), platform::Clock::real(), platform::Random::system(),
            [](const AppConfig& config) { return RorezovClient::make(config); }, audit,
            AssetSync::shared(), server),
        agent(broker, Store::shared(), AssetSync::shared(), server) {}
};

// Created on first use, never destroyed: pool threads may still run the daemon's work at exit.
Daemon& daemon() {
  static Daemon* built = new Daemon();
  return *built;
}

}  // namespace

Broker& Broker::shared() { return daemon().broker; }

AgentService& AgentService::shared() { return daemon().agent; }

XPCServer& XPCServer::shared() { return daemon().server; }

RootCLI::Services& RootCLI::daemonServices() {
  static Services* services = [] {
    auto* s = new Services();
    s->store = &Store::shared();
    s->clock = &platform::Clock::real();
    s->apply = [](const std::optional<AppConfig>& config) { AuthSetup::apply(config); };
    s->sudoHookState = [](const std::optional<AppConfig>& config) {
      return AuthSetup::sudoHookState(config);
    };
    s->consoleUsesZiruvod = [] { return AuthSetup::consoleUsesZiruvod(); };
    s->withConfigLock = [](const std::function<void()>& fn) { AuthSetup::withConfigLock(fn); };
    s->refreshAssets = [] { AssetSync::shared().refreshNow(); };
    s->touchIdDiagnosis = [] { return Broker::shared().touchIdDiagnosis(); };
    return s;
  }();
  return *services;
}

StartupSteps daemonStartupSteps() {
  StartupSteps steps;
  steps.claimInstance = [] {
    static std::optional<platform::PidFile> held;  // locked for the daemon's whole life
    held = claimInstance(platform::runDir());
    return held.has_value();
  };
  steps.loadStore = [] { Store::shared().load(); };
  steps.removeLegacy = [] { Store::shared().removeLegacy(); };
  steps.readConfig = [] { return Store::shared().config(); };
  steps.apply = [](const std::optional<AppConfig>& config) { AuthSetup::apply(config); };
  steps.startAssets = [] { AssetSync::shared().start(); };
  steps.startAudit = [] { AuditLog::shared().start(); };
  steps.startXPC = [] { XPCServer::shared().start(); };
  steps.park = [] {
    // Parked for good. A burst of clients grows the pools and the heap; the threads go once idle,
    // and every half minute the service connections the burst opened beyond one go, and the
    // memory freed goes back to the system.
    while (!platform::dispatch::parkMainFor(std::chrono::seconds(30))) {
      http::releaseSurplusConnections(std::chrono::seconds(10));
      if (mallinfo2().fordblks > (size_t{1} << 20)) malloc_trim(0);
    }
  };
  return steps;
}

}  // namespace zuzudaz
