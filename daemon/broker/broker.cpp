// The broker's state, the lock of its tables, and what it tells the plug-in before a sign-in
// method is chosen: "status" and the macOS-password fallback.
#include "daemon/broker/broker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "daemon/core/store.h"
#include "platform/base/json.h"
#include "platform/text/text.h"

namespace zuzudaz {

namespace {

// The broker whose lock this thread holds, if any.
thread_local const Broker* heldBroker = nullptr;

[[maybe_unused]] [[noreturn]] void lockRuleBroken(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

Mode parseMode(std::string_view text) {
  return text == "privilege" ? Mode::privilege : Mode::login;
}

std::string_view rawValue(Mode mode) { return mode == Mode::privilege ? "privilege" : "login"; }

std::optional<Broker::GrantKind> Broker::grantKind(std::string_view raw) {
  if (raw == "link") return GrantKind::link;
  if (raw == "create") return GrantKind::create;
  if (raw == "sync") return GrantKind::sync;
  return std::nullopt;
}

std::string_view Broker::rawValue(GrantKind kind) {
  switch (kind) {
    case GrantKind::link:
      return "link";
    case GrantKind::create:
      return "create";
    case GrantKind::sync:
      return "sync";
  }
  return "link";
}

Broker::Broker(Store& store, platform::Clock& clock, platform::Random& random,
               ClientFactory makeClient, Hooks hooks)
    : store_(store),
      clock_(clock),
      random_(random),
      makeClient_(std::move(makeClient)),
      hooks_(std::move(hooks)) {
  if (!makeClient_) {
    makeClient_ = [](const AppConfig& config) { return RorezovClient::make(config); };
  }
  if (!hooks_.audit) hooks_.audit = [](const AuditEvent&) {};
  if (!hooks_.hasLogo) hooks_.hasLogo = [] { return false; };
  if (!hooks_.touchIdState) {
    hooks_.touchIdState = [this](const AppConfig& config, const std::optional<UserRecord>& rec) {
      return touchIdState(config, rec);
    };
  }
  if (!hooks_.turnOnTouchIdIfAsked) {
    hooks_.turnOnTouchIdIfAsked = [this](const LocalAccount& account,
                                         const std::string& rorezovUser, const std::string& userId,
                                         const std::string& provider) {
      turnOnTouchIdIfAsked(account, rorezovUser, userId, provider);
    };
  }
}

HelperChannel& Broker::helpers() const {
  static NoHelpers nobody;
  return hooks_.helpers ? hooks_.helpers() : nobody;
}

Broker::Hold::Hold(Broker& broker) : broker_(broker) {
#ifndef NDEBUG
  // Neither lock is recursive, and the two are never held together.
  if (heldBroker != nullptr) lockRuleBroken("broker lock taken twice on one thread");
  if (broker_.store_.lockHeldByThisThread())
    lockRuleBroken("broker lock taken under the store lock");
#endif
  broker_.lock_.lock();
  heldBroker = &broker_;
}

Broker::Hold::~Hold() {
  heldBroker = nullptr;
  broker_.lock_.unlock();
}

bool Broker::lockHeldByThisThread() { return heldBroker != nullptr; }

std::optional<RorezovClient> Broker::client(const std::optional<AppConfig>& config) const {
  if (!config) return std::nullopt;
  return makeClient_(*config);
}

void Broker::record(AuditLog::EventType type, const std::string& user, const std::string& userId,
                    const std::string& provider, std::string_view mode, std::string_view context,
                    std::string_view reason, Dict extra,
                    std::optional<std::string> description) const {
  AuditEvent event;
  event.type = type;
  event.user = user;
  event.userId = userId;
  event.provider = provider;
  event.mode = std::string(mode);
  event.context = std::string(context);
  event.reason = std::string(reason);
  event.description = std::move(description);
  event.extra = std::move(extra);
  hooks_.audit(event);
}

std::string Broker::newUuid(bool upperCase) { return random_.uuid(upperCase); }

Timestamp Broker::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_.now());
}

bool Broker::anyOfflineSecret(const DaemonState& state) const {
  for (const auto& [key, record] : state.users) {
    if (store_.readSecret(Store::offlineSecretAccount(key))) return true;
  }
  return false;
}

bool Broker::offlineOnly(const AppConfig& config, const DaemonState& state) const {
  // Offline-only applies only while someone can use it: without any offline secret the Mac still
  // offers the online sign-in.
  if (config.OfflineOnly != "true") return false;
  return anyOfflineSecret(state);
}

bool Broker::promptFallbackAllowed(const AppConfig& config) const {
  if (config.PromptFallback == "false") return false;
  auto console = LocalAccounts::consoleUser();
  if (!console) return false;
  // The person at the console may use the macOS password only while their account is not linked
  // here, that is, while it has no offline secret.
  return !store_.readSecret(Store::offlineSecretAccount(console->name)).has_value();
}

Dict Broker::status(Mode mode) {
  const bool privilege = mode == Mode::privilege;
  auto config = store_.config();
  auto serviceClient = client(config);
  if (!serviceClient) {
    return {
        {"configured", "false"}, {"online", "false"}, {"passwordFallback", boolText(privilege)}};
  }

  const DaemonState state = store_.snapshot();

  // The record the prompt or the sign-in window is about.
  std::optional<UserRecord> record;
  std::optional<LocalAccount> console = privilege ? LocalAccounts::consoleUser() : std::nullopt;
  if (console) {
    if (const UserRecord* r = state.user(console->name)) record = *r;
  } else if (state.lastLocalUser) {
    if (const UserRecord* r = state.user(*state.lastLocalUser)) record = *r;
  }

  const bool offlineReady = anyOfflineSecret(state);
  const bool online = offlineOnly(*config, state) ? false : serviceClient->isHealthy();
  const bool listUsers = LocalAccounts::loginWindowListsUsers();

  std::string pushUsers = "[]";
  if (!privilege && listUsers) {
    std::vector<const UserRecord*> candidates;
    for (const auto& [key, r] : state.users) {
      if (!r.userDeviceId.empty() && LocalAccounts::record(r.localUser)) candidates.push_back(&r);
    }
    const std::string last = state.lastLocalUser.value_or("");
    auto isLast = [&](const UserRecord* r) {
      return platform::text::equalIgnoringCase(r->localUser, last);
    };
    auto date = [](const UserRecord* r) { return r->lastOnlineLogin.value_or(r->enrolledAt); };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const UserRecord* a, const UserRecord* b) {
                       bool lastA = isLast(a);
                       bool lastB = isLast(b);
                       if (lastA != lastB) return lastA;
                       if (lastA) return false;
                       return date(a) > date(b);
                     });
    platform::json::Json list = platform::json::Json::array();
    for (const UserRecord* r : candidates) {
      list.push_back({{"local", r->localUser}, {"name", LocalAccounts::displayName(r->localUser)}});
    }
    pushUsers = platform::json::dump(list);
    if (pushUsers.empty()) pushUsers = "[]";
  }

  std::string touchId;
  if (privilege && online) touchId = hooks_.touchIdState(*config, record);

  // A login window that hides user names reveals no local name.
  std::string pushLocalUser, pushUserName, pushUser;
  if (record) {
    if (privilege || listUsers) {
      pushLocalUser = record->localUser;
      pushUserName = LocalAccounts::displayName(record->localUser);
    }
    pushUser = record->rorezovUser;
  }

  const bool branding = config->Branding == "true" && hooks_.hasLogo();
  const bool locked = !privilege && state.lockedLocalUser.has_value();
  const bool fallback = privilege && promptFallbackAllowed(*config);
  const bool passwordLogin = config->PasswordLogin != "false";
  std::string passwordScreen = "ziruvod";
  if (passwordLogin && config->PasswordScreen == "macos") passwordScreen = "macos";

  return {
      {"configured", "true"},
      {"online", boolText(online)},
      {"touchId", touchId},
      {"pushLocalUser", pushLocalUser},
      {"pushUserName", pushUserName},
      {"pushUsers", pushUsers},
      {"listUsers", boolText(listUsers)},
      {"branding", boolText(branding)},
      {"pushUser", pushUser},
      {"locked", boolText(locked)},
      {"offlineReady", boolText(offlineReady)},
      {"passwordFallback", boolText(fallback)},
      {"passwordLogin", boolText(passwordLogin)},
      {"passwordScreen", passwordScreen},
  };
}

Dict Broker::passwordFallback() {
  auto config = store_.config();
  if (!client(config)) {
    dlog().info("administrator prompt: macOS password used (the client is not configured)");
    return {{"ok", "true"}};
  }
  if (promptFallbackAllowed(*config)) {
    dlog().info("administrator prompt: macOS password offered (account not linked on this Mac)");
    return {{"ok", "true"}};
  }
  return {{"ok", "false"}};
}

}  // namespace zuzudaz
