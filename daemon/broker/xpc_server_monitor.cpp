// The lock monitor, the console restore and the overlay service.
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "daemon/broker/broker.h"
#include "daemon/broker/xpc_server.h"
#include "daemon/core/auth_setup.h"
#include "daemon/core/local_accounts.h"
#include "daemon/core/store.h"
#include "platform/tools/tool_table.h"

namespace zuzudaz {
namespace {

using platform::dispatch::SerialQueue;
using platform::dispatch::Timer;

constexpr char kLockMonitorQueue[] = "com.ziruvod.identity.lockmonitor";
constexpr char kConsoleRestoreQueue[] = "com.ziruvod.identity.consolerestore";
constexpr std::chrono::seconds kLockMonitorFirst{5};
constexpr std::chrono::seconds kLockMonitorEvery{3};
constexpr std::chrono::seconds kConsoleRestoreFirst{3};
constexpr std::chrono::seconds kConsoleRestoreEvery{3};

// The console-restore queue comes into being with the first request that needs it; two requests
// on the work queue may be the first at the same time.
std::mutex& consoleRestoreQueueMutex() {
  static std::mutex mutex;
  return mutex;
}

SerialQueue& consoleRestoreQueue(std::unique_ptr<SerialQueue>& queue) {
  std::lock_guard<std::mutex> guard(consoleRestoreQueueMutex());
  if (!queue) queue = std::make_unique<SerialQueue>(kConsoleRestoreQueue);
  return *queue;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// --- Lock monitor ---

void XPCServer::startLockMonitor() {
  lockQueue_ = std::make_unique<SerialQueue>(kLockMonitorQueue);
  // The server cancels the timer and waits for its tick before it goes away, so the tick may
  // use it freely.
  lockTimer_ = std::make_unique<Timer>(*lockQueue_, clock_, kLockMonitorFirst, kLockMonitorEvery,
                                       [this] { lockMonitorTick(); });
}

void XPCServer::lockMonitorTick() {
  // The checks below may wait for the service: they run on a copy, without the table's lock.
  const auto copied = withSubscribers([](const Subscribers& subscribers) {
    std::vector<Subscriber> list;
    list.reserve(subscribers.size());
    for (const auto& [id, subscriber] : subscribers) list.push_back(subscriber);
    return list;
  });
  if (copied.empty()) return;

  std::set<uint32_t> handled;
  for (const Subscriber& subscriber : copied) {
    const uint32_t uid = subscriber.uid;
    if (!handled.insert(uid).second) continue;
    const bool locked = broker().checkLock(uid);
    if (!locked) continue;
    const platform::xpc::Message lock = platform::xpc::encode({{"event", "lock"}});
    for (const Subscriber& target : copied) {
      if (target.uid == uid) target.conn->send(lock);
    }
  }
}

// --- Console restore ---

void XPCServer::startConsoleRestore() {
  SerialQueue& queue = consoleRestoreQueue(consoleRestoreQueue_);
  queue.async([this, &queue] {
    if (consoleRestoreTimer_) consoleRestoreTimer_->cancel();
    consoleRestoreTimer_ =
        std::make_unique<Timer>(queue, clock_, kConsoleRestoreFirst, kConsoleRestoreEvery,
                                [this] { consoleRestoreTick(); });
  });
}

void XPCServer::stopConsoleRestore() {
  consoleRestoreQueue(consoleRestoreQueue_).async([this] { consoleRestoreTimer_.reset(); });
}

bool XPCServer::consoleRestoreRunning() {
  bool running = false;
  consoleRestoreQueue(consoleRestoreQueue_).sync([&] {
    running = consoleRestoreTimer_ != nullptr;
  });
  return running;
}

void XPCServer::consoleRestoreTick() {
  if (!LocalAccounts::consoleUser()) return;
  // Someone signed in: whatever follows, this hand-over is over. The timer may go from inside its
  // own tick.
  consoleRestoreTimer_.reset();

  auto config = store().config();
  if (!config || !config->loginZiruvod()) return;
  AuthSetup::setConsole(true);
  AuthSetup::setFDEAutoLogin(true);
  dlog().info("login window back on the Ziruvod sign-in screen after a macOS sign-in");
}

// --- Overlay service ---

XPCServer::StringMap XPCServer::handleOverlay(const Peer&, const StringMap& request) {
  // Read for every request, before the command is looked at.
  const auto config = store().config();
  const bool wantsZiruvod = config && config->loginZiruvod();

  const auto cmd = request.find("cmd");
  const std::string_view command = cmd == request.end() ? std::string_view() : cmd->second;

  if (command == "state") {
    return {{"ok", "true"},
            {"ziruvod", boolText(wantsZiruvod)},
            {"active", boolText(AuthSetup::consoleUsesZiruvod())}};
  }

  if (command == "restoreLogin") {
    if (!wantsZiruvod) return {{"ok", "false"}};
    stopConsoleRestore();
    AuthSetup::setConsole(true);
    AuthSetup::setFDEAutoLogin(true);
    // The login windows owned by root end, and the system starts one under the restored rule.
    AuthSetup::run(platform::tools::kPkill, {"-U", "0", "-x", "loginwindow"});
    // The overlay is told to switch all the same: a login window that is still the stock one
    // shows the overlay's button again.
    if (!AuthSetup::consoleUsesZiruvod()) {
      dlog().error("the login right still does not use the Ziruvod sign-in after restoreLogin");
    }
    return {{"ok", "true"}, {"switch", boolText(LocalAccounts::hasUserSessions())}};
  }

  return {{"ok", "false"}};
}

}  // namespace zuzudaz
