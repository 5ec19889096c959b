#pragma once

#include <memory>
#include <mutex>

#include "daemon/broker/console_restore.h"
#include "platform/base/clock.h"
#include "platform/dispatch/dispatch.h"

namespace zuzudaz {

class Store;

// The timer that puts the Ziruvod sign-in back at the login window once a user is at the console,
// after a sign-in that went to the stock login window. Its work runs on the console-restore
// queue, made with the first request that needs it.
class ConsoleRestorer final : public ConsoleRestore {
 public:
  // `store` gives the configuration of the moment; `clock` runs the timer. Both must outlive it.
  ConsoleRestorer(const Store& store, platform::Clock& clock);
  // Stops the timer and waits for a tick under way.
  ~ConsoleRestorer() override;
  ConsoleRestorer(const ConsoleRestorer&) = delete;
  ConsoleRestorer& operator=(const ConsoleRestorer&) = delete;

  // Starts (or restarts) the timer; returns at once.
  void startConsoleRestore() override;
  // Stops the timer; returns at once.
  void stopConsoleRestore();
  // Whether the timer runs, once the work submitted before this call is done.
  bool consoleRestoreRunning();

 private:
  platform::dispatch::SerialQueue& queue();
  void tick();

  const Store& store_;
  platform::Clock& clock_;
  // Made once, under queueLock_; the timer is read and written only on the queue.
  std::mutex queueLock_;
  std::unique_ptr<platform::dispatch::SerialQueue> queue_;
  std::unique_ptr<platform::dispatch::Timer> timer_;
};

}  // namespace zuzudaz
