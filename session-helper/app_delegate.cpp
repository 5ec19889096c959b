/*
 * Moves a locked session to the login window, either on the daemon's order or after a local lock
 * if the daemon's state reply says "ziruvod" is "true". connect() opens and subscribes the
 * connection, and handleEvent() renews it after errors. With the display on, a lock leads straight
 * to that question; with it asleep, flags carry the wish over to wakeDisplayToSwitch() and
 * screenDidWake(), and sessionResigned() may put the display back to sleep. A shared_ptr must own
 * the delegate before applicationDidFinishLaunching(), since the callbacks rely on weak pointers
 * to it.
 */
#include "session-helper/app_delegate.h"

#include <string_view>
#include <utility>

#include "platform/tools/tool_table.h"
#include "protocol/keys.h"
#include "protocol/requirements.h"
#include "protocol/services.h"
#include "session-helper/logger.h"

namespace dudadoza {
namespace {

using platform::xpc::Connection;
using platform::xpc::Error;
using platform::xpc::ErrorKind;
using platform::xpc::Event;
using platform::xpc::Message;

Message command(std::string_view cmd) {
  return platform::xpc::encode({{std::string(protocol::Keys::cmd), std::string(cmd)}});
}

}  // namespace

// Never deleted, so it can still be used while other static objects are destroyed at exit.
const platform::log::Logger& logger() {
  static const platform::log::Logger* instance = new platform::log::Logger("helper");
  return *instance;
}

// Only the first argument after the program name counts; further ones are ignored.
bool AppDelegate::launchArgumentsAccepted(int argc, const char* const* argv) {
  return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == kLaunchArgument;
}

AppDelegate::AppDelegate(Environment environment)
    : env_(std::move(environment)), daemonRequirement_(protocol::Requirements::daemon()) {}

// Connects before observing, so that a lock finds a connection to ask on if one could be made.
void AppDelegate::applicationDidFinishLaunching() {
  logger().info("session helper started");
  connect();
  registerObservers();
}

void AppDelegate::registerObservers() {
  using platform::session_events::SessionEvent;
  const std::pair<SessionEvent, void (AppDelegate::*)()> observers[] = {
      {SessionEvent::screenIsLocked, &AppDelegate::screenDidLock},
      {SessionEvent::screenIsUnlocked, &AppDelegate::screenDidUnlock},
      {SessionEvent::screensDidSleep, &AppDelegate::screenDidSleep},
      {SessionEvent::screensDidWake, &AppDelegate::screenDidWake},
      {SessionEvent::sessionDidResignActive, &AppDelegate::sessionResigned},
      {SessionEvent::willSleep, &AppDelegate::systemWillSleep},
      {SessionEvent::didWake, &AppDelegate::systemDidWake},
  };
  // Weak, so an event that comes after the delegate is gone does nothing.
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  for (const auto& [event, handler] : observers) {
    env_.events.addObserver(event, [weakSelf, handler = handler] {
      if (auto self = weakSelf.lock()) ((*self).*handler)();
    });
  }
}

void AppDelegate::connect() {
  auto connection = Connection::createClient(std::string(protocol::Services::session),
                                             daemonRequirement_, &env_.main, env_.xpc);
  if (!connection) return;
  // The handler holds the delegate and its own connection weakly: an open connection keeps
  // itself alive, and one that was invalidated and dropped is freed.
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  std::weak_ptr<Connection> weakConnection = connection;
  connection->setEventHandler([weakSelf, weakConnection](const Event& event) {
    if (auto self = weakSelf.lock()) self->handleEvent(event, weakConnection);
  });
  connection->resume();
  connection_ = connection;
  subscribe(*connection);
}

// The reply is ignored; what matters comes later as pushed events through handleEvent().
void AppDelegate::subscribe(Connection& connection) {
  connection.sendWithReply(command(protocol::Commands::subscribe), env_.main, [](const Event&) {});
}

void AppDelegate::handleEvent(const Event& event, const std::weak_ptr<Connection>& arrivedOn) {
  if (const auto* message = std::get_if<Message>(&event)) {
    const StringMap values = platform::xpc::decode(*message);
    auto name = values.find(std::string(protocol::Keys::event));
    if (name == values.end()) return;
    // A remote lock skips whenZiruvodMode(): the order comes from the daemon itself.
    if (name->second == protocol::Events::lock) {
      logger().info("remote lock received");
      switchToLoginWindow(1);
    } else if (name->second.starts_with("touchId")) {
      // The answer may come later, so it takes along the event and the connection it arrived on;
      // connection_ may be another one by then.
      env_.touchId.handle(name->second, values,
                          [message = *message, arrivedOn](const StringMap& answer) {
                            reply(answer, message, arrivedOn.lock());
                          });
    }
    return;
  }
  const auto& error = std::get<Error>(event);
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  // An interrupted connection can still be used, but the daemon at its other end is gone and the
  // subscription with it. So it subscribes again on the same connection, unless connection_ has
  // been dropped meanwhile.
  if (error.kind == ErrorKind::Interrupted) {
    env_.main.after(kResubscribeDelay, [weakSelf, arrivedOn] {
      auto self = weakSelf.lock();
      auto connection = arrivedOn.lock();
      if (self && self->connection_ && connection) self->subscribe(*connection);
    });
  } else if (error.kind == ErrorKind::Invalid) {
    // An invalid connection cannot recover. Until connect() has made a new one, whenZiruvodMode()
    // does nothing.
    connection_.reset();
    env_.main.after(kReconnectDelay, [weakSelf] {
      if (auto self = weakSelf.lock()) self->connect();
    });
  }
}

// Sends nothing if the event takes no reply or its connection is gone.
void AppDelegate::reply(const StringMap& values, const Message& event,
                        const std::shared_ptr<Connection>& connection) {
  auto answer = event.createReply();
  if (!answer || !connection) return;
  for (const auto& [key, value] : values) answer->setString(key, value);
  connection->send(*answer);
}

// Runs `action` later, and only on a clear "true". No connection, an error or another value leaves
// the macOS lock screen in place.
void AppDelegate::whenZiruvodMode(std::function<void()> action) {
  if (!connection_) return;
  connection_->sendWithReply(command(protocol::Commands::state), env_.main,
                             [action = std::move(action)](const Event& event) {
                               const auto* message = std::get_if<Message>(&event);
                               if (message == nullptr) return;
                               const StringMap values = platform::xpc::decode(*message);
                               auto ziruvod = values.find("ziruvod");
                               if (ziruvod != values.end() && ziruvod->second == "true") action();
                             });
}

void AppDelegate::cancelSwitchCheck() {
  if (switchCheck_) env_.main.cancel(*switchCheck_);
  switchCheck_.reset();
}

// Starts the switch and checks after kSwitchCheckDelay whether it took effect. If attempt 1 finds
// this user still on the console, attempt 2 follows; if that fails too, it logs the failure and
// stops.
void AppDelegate::switchToLoginWindow(int attempt) {
  cancelSwitchCheck();
  // Cleared before the call, so that only a resignation from now on counts as success.
  switchedAway_ = false;
  callSwitchToLoginWindow();
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  switchCheck_ = env_.main.after(kSwitchCheckDelay, [weakSelf, attempt] {
    auto self = weakSelf.lock();
    if (!self || self->switchedAway_) return;
    // Second sign of success besides sessionResigned(): no console user, or one with another uid.
    auto console = self->env_.system.consoleUser();
    if (!console || console->uid != self->env_.uid) return;  // the switch happened
    if (attempt > 1) {
      logger().error("switch to the login window failed twice; the macOS lock screen stays");
      return;
    }
    logger().error("switch to the login window did not happen; trying again");
    self->switchToLoginWindow(attempt + 1);
  });
}

void AppDelegate::callSwitchToLoginWindow() {
  if (!env_.loginFramework.switchToLoginWindow()) {
    logger().error("SACSwitchToLoginWindow unavailable");
  }
}

// 0 means that none is held, so the several paths that end here can call it more than once.
void AppDelegate::releaseAssertion() {
  if (switchAssertion_ == 0) return;
  env_.power.releaseAssertion(switchAssertion_);
  switchAssertion_ = 0;
}

// A property that is missing or not a boolean counts as an open lid.
bool AppDelegate::lidClosed() {
  auto state = env_.power.rootDomainProperty(platform::power::kClamshellState);
  const bool* closed = state ? std::get_if<bool>(&*state) : nullptr;
  return closed != nullptr && *closed;
}

void AppDelegate::screenDidLock() {
  logger().info("screen locked");
  lockedAt_ = env_.main.now();
  auto self = shared_from_this();
  // With the display on, the switch needs only the daemon's yes; a wait left from an earlier lock
  // is dropped.
  if (!isDisplayAsleep_) {
    waitForScreenToWake_ = false;
    whenZiruvodMode([self] { self->switchToLoginWindow(1); });
    return;
  }
  waitForScreenToWake_ = true;
  if (systemGoingToSleep_ || lidClosed()) return;  // the switch waits for the display to wake
  // Keeps an assertion still held from an earlier lock; overwriting its id would leave it with no
  // one to release it. It keeps the idle system awake while the steps below run.
  if (switchAssertion_ == 0) {
    if (auto id = env_.power.createAssertion(platform::power::kPreventUserIdleSystemSleep,
                                             platform::power::kAssertionLevelOn, kAssertionName)) {
      switchAssertion_ = *id;
    }
  }
  std::weak_ptr<AppDelegate> weakSelf = self;
  env_.main.after(kWakeStepDelay, [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    // Checked again after the delay: the display may have woken, in which case screenDidWake() has
    // taken over, or the system may be going to sleep.
    if (self->waitForScreenToWake_ && self->isDisplayAsleep_ && !self->systemGoingToSleep_ &&
        !self->lidClosed()) {
      self->whenZiruvodMode([self] { self->wakeDisplayToSwitch(); });
    } else {
      self->releaseAssertion();
    }
  });
  // Upper limit for the whole attempt: whatever became of the steps above, the assertion is
  // released and the display no longer due to be put back to sleep.
  env_.main.after(kGiveUpStepDelay, [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->sleepDisplayAfterSwitch_ = false;
    self->releaseAssertion();
  });
}

void AppDelegate::wakeDisplayToSwitch() {
  // The daemon's answer took time, so the conditions are checked once more.
  if (!waitForScreenToWake_ || !isDisplayAsleep_ || systemGoingToSleep_ || lidClosed()) return;
  // Set before the display wakes, as sessionResigned() reads it to tell this wake from one by the
  // user. The switch itself follows in screenDidWake().
  sleepDisplayAfterSwitch_ = true;
  logger().info("waking the display to switch to the login window");
  env_.power.declareUserActivity(kAssertionName, platform::power::kUserActiveLocal);
}

void AppDelegate::screenDidWake() {
  isDisplayAsleep_ = false;
  if (!waitForScreenToWake_) return;
  // Cleared before asking the daemon, so one lock leads to one switch however often the display
  // wakes.
  waitForScreenToWake_ = false;
  auto self = shared_from_this();
  whenZiruvodMode([self] { self->switchToLoginWindow(1); });
}

void AppDelegate::screenDidSleep() { isDisplayAsleep_ = true; }

void AppDelegate::systemWillSleep() { systemGoingToSleep_ = true; }

void AppDelegate::systemDidWake() { systemGoingToSleep_ = false; }

// Without the cancel, the check would find the user back on the console, take that for a failed
// switch and send them away again.
void AppDelegate::screenDidUnlock() {
  logger().info("screen unlocked");
  cancelSwitchCheck();
}

void AppDelegate::sessionResigned() {
  // Tells a pending check that the switch worked; the check is cancelled as well.
  switchedAway_ = true;
  cancelSwitchCheck();
  if (!sleepDisplayAfterSwitch_) return;
  sleepDisplayAfterSwitch_ = false;
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  env_.main.after(kSleepAgainDelay, [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    if (self->lockedAt_) {
      // Example: locked 60 s ago, the last input must be at least 59.5 s old. 59.8 s puts the
      // display to sleep; 20 s means someone is there, and it stays on. The half second allows for
      // input at the moment of locking.
      const double idle = self->env_.power.secondsSinceLastInput();
      const double elapsed =
          std::chrono::duration<double>(self->env_.main.now() - *self->lockedAt_).count();
      // Nobody has touched the machine since the lock.
      if (idle >= elapsed - 0.5) {
        logger().info("display back to sleep after the switch");
        std::string error;
        if (!self->env_.tools.start({std::string(platform::tools::kPmset), "displaysleepnow"},
                                    &error)) {
          logger().error("the display stays on: %{public}s", {error});
        }
      }
    }
    // The assertion is held a little longer, whether or not the display was sent to sleep.
    self->env_.main.after(kReleaseDelay, [self] { self->releaseAssertion(); });
  });
}

}  // namespace dudadoza
