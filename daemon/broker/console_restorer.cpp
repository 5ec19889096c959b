#include "daemon/broker/console_restorer.h"

#include <chrono>
#include <mutex>

#include "daemon/core/auth_setup.h"
#include "daemon/core/local_accounts.h"
#include "daemon/core/store.h"

namespace zuzudaz {
namespace {

constexpr char kConsoleRestoreQueue[] = "com.ziruvod.identity.consolerestore";
constexpr std::chrono::seconds kConsoleRestoreFirst{3};
constexpr std::chrono::seconds kConsoleRestoreEvery{3};

}  // namespace

ConsoleRestorer::ConsoleRestorer(const Store& store, platform::Clock& clock)
    : store_(store), clock_(clock) {}

ConsoleRestorer::~ConsoleRestorer() {
  // The timer is touched only on its own queue, and its tick needs nothing else of the daemon's.
  if (queue_) {
    queue_->sync([this] { timer_.reset(); });
    queue_.reset();
  }
}

platform::dispatch::SerialQueue& ConsoleRestorer::queue() {
  // Two requests on the work queue may be the first to need it at the same time.
  std::lock_guard<std::mutex> guard(queueLock_);
  if (!queue_) queue_ = std::make_unique<platform::dispatch::SerialQueue>(kConsoleRestoreQueue);
  return *queue_;
}

void ConsoleRestorer::startConsoleRestore() {
  platform::dispatch::SerialQueue& on = queue();
  on.async([this, &on] {
    if (timer_) timer_->cancel();
    timer_ = std::make_unique<platform::dispatch::Timer>(on, clock_, kConsoleRestoreFirst,
                                                         kConsoleRestoreEvery, [this] { tick(); });
  });
}

void ConsoleRestorer::stopConsoleRestore() {
  queue().async([this] { timer_.reset(); });
}

bool ConsoleRestorer::consoleRestoreRunning() {
  bool running = false;
  queue().sync([&] { running = timer_ != nullptr; });
  return running;
}

void ConsoleRestorer::tick() {
  if (!LocalAccounts::consoleUser()) return;
  // Someone signed in: whatever follows, this hand-over is over. The timer may go from inside its
  // own tick.
  timer_.reset();

  auto config = store_.config();
  if (!config || !config->loginZiruvod()) return;
  AuthSetup::setConsole(true);
  AuthSetup::setFDEAutoLogin(true);
  dlog().info("login window back on the Ziruvod sign-in screen after a macOS sign-in");
}

}  // namespace zuzudaz
