#include "session-helper/app_delegate.h"

#include <string_view>
#include <utility>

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

const platform::log::Logger& logger() {
  static const platform::log::Logger* instance = new platform::log::Logger("helper");
  return *instance;
}

bool AppDelegate::launchArgumentsAccepted(int argc, const char* const* argv) {
  return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == kLaunchArgument;
}

AppDelegate::AppDelegate(Environment environment)
    : env_(std::move(environment)), daemonRequirement_(protocol::Requirements::daemon()) {}

void AppDelegate::applicationDidFinishLaunching() {
  logger().info("session helper started");
  connect();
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

void AppDelegate::subscribe(Connection& connection) {
  connection.sendWithReply(command(protocol::Commands::subscribe), env_.main, [](const Event&) {});
}

void AppDelegate::handleEvent(const Event& event, const std::weak_ptr<Connection>& arrivedOn) {
  if (const auto* message = std::get_if<Message>(&event)) {
    const StringMap values = platform::xpc::decode(*message);
    auto name = values.find(std::string(protocol::Keys::event));
    if (name == values.end()) return;
    if (name->second == protocol::Events::lock) {
      logger().info("remote lock received");
      switchToLoginWindow(1);
    } else if (name->second.starts_with("touchId")) {
      env_.touchId.handle(name->second, values,
                          [message = *message, arrivedOn](const StringMap& answer) {
                            reply(answer, message, arrivedOn.lock());
                          });
    }
    return;
  }
  const auto& error = std::get<Error>(event);
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  if (error.kind == ErrorKind::Interrupted) {
    env_.main.after(kResubscribeDelay, [weakSelf, arrivedOn] {
      auto self = weakSelf.lock();
      auto connection = arrivedOn.lock();
      if (self && self->connection_ && connection) self->subscribe(*connection);
    });
  } else if (error.kind == ErrorKind::Invalid) {
    connection_.reset();
    env_.main.after(kReconnectDelay, [weakSelf] {
      if (auto self = weakSelf.lock()) self->connect();
    });
  }
}

void AppDelegate::reply(const StringMap& values, const Message& event,
                        const std::shared_ptr<Connection>& connection) {
  auto answer = event.createReply();
  if (!answer || !connection) return;
  for (const auto& [key, value] : values) answer->setString(key, value);
  connection->send(*answer);
}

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

void AppDelegate::switchToLoginWindow(int attempt) {
  if (switchCheck_) env_.main.cancel(*switchCheck_);
  switchedAway_ = false;
  callSwitchToLoginWindow();
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  switchCheck_ = env_.main.after(kSwitchCheckDelay, [weakSelf, attempt] {
    auto self = weakSelf.lock();
    if (!self || self->switchedAway_) return;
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

}  // namespace dudadoza
