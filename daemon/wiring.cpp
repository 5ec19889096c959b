// The daemon's composition root: the one place that builds the daemon's shared instances and hands
// each its dependencies. Only the zuzudaz program links it; tests build their own instances.
#include "daemon/wiring.h"

#include <malloc.h>

#include "daemon/broker/admin_service.h"
#include "daemon/broker/agent_service.h"
#include "daemon/broker/broker.h"
#include "daemon/broker/console_restorer.h"
#include "daemon/broker/helper_table.h"
#include "daemon/broker/overlay_service.h"
#include "daemon/broker/session_service.h"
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
#include "platform/keychain/keychain.h"
#include "platform/system/system_info.h"

namespace zuzudaz {

namespace {

// The broker's audit trail: the daemon's audit log.
class DaemonAudit final : public AuditSink {
 public:
  explicit DaemonAudit(AuditLog& log) : log_(log) {}
  void record(const AuditEvent& e) override {
    log_.record(e.type, e.user, e.userId, e.provider, e.mode, e.context, e.reason, e.description,
                e.extra);
  }

 private:
  AuditLog& log_;
};

// What the command line reaches: the daemon's own parts.
class DaemonCLIServices final : public RootCLI::Services {
 public:
  DaemonCLIServices(Store& store, AssetSync& assets, Broker& broker)
      : store_(store), assets_(assets), broker_(broker) {}
  Store& store() const override { return store_; }
  platform::Clock& clock() const override { return platform::Clock::real(); }
  void apply(const std::optional<AppConfig>& config) const override { AuthSetup::apply(config); }
  std::string sudoHookState(const std::optional<AppConfig>& config) const override {
    return AuthSetup::sudoHookState(config);
  }
  bool consoleUsesZiruvod() const override { return AuthSetup::consoleUsesZiruvod(); }
  void refreshAssets() const override { assets_.refreshNow(); }
  std::string touchIdDiagnosis() const override { return broker_.touchIdDiagnosis(); }
  void withConfigLock(const std::function<void()>& fn) const override {
    AuthSetup::withConfigLock(fn);
  }

 private:
  Store& store_;
  AssetSync& assets_;
  Broker& broker_;
};

// The command line's service: the root command line's requests, answered for the peer's user.
class CommandLineService final : public RequestHandler {
 public:
  explicit CommandLineService(const RootCLI::Services& services) : services_(services) {}
  std::optional<StringMap> handle(const Peer& peer, const StringMap& request) override {
    return RootCLI::handle(peer->euid(), request, services_);
  }

 private:
  const RootCLI::Services& services_;
};

// A client for the stored configuration of the moment; none while none is stored.
std::function<std::optional<RorezovClient>()> storedConfigClient(const Store& store,
                                                                 const ServiceContext& service) {
  return [&store, &service]() -> std::optional<RorezovClient> {
    auto config = store.config();
    if (!config) return std::nullopt;
    return RorezovClient::make(*config, service);
  };
}

AssetSync::Options assetOptions(const Store& store, const ServiceContext& service) {
  AssetSync::Options options;
  options.client = storedConfigClient(store, service);
  return options;
}

AuditLog::Options auditOptions(const Store& store, const ServiceContext& service) {
  AuditLog::Options options;
  options.client = storedConfigClient(store, service);
  return options;
}

// The clients' context: the daemon's version, and the asset sync as the receiver of the service's
// version hints.
ServiceContext serviceContext(const platform::system::SystemInfo& system,
                              ResponseVerifier::ReplayCache& replays, AssetHints& assets) {
  ServiceContext context(platform::Clock::real(), system, platform::Random::system(), replays);
  context.appVersion = ServiceContext::projectVersion();
  context.assets = &assets;
  return context;
}

// Every shared instance of the daemon, built once, in an order in which each finds what it is
// handed already built.
struct Daemon {
  platform::system::LocalSystemInfo system;
  ResponseVerifier::ReplayCache replays;
  Store store{platform::keychain::systemKeychain(), platform::Clock::real(),
              platform::Random::system()};
  // Its clients use the service context below, first when it starts, long after it is built.
  AssetSync assets{platform::Clock::real(), platform::Random::system(),
                   assetOptions(store, service)};
  ServiceContext service = serviceContext(system, replays, assets);
  AuditLog auditLog{platform::Clock::real(), platform::Random::system(), system,
                    auditOptions(store, service)};
  DaemonAudit audit{auditLog};
  HelperTable helpers{platform::Clock::real()};
  ConsoleRestorer consoleRestore{store, platform::Clock::real()};
  Broker broker{store,
                platform::Clock::real(),
                platform::Random::system(),
                [this](const AppConfig& config) { return RorezovClient::make(config, service); },
                audit,
                assets,
                helpers};
  AgentService agent{broker, store, assets, consoleRestore};
  SessionService session{helpers, store};
  AdminService admin{store, broker, assets};
  OverlayService overlay{store, consoleRestore};
  DaemonCLIServices cliServices{store, assets, broker};
  CommandLineService cli{cliServices};
  XPCServer server{
      helpers, broker,
      XPCServer::Handlers{
          .agent = &agent, .session = &session, .admin = &admin, .overlay = &overlay, .cli = &cli},
      platform::Clock::real()};
};

// Created on first use, never destroyed: pool threads and the asset and audit queues may still
// run the daemon's work at exit.
Daemon& daemon() {
  static Daemon* built = new Daemon();
  return *built;
}

}  // namespace

Store& Store::shared() { return daemon().store; }

AssetSync& AssetSync::shared() { return daemon().assets; }

AuditLog& AuditLog::shared() { return daemon().auditLog; }

Broker& Broker::shared() { return daemon().broker; }

XPCServer& XPCServer::shared() { return daemon().server; }

bool DaemonStartup::claimInstance() {
  held_ = zuzudaz::claimInstance(platform::runDir());
  return held_.has_value();
}

void DaemonStartup::loadStore() { daemon().store.load(); }

void DaemonStartup::removeLegacy() { daemon().store.removeLegacy(); }

std::optional<AppConfig> DaemonStartup::readConfig() { return daemon().store.config(); }

void DaemonStartup::apply(const std::optional<AppConfig>& config) { AuthSetup::apply(config); }

void DaemonStartup::startAssets() { daemon().assets.start(); }

void DaemonStartup::startAudit() { daemon().auditLog.start(); }

void DaemonStartup::startXPC() { daemon().server.start(); }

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
