#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/broker/helper_table.h"
#include "daemon/broker/lock_check.h"
#include "daemon/broker/request_handler.h"
#include "platform/base/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/refusal_log.h"
#include "platform/xpc/xpc.h"
#include "protocol/services.h"

namespace zuzudaz {

// The daemon's front door: the five message services, each bound to the one program that may use
// it. Every request is decoded into a dictionary of texts on its service's own serial queue and
// answered by that service's handler on the shared work queue, so a slow request never holds up
// another. It also drops a session helper from the helper table when its connection closes, and
// runs the lock monitor.
class XPCServer {
 public:
  using Peer = RequestHandler::Peer;
  using StringMap = RequestHandler::StringMap;

  static constexpr std::string_view agentService = protocol::Services::agent;
  static constexpr std::string_view sessionService = protocol::Services::session;
  static constexpr std::string_view adminService = protocol::Services::admin;
  static constexpr std::string_view overlayService = protocol::Services::overlay;
  static constexpr std::string_view cliService = protocol::Services::cli;
  // Besides root, the only account the authorization agent host runs under.
  static constexpr std::string_view agentAccount = "_securityagent";

  // One handler per service; a service without one answers every request as an unknown command
  // ({"ok": "false", "message": "unknown command"} on agent and admin, {"ok": "false"} on session
  // and overlay, {"exit": "1", "output": "unknown command"} on the command line).
  struct Handlers {
    RequestHandler* agent = nullptr;
    RequestHandler* session = nullptr;
    RequestHandler* admin = nullptr;
    RequestHandler* overlay = nullptr;
    RequestHandler* cli = nullptr;
  };

  // The daemon's one server, built by the daemon's wiring with the daemon's services.
  static XPCServer& shared();

  // A server whose closed helper connections leave `helpers`, whose lock monitor asks `locks`
  // (everything given must outlive it); sockets in the run directory of the moment, `clock` for
  // the queues, timers and the connections' time-outs.
  XPCServer(HelperTable& helpers, LockCheck& locks, Handlers handlers,
            platform::Clock& clock = platform::Clock::real());
  ~XPCServer();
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

  // One tick of the lock monitor: each subscribed uid checked once, "lock" sent to every copied
  // connection of a uid whose check answers true.
  void lockMonitorTick();

 private:
  struct Service {
    std::string name;
    std::string requirement;
    RequestHandler* handler;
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

  Handlers handlers_;
  std::vector<std::unique_ptr<RequestHandler>> unknown_;  // the answers of services without one
  platform::Clock& clock_;
  HelperTable& helpers_;
  LockCheck& locks_;
  bool started_ = false;

  // The lock monitor's queue and timer. stop() ends the lock monitor first.
  std::unique_ptr<platform::dispatch::SerialQueue> lockQueue_;
  std::unique_ptr<platform::dispatch::Timer> lockTimer_;

  // In this order so that, when torn down in reverse, the listeners stop before the queues that
  // deliver their peers' events, and those before the work queue they hand requests to.
  std::vector<std::unique_ptr<Service>> services_;
  std::unique_ptr<platform::dispatch::ConcurrentQueue> work_;
  std::vector<std::unique_ptr<platform::dispatch::SerialQueue>> queues_;
  std::vector<std::shared_ptr<platform::xpc::Listener>> listeners_;
};

}  // namespace zuzudaz
