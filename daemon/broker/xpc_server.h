#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/broker/console_restore.h"
#include "daemon/broker/helper_channel.h"
#include "daemon/service/tenant_assets.h"
#include "platform/base/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/refusal_log.h"
#include "platform/xpc/xpc.h"
#include "protocol/services.h"

namespace zuzudaz {

class Broker;
class Store;

// The daemon's front door: the five message services, each bound to the one program that may use
// it. Every request is decoded into a dictionary of texts on its service's own serial queue and
// answered on the shared work queue, so a slow request never holds up another. It also keeps the
// table of subscribed session helpers, the daemon's way back to a user's session, and runs the
// lock monitor and the console restore.
class XPCServer final : public HelperChannel, public ConsoleRestore {
 public:
  using Peer = std::shared_ptr<platform::xpc::Connection>;
  using StringMap = platform::xpc::StringMap;

  static constexpr std::string_view agentService = protocol::Services::agent;
  static constexpr std::string_view sessionService = protocol::Services::session;
  static constexpr std::string_view adminService = protocol::Services::admin;
  static constexpr std::string_view overlayService = protocol::Services::overlay;
  static constexpr std::string_view cliService = protocol::Services::cli;
  // Besides root, the only account the authorization agent host runs under.
  static constexpr std::string_view agentAccount = "_securityagent";

  // Answers one request, on the work queue, possibly at the same time as other requests (of the
  // same peer too). The answer becomes the reply when the request asked for one; nullopt sends
  // nothing. A handler reports every refusal as an answer; should one throw all the same, its
  // peer's connection is closed so that the client fails at once instead of waiting.
  using Handler = std::function<std::optional<StringMap>(XPCServer& server, const Peer& peer,
                                                         const StringMap& request)>;
  // One handler per service; an empty one answers every request as an unknown command
  // ({"ok": "false", "message": "unknown command"} on agent and admin, {"ok": "false"} on session
  // and overlay, {"exit": "1", "output": "unknown command"} on the command line).
  struct Handlers {
    Handler agent = nullptr;
    Handler session = nullptr;
    Handler admin = nullptr;
    Handler overlay = nullptr;
    Handler cli = nullptr;
  };

  // A subscribed session helper: its connection and the effective uid it had when it subscribed.
  struct Subscriber {
    Peer conn;
    uint32_t uid = 0;
    // Grows with every subscription (a repeated one on the same connection too): the helper asked
    // is the uid's most recent one, not a connection about to report that it is gone.
    uint64_t sequence = 0;
  };
  // Keyed by the connection's identity: one entry per connection.
  using Subscribers = std::map<platform::xpc::Connection::Id, Subscriber>;

  // The daemon's one server, with the daemon's handlers (built by the daemon's wiring); created on
  // first use, never destroyed.
  static XPCServer& shared();

  // A server over `store` and `broker` (everything given must outlive it), the broker answering
  // the lock monitor; `assets` is asked for fresh texts and logo after a new configuration;
  // sockets in the run directory of the moment, `clock` for the queues, timers and the
  // connections' time-outs.
  XPCServer(Store& store, Broker& broker, TenantAssets& assets, Handlers handlers,
            platform::Clock& clock = platform::Clock::real());
  ~XPCServer() override;
  XPCServer(const XPCServer&) = delete;
  XPCServer& operator=(const XPCServer&) = delete;

  // Opens the five services, in the order agent, session, admin, overlay, cli, then starts the
  // lock monitor. A service that cannot be opened is logged and left out. Runs once; a second
  // call does nothing.
  void start();
  // Closes every service and its peers and waits for the requests under way. The daemon never
  // stops its server; tests do (handlers still blocked would block this call).
  void stop();

  // The string entries of a message, as handlers and the command line's client read them.
  static StringMap decode(const platform::xpc::Message& message);

  // Reads or changes the subscriber table under its lock: fn(Subscribers&), whose result is
  // returned. Only to insert, remove, look up or copy entries: never send or wait inside.
  template <class Fn>
  auto withSubscribers(Fn&& fn) {
    std::lock_guard<std::mutex> guard(subLock_);
    return std::forward<Fn>(fn)(subscribers_);
  }

  // --- Session service and helper events ---

  // The session service's handler: "subscribe" and "state".
  StringMap handleSession(const Peer& peer, const StringMap& request);
  bool hasHelper(uint32_t uid) override;
  std::optional<Dict> askHelper(uint32_t uid, const Dict& request,
                                platform::Clock::Duration timeout) override;
  void deliverLock(uint32_t uid) override;

  // --- Lock monitor and console restore ---

  // One tick of the lock monitor: each subscribed uid checked once, "lock" sent to every copied
  // connection of a uid whose check answers true.
  void lockMonitorTick();
  // Starts (or restarts) the timer that puts the Ziruvod sign-in back once a user is at the
  // console; returns at once, the work runs on the console-restore queue.
  void startConsoleRestore() override;
  // Stops that timer; returns at once, the work runs on the console-restore queue.
  void stopConsoleRestore();
  // Whether the console-restore timer runs, once the work submitted before this call is done.
  bool consoleRestoreRunning();

  // --- Admin service ---

  // The admin service's handler.
  StringMap handleAdmin(const Peer& peer, const StringMap& request);
  // True only when `auth` is the Base64 text of an authorization's external form that can be
  // extended to the right "com.ziruvod.identity.configure".
  static bool authorized(const std::string& auth);

  // --- Overlay service ---

  // The overlay service's handler: "state" and "restoreLogin".
  StringMap handleOverlay(const Peer& peer, const StringMap& request);

 private:
  struct Service {
    std::string name;
    std::string requirement;
    Handler handler;
    // Whether a peer running as this uid may use the service at all; null admits every uid.
    std::function<bool(uid_t)> admitsUid;
    // Where its rejected clients are logged: a user can be rejected thousands of times a second.
    std::unique_ptr<platform::log::RefusalLog> rejected = nullptr;
  };

  void listen(Service service);
  void onPeer(const Service& service, const Peer& peer);
  void onPeerEvent(const Service& service, const std::weak_ptr<platform::xpc::Connection>& weak,
                   platform::xpc::Connection::Id id, uid_t uid, const platform::xpc::Event& event);
  void handle(const Service& service, const Peer& peer, std::optional<platform::xpc::Message> reply,
              const StringMap& request);
  // Creates the lock-monitor queue and its timer (first tick 5 s after start, then every 3 s).
  void startLockMonitor();
  // One tick of the console restore; runs on the console-restore queue.
  void consoleRestoreTick();

  Store& store() const { return store_; }
  Broker& broker() const { return broker_; }

  Handlers handlers_;
  platform::Clock& clock_;
  Store& store_;
  Broker& broker_;
  TenantAssets& assets_;
  bool started_ = false;

  // The lock monitor's queue and timer; the console restore's queue and timer, the timer read and
  // written only on that queue. stop() ends the lock monitor first and the console restore last,
  // once no request that could start it again is still running.
  std::unique_ptr<platform::dispatch::SerialQueue> lockQueue_;
  std::unique_ptr<platform::dispatch::Timer> lockTimer_;
  std::unique_ptr<platform::dispatch::SerialQueue> consoleRestoreQueue_;
  std::unique_ptr<platform::dispatch::Timer> consoleRestoreTimer_;

  // In this order so that, when torn down in reverse, the listeners stop before the queues that
  // deliver their peers' events, and those before the work queue they hand requests to.
  std::vector<std::unique_ptr<Service>> services_;
  std::mutex subLock_;
  Subscribers subscribers_;
  std::unique_ptr<platform::dispatch::ConcurrentQueue> work_;
  std::vector<std::unique_ptr<platform::dispatch::SerialQueue>> queues_;
  std::vector<std::shared_ptr<platform::xpc::Listener>> listeners_;
};

}  // namespace zuzudaz
