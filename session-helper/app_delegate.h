#pragma once

// The session helper's application delegate: one long-lived connection to the daemon's session
// service, subscribed after every connect and again after an interruption; the events the daemon
// pushes ("lock", and the Touch ID events handed to the signer); the "state" check that gates
// every switch to the login window the helper starts by itself; and the lock handling: a screen
// lock moves the console to the login window, waking a sleeping display for it (behind a power
// assertion) and putting it back to sleep when nobody touched the machine. A check 40 s after
// each switch request tries once more. Everything here runs on the main queue.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/clock.h"
#include "platform/power/power.h"
#include "platform/session_events/session_events.h"
#include "platform/system/system_info.h"
#include "platform/tools/start.h"
#include "platform/xpc/xpc.h"
#include "session-helper/login_framework.h"
#include "session-helper/main_queue.h"
#include "session-helper/touch_id_signer.h"

namespace dudadoza {

// What the delegate works with; each outlives it.
struct Environment {
  MainQueue& main;
  TouchIdHandler& touchId;
  LoginFramework& loginFramework;
  const platform::system::SystemInfo& system;
  platform::power::PowerManagement& power;
  platform::session_events::SessionEventSource& events;
  platform::tools::ToolStarter& tools;
  uid_t uid;  // the user of this session, compared with the console user
  platform::xpc::Options xpc = {};
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr char kLaunchArgument[] = "PROCESS_SESSION";
  static constexpr auto kResubscribeDelay = std::chrono::seconds(2);
  static constexpr auto kReconnectDelay = std::chrono::seconds(10);
  static constexpr auto kSwitchCheckDelay = std::chrono::seconds(40);
  static constexpr auto kWakeStepDelay = std::chrono::seconds(3);
  static constexpr auto kGiveUpStepDelay = std::chrono::seconds(30);
  static constexpr auto kSleepAgainDelay = std::chrono::seconds(5);
  static constexpr auto kReleaseDelay = std::chrono::seconds(2);
  static constexpr char kAssertionName[] = "Ziruvod: opening the sign-in screen";

  // Only the exact argument, first after the program path, starts the helper.
  static bool launchArgumentsAccepted(int argc, const char* const* argv);

  explicit AppDelegate(Environment environment);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // After the launch arguments were accepted: logs, connects, registers the observers.
  void applicationDidFinishLaunching();
  bool applicationSupportsSecureRestorableState() const { return true; }

  // Opens a new connection to the session service and subscribes on it.
  void connect();
  // Runs `action` on the main queue only when the daemon says the Ziruvod login is configured.
  void whenZiruvodMode(std::function<void()> action);

  void switchToLoginWindow(int attempt);
  void callSwitchToLoginWindow();
  void wakeDisplayToSwitch();
  bool lidClosed();

  // Session notifications.
  void screenDidLock();
  void screenDidUnlock();
  void screenDidSleep();
  void screenDidWake();
  void sessionResigned();
  void systemWillSleep();
  void systemDidWake();

  // The current connection (none between an invalidation and the reconnect).
  std::shared_ptr<platform::xpc::Connection> connection() const { return connection_; }

 private:
  void handleEvent(const platform::xpc::Event& event,
                   const std::weak_ptr<platform::xpc::Connection>& arrivedOn);
  void subscribe(platform::xpc::Connection& connection);
  void registerObservers();
  // Releases the power assertion when one is held, and forgets it.
  void releaseAssertion();
  void cancelSwitchCheck();
  // Answers an event that wants a reply, on the connection it came on; nothing otherwise.
  static void reply(const StringMap& values, const platform::xpc::Message& event,
                    const std::shared_ptr<platform::xpc::Connection>& connection);

  Environment env_;
  const std::string daemonRequirement_;

  // Fields of the lock handling.
  bool isDisplayAsleep_ = false;
  std::optional<MainQueue::WorkId> switchCheck_;
  bool switchedAway_ = false;
  bool waitForScreenToWake_ = false;
  std::optional<platform::Clock::TimePoint> lockedAt_;
  bool sleepDisplayAfterSwitch_ = false;
  bool systemGoingToSleep_ = false;
  uint32_t switchAssertion_ = 0;

  std::shared_ptr<platform::xpc::Connection> connection_;
};

}  // namespace dudadoza
