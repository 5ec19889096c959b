// The agent service's command table.
#include "daemon/broker/agent_service.h"

#include <utility>

#include "daemon/core/auth_setup.h"
#include "daemon/core/store.h"
#include "platform/base/base64.h"
#include "protocol/messages.h"

namespace zuzudaz {
namespace {

constexpr std::string_view kStockLoginMechanism = "loginwindow:login";

// A missing request key reads as the empty text.
std::string value(const Dict& request, const std::string& key) {
  auto it = request.find(key);
  return it == request.end() ? std::string() : it->second;
}

Dict unknownCommand() {
  return {{"ok", "false"}, {"message", protocol::messages::kUnknownCommand}};
}

}  // namespace

AgentService::AgentService(Broker& broker, Store& store, Hooks hooks)
    : broker_(broker), store_(store), hooks_(std::move(hooks)) {
  if (!hooks_.texts) hooks_.texts = [](const std::string&) { return Dict(); };
  if (!hooks_.logo) hooks_.logo = [] { return std::optional<std::string>(); };
  if (!hooks_.pushStart) {
    hooks_.pushStart = [&broker](Mode mode, const std::string& user) {
      return broker.pushStart(mode, user);
    };
  }
  if (!hooks_.pushPoll) {
    hooks_.pushPoll = [&broker](Broker::Tables& t, const std::string& id) {
      return broker.pushPoll(t, id);
    };
  }
  if (!hooks_.pushCancel) {
    hooks_.pushCancel = [&broker](Broker::Tables& t, const std::string& id) {
      broker.pushCancel(t, id);
    };
  }
  if (!hooks_.offline) {
    hooks_.offline = [&broker](const std::string& user, const std::string& code, Mode mode) {
      return broker.offline(user, code, mode);
    };
  }
  if (!hooks_.unlockPoll) hooks_.unlockPoll = [&broker] { return broker.unlockPoll(); };
  if (!hooks_.touchIdStart) {
    hooks_.touchIdStart = [&broker](const std::string& reason) {
      return broker.touchIdStart(reason);
    };
  }
  if (!hooks_.touchIdPoll) {
    hooks_.touchIdPoll = [&broker](Broker::Tables& t, const std::string& id) {
      return broker.touchIdPoll(t, id);
    };
  }
  if (!hooks_.touchIdCancel) {
    hooks_.touchIdCancel = [&broker](const std::string& id) { broker.touchIdCancel(id); };
  }
  if (!hooks_.touchIdSetup)
    hooks_.touchIdSetup = [&broker] { return broker.touchIdSetupRequest(); };
}

Dict AgentService::handle(const Dict& request) const {
  const Mode mode = parseMode(value(request, "mode"));
  const std::string cmd = value(request, "cmd");

  if (cmd == "status") return broker_.status(mode);
  if (cmd == "stockLogin") return stockLogin(mode);
  if (cmd == "texts") return texts(request);
  if (cmd == "logo") return logo();
  if (cmd == "qrStart") return broker_.qrStart(mode);
  if (cmd == "qrPoll") return broker_.qrPoll(value(request, "id"));
  if (cmd == "pushStart") return hooks_.pushStart(mode, value(request, "user"));
  if (cmd == "pushPoll") {
    const std::string id = value(request, "id");
    return broker_.withTables([&](Broker::Tables& t) { return hooks_.pushPoll(t, id); });
  }
  if (cmd == "pushCancel") {
    const std::string id = value(request, "id");
    broker_.withTables([&](Broker::Tables& t) { hooks_.pushCancel(t, id); });
    return {{"ok", "true"}};
  }
  if (cmd == "enroll") {
    return broker_.enroll(value(request, "grant"), value(request, "user"),
                          value(request, "password"));
  }
  if (cmd == "offline") return hooks_.offline(value(request, "user"), value(request, "code"), mode);
  if (cmd == "unlockPoll") return hooks_.unlockPoll();
  if (cmd == "passwordFallback") return broker_.passwordFallback();
  if (cmd == "touchIdStart") return hooks_.touchIdStart(value(request, "reason"));
  if (cmd == "touchIdPoll") {
    const std::string id = value(request, "id");
    return broker_.withTables([&](Broker::Tables& t) { return hooks_.touchIdPoll(t, id); });
  }
  if (cmd == "touchIdCancel") {
    hooks_.touchIdCancel(value(request, "id"));
    return {{"ok", "true"}};
  }
  if (cmd == "touchIdSetup") return hooks_.touchIdSetup();
  return unknownCommand();
}

Dict AgentService::stockLogin(Mode mode) const {
  const Dict refused = {{"ok", "false"}};
  if (mode == Mode::privilege) return refused;
  auto config = store_.config();
  if (!config || !config->loginZiruvod() || config->PasswordLogin == "false" ||
      config->PasswordScreen != "macos") {
    return refused;
  }
  // Without the timer that brings the Ziruvod sign-in back, the login window is not handed over.
  if (!hooks_.startConsoleRestore) return refused;

  if (auto rule = AuthSetup::stockRule(AuthSetup::kConsoleRight, AuthSetup::kOurMechanism,
                                       kStockLoginMechanism)) {
    AuthSetup::writeRule(AuthSetup::kConsoleRight, rule.get());
  }
  // Only the rule as it now stands decides, not the write's own result.
  if (AuthSetup::consoleUsesZiruvod()) return refused;
  dlog().info("login window handed to the macOS sign-in screen on request");
  hooks_.startConsoleRestore();
  return {{"ok", "true"}};
}

Dict AgentService::texts(const Dict& request) const {
  auto it = request.find("lang");
  // The default applies only to a missing key; an empty language falls back to English in the
  // asset sync.
  Dict reply = hooks_.texts(it == request.end() ? std::string("en") : it->second);
  reply["ok"] = "true";
  return reply;
}

Dict AgentService::logo() const {
  auto config = store_.config();
  if (!config || config->Branding != "true") return {{"ok", "false"}};
  auto png = hooks_.logo();
  if (!png) return {{"ok", "false"}};
  return {{"ok", "true"}, {"png", platform::base64::encode(*png)}};
}

}  // namespace zuzudaz
