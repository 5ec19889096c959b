// The agent service's command table.
#include "daemon/broker/agent_service.h"

#include "daemon/core/auth_setup.h"
#include "daemon/core/store.h"
#include "platform/base/base64.h"
#include "protocol/messages.h"

namespace zuzudaz {
namespace {

// Stands in for AuthSetup::kOurMechanism when the console rule is rewritten. The mechanisms around
// it keep their places, so [policy-banner, plug-in, login-begin] becomes [policy-banner,
// loginwindow:login, login-begin].
constexpr std::string_view kStockLoginMechanism = "loginwindow:login";

// A missing request key reads as the empty text.
std::string value(const Dict& request, const std::string& key) {
  // find() leaves the request untouched, where operator[] would need a mutable map. Callers can't
  // tell a missing key from an empty one; texts() does its own lookup because it must.
  auto it = request.find(key);
  return it == request.end() ? std::string() : it->second;
}

// The reply for whatever handle() doesn't match, including a request without "cmd".
Dict unknownCommand() {
  return {{"ok", "false"}, {"message", protocol::messages::kUnknownCommand}};
}

}  // namespace

AgentService::AgentService(AgentCommands& broker, Store& store, const TenantAssets& assets,
                           ConsoleRestore& consoleRestore)
    : broker_(broker), store_(store), assets_(assets), consoleRestore_(consoleRestore) {}

// The peer plays no part in the answer. The optional is always filled, since the one-argument
// handle() ends every path with a Dict.
std::optional<RequestHandler::StringMap> AgentService::handle(const Peer&,
                                                              const StringMap& request) {
  return handle(request);
}

Dict AgentService::handle(const Dict& request) const {
  // Parsed before the command is known, so a missing "mode" goes through parseMode() as empty
  // text. Commands that take no mode ignore the result.
  const Mode mode = parseMode(value(request, "mode"));
  const std::string cmd = value(request, "cmd");

  // Commands match by exact text: "Status" or "status " with a trailing blank runs through the
  // whole table and ends in unknownCommand().
  if (cmd == "status") return broker_.status(mode);
  if (cmd == "stockLogin") return stockLogin(mode);
  if (cmd == "texts") return texts(request);
  if (cmd == "logo") return logo();
  if (cmd == "qrStart") return broker_.qrStart(mode);
  if (cmd == "qrPoll") return broker_.qrPoll(value(request, "id"));
  if (cmd == "pushStart") return broker_.pushStart(mode, value(request, "user"));
  // withLock() returns nothing, so the callback leaves its result in the local reply. The broker's
  // lock covers just the call to pushPoll(), and the reply is returned after it is released.
  if (cmd == "pushPoll") {
    const std::string id = value(request, "id");
    Dict reply;
    broker_.withLock([&](Tables& t) { reply = broker_.pushPoll(t, id); });
    return reply;
  }
  // pushCancel() has no result, so "ok" says that the request was handled, not that a push with
  // this id existed.
  if (cmd == "pushCancel") {
    const std::string id = value(request, "id");
    broker_.withLock([&](Tables& t) { broker_.pushCancel(t, id); });
    return {{"ok", "true"}};
  }
  if (cmd == "enroll") {
    return broker_.enroll(value(request, "grant"), value(request, "user"),
                          value(request, "password"));
  }
  if (cmd == "offline")
    return broker_.offline(value(request, "user"), value(request, "code"), mode);
  if (cmd == "unlockPoll") return broker_.unlockPoll();
  if (cmd == "passwordFallback") return broker_.passwordFallback();
  if (cmd == "touchIdStart") return broker_.touchIdStart(value(request, "reason"));
  if (cmd == "touchIdPoll") {
    const std::string id = value(request, "id");
    Dict reply;
    broker_.withLock([&](Tables& t) { reply = broker_.touchIdPoll(t, id); });
    return reply;
  }
  // Called without withLock(), unlike touchIdPoll(). The broker's own reply is dropped and the
  // caller gets "ok" in every case.
  if (cmd == "touchIdCancel") {
    broker_.touchIdCancel(value(request, "id"));
    return {{"ok", "true"}};
  }
  if (cmd == "touchIdSetup") return broker_.touchIdSetupRequest();
  return unknownCommand();
}

// Refuses in privilege mode or when the configuration rules it out, then rewrites the console
// rule, checks it again and only then starts the console restore. A refusal is a bare "ok" =
// "false" without a message.
Dict AgentService::stockLogin(Mode mode) const {
  const Dict refused = {{"ok", "false"}};
  if (mode == Mode::privilege) return refused;
  auto config = store_.config();
  if (!config || !config->loginZiruvod() || config->PasswordLogin == "false" ||
      config->PasswordScreen != "macos") {
    return refused;
  }
  // With no rule to write, the step is skipped and the check below still decides.
  if (auto rule = AuthSetup::stockRule(AuthSetup::kConsoleRight, AuthSetup::kOurMechanism,
                                       kStockLoginMechanism)) {
    AuthSetup::writeRule(AuthSetup::kConsoleRight, rule.get());
  }
  // Only the rule as it now stands decides, not the write's own result.
  if (AuthSetup::consoleUsesZiruvod()) return refused;
  dlog().info("login window handed to the macOS sign-in screen on request");
  // Started only once the rule no longer names the plug-in; a refused request must not set the
  // restore going.
  consoleRestore_.startConsoleRestore();
  return {{"ok", "true"}};
}

Dict AgentService::texts(const Dict& request) const {
  auto it = request.find("lang");
  // The default applies only to a missing key; an empty language falls back to English in the
  // asset sync.
  Dict reply = assets_.texts(it == request.end() ? std::string("en") : it->second);
  // Set after the texts are fetched, so a text that happens to have the key "ok" can't replace the
  // status.
  reply["ok"] = "true";
  return reply;
}

Dict AgentService::logo() const {
  auto config = store_.config();
  // Branding must be exactly "true"; "TRUE" counts as off. A missing configuration and a logo not
  // yet held give the same plain refusal.
  if (!config || config->Branding != "true") return {{"ok", "false"}};
  auto png = assets_.logo();
  if (!png) return {{"ok", "false"}};
  return {{"ok", "true"}, {"png", platform::base64::encode(*png)}};
}

}  // namespace zuzudaz
