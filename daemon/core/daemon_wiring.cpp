/*
 * Connects the command-line service and the XPC server to the daemon's live singletons. RootCLI
 * receives a table of functions, and XPCServer one handler for each kind of request; the cli
 * handler passes its requests on to RootCLI with that table. Both objects are built on first use.
 * The store and the clock are bound when the table is built, while the table's lambdas look up
 * their targets at each call.
 */
#include "daemon/broker/agent_service.h"
#include "daemon/broker/broker.h"
#include "daemon/broker/xpc_server.h"
#include "daemon/core/auth_setup.h"
#include "daemon/core/entry.h"
#include "daemon/core/root_cli.h"
#include "daemon/core/store.h"
#include "daemon/service/asset_sync.h"
#include "daemon/service/audit_log.h"
#include "platform/dispatch/dispatch.h"

namespace zuzudaz {

RootCLI::Services& RootCLI::daemonServices() {
  // The language runs this initialiser once, even when several threads arrive together. The object
  // is never deleted, so it stays usable while the process exits.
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

XPCServer& XPCServer::shared() {
  static XPCServer* server = [] {
    Handlers handlers;
    // Passes on what handleAgent returns as it is; the other four handlers wrap their result in an
    // optional, so they always give a reply.
    handlers.agent = [](XPCServer&, const Peer&, const StringMap& request) {
      return handleAgent(request);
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
      // The effective uid comes from the peer and not from the request, so a caller cannot state
      // its own.
      return std::optional<StringMap>(
          RootCLI::handle(peer->euid(), request, RootCLI::daemonServices()));
    };
    return new XPCServer(std::move(handlers));
  }();
  return *server;
}

StartupSteps daemonStartupSteps() {
  StartupSteps steps;
  steps.loadStore = [] { Store::shared().load(); };
  steps.removeLegacy = [] { Store::shared().removeLegacy(); };
  steps.readConfig = [] { return Store::shared().config(); };
  steps.apply = [](const std::optional<AppConfig>& config) { AuthSetup::apply(config); };
  steps.startAssets = [] { AssetSync::shared().start(); };
  steps.startAudit = [] { AuditLog::shared().start(); };
  steps.startXPC = [] { XPCServer::shared().start(); };
  steps.park = [] { platform::dispatch::parkMain(); };
  return steps;
}

}  // namespace zuzudaz
