#include "daemon/broker/admin_service.h"

#include <openssl/crypto.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/broker/broker.h"
#include "daemon/core/auth_setup.h"
#include "daemon/core/store.h"
#include "daemon/service/rorezov_client.h"
#include "platform/authorization/authorization.h"
#include "platform/base/base64.h"
#include "protocol/messages.h"

namespace zuzudaz {
namespace {

using StringMap = RequestHandler::StringMap;

const char* boolText(bool value) { return value ? "true" : "false"; }

const std::string* find(const StringMap& request, const std::string& key) {
  auto it = request.find(key);
  return it == request.end() ? nullptr : &it->second;
}

std::string valueOr(const StringMap& request, const std::string& key) {
  const std::string* value = find(request, key);
  return value != nullptr ? *value : std::string();
}

StringMap refused(std::string message) {
  return {{"ok", "false"}, {"message", std::move(message)}};
}

// How "setConfig" takes one setting from the request.
struct Setting {
  std::string_view key;
  std::string AppConfig::*field;
  // Empty `word`: the value is stored as sent. Otherwise `word` is stored when the value is
  // exactly that word, and `otherwise` for any other value.
  std::string_view word;
  std::string_view otherwise;
  // A missing key keeps the stored value; otherwise it stands for the empty text or `otherwise`.
  bool keepWhenMissing;
};

// AppKey and OfflineOnly follow rules of their own.
const Setting kSettings[] = {
    {"AccountURL", &AppConfig::AccountURL, "", "", false},
    {"AppId", &AppConfig::AppId, "", "", false},
    {"TenantId", &AppConfig::TenantId, "", "", false},
    {"AuthMode", &AppConfig::AuthMode, "ziruvod", "default", false},
    {"Branding", &AppConfig::Branding, "true", "false", false},
    {"LoginMode", &AppConfig::LoginMode, "macos", "ziruvod", true},
    {"SudoFallback", &AppConfig::SudoFallback, "false", "true", true},
    {"PromptFallback", &AppConfig::PromptFallback, "false", "true", true},
    {"TouchId", &AppConfig::TouchId, "false", "true", true},
    {"PasswordLogin", &AppConfig::PasswordLogin, "false", "true", true},
    {"PasswordScreen", &AppConfig::PasswordScreen, "macos", "ziruvod", true},
};

// The configuration a "setConfig" request asks for, over the stored one (none: the defaults).
AppConfig merged(const StringMap& request, const std::optional<AppConfig>& stored) {
  const AppConfig base = stored.value_or(AppConfig{});
  AppConfig next;
  for (const Setting& s : kSettings) {
    const std::string* sent = find(request, std::string(s.key));
    std::string& field = next.*(s.field);
    if (sent == nullptr) {
      field = s.keepWhenMissing ? base.*(s.field) : std::string(s.otherwise);
    } else if (s.word.empty()) {
      field = *sent;
    } else {
      field = std::string(*sent == s.word ? s.word : s.otherwise);
    }
  }
  // A blank key keeps the stored one: the application never shows it, so it cannot send it back.
  const std::string* key = find(request, "AppKey");
  next.AppKey = key != nullptr && !key->empty() ? *key : base.AppKey;
  // Only the root command line sets OfflineOnly.
  next.OfflineOnly = base.OfflineOnly;
  return next;
}

StringMap configReply(const std::optional<AppConfig>& config) {
  // With nothing stored, the defaults of the settings are what the application shows.
  const AppConfig shown = config.value_or(AppConfig{});
  return {
      {"ok", "true"},
      {"AccountURL", shown.AccountURL},
      {"AppId", shown.AppId},
      {"AppKeySet", boolText(!shown.AppKey.empty())},
      {"TenantId", shown.TenantId},
      {"AuthMode", shown.AuthMode},
      {"Branding", shown.Branding},
      {"LoginMode", shown.LoginMode},
      {"SudoFallback", shown.SudoFallback},
      {"PromptFallback", shown.PromptFallback},
      {"TouchId", shown.TouchId},
      {"PasswordLogin", shown.PasswordLogin},
      {"PasswordScreen", shown.PasswordScreen},
  };
}

StringMap statusReply(const Store& store, const Broker& broker) {
  const std::optional<AppConfig> config = store.config();
  bool online = false;
  if (auto client = broker.client(config)) online = client->isHealthy();
  const size_t linked =
      store.withState([](const DaemonState& state) { return state.users.size(); });
  return {
      {"ok", "true"},
      {"Configured", boolText(config && config->isComplete())},
      {"Online", boolText(online)},
      {"LoginActive", boolText(AuthSetup::consoleUsesZiruvod())},
      {"LinkedAccounts", std::to_string(linked)},
      {"SudoHook", AuthSetup::sudoHookState(config)},
  };
}

}  // namespace

AdminService::AdminService(Store& store, Broker& broker, TenantAssets& assets)
    : store_(store), broker_(broker), assets_(assets) {}

StringMap AdminService::handleAdmin(const Peer&, const StringMap& request) {
  const std::string command = valueOr(request, "cmd");
  const bool readOnly = command == "getConfig" || command == "getStatus" || command == "listUsers";
  // Checked before the command is looked at, so an unknown command learns nothing either.
  if (!readOnly && !authorized(valueOr(request, "auth"))) {
    return refused(protocol::messages::kAdminRequired);
  }

  if (command == "getConfig") return configReply(store_.config());
  if (command == "getStatus") return statusReply(store_, broker_);
  if (command == "listUsers") return broker_.linkedAccounts();
  if (command == "unlinkUser") {
    return broker_.unlink(valueOr(request, "user"), valueOr(request, "localOnly") == "true");
  }
  if (command != "setConfig") return refused(protocol::messages::kUnknownCommand);

  // One configuration change at a time, together with the command line's: a save that read the
  // configuration before another one was saved would otherwise undo it.
  StringMap reply;
  AuthSetup::withConfigLock([&] {
    Store& store = store_;
    const AppConfig next = merged(request, store.config());
    if (!AppConfig::normalize(next.AccountURL)) {
      reply = refused(protocol::messages::kUrlNotHttps);
      return;
    }
    if (next.AppId.empty() || next.AppKey.empty()) {
      reply = refused(protocol::messages::kKeyAndSecret);
      return;
    }
    if (!store.saveConfig(next)) {
      reply = refused(protocol::messages::kNotSaved);
      return;
    }
    AuthSetup::apply(next);
    assets_.refreshNow();
    dlog().info(
        "configuration changed by an administrator (prompts and sudo: %{public}s, login: "
        "%{public}s)",
        {next.AuthMode, next.loginZiruvod() ? "ziruvod" : "macos"});
    reply = {{"ok", "true"}, {"SudoHook", AuthSetup::sudoHookState(next)}};
  });
  return reply;
}

bool AdminService::authorized(const std::string& auth) {
  std::optional<std::string> bytes = platform::base64::decode(auth);
  if (!bytes || bytes->size() != kAuthorizationExternalFormLength) return false;
  AuthorizationExternalForm form{};
  std::memcpy(form.bytes, bytes->data(), kAuthorizationExternalFormLength);
  // The form stands for the administrator's approval; no copy of it outlives the check.
  OPENSSL_cleanse(bytes->data(), bytes->size());

  AuthorizationRef ref = nullptr;
  OSStatus status = AuthorizationCreateFromExternalForm(&form, &ref);
  OPENSSL_cleanse(form.bytes, sizeof form.bytes);
  if (status != errAuthorizationSuccess || ref == nullptr) {
    if (ref != nullptr) AuthorizationFree(ref, kAuthorizationFlagDefaults);
    return false;
  }
  const std::string right(AuthSetup::kConfigureRight);
  AuthorizationItem item{right.c_str(), 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  status = AuthorizationCopyRights(
      ref, &rights, nullptr, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights,
      nullptr);
  AuthorizationFree(ref, kAuthorizationFlagDefaults);
  return status == errAuthorizationSuccess;
}

}  // namespace zuzudaz
