// What the broker tells the plug-in before a sign-in method is chosen: "status" and the
// macOS-password fallback.
#include "daemon/broker/sign_in_status.h"

#include <algorithm>
#include <vector>

#include "daemon/core/store.h"
#include "platform/base/json.h"
#include "platform/text/text.h"

namespace zuzudaz {

namespace {

// Builds the answers to two agent commands from the stored configuration, a snapshot of the daemon
// state and the Mac's local accounts. status() gathers what a sign-in screen or an approval prompt
// needs, while passwordFallback() decides whether a prompt may take the macOS password. Both first
// ask the context for a service client and treat its absence as "not configured". They share
// promptFallbackAllowed(), so what status() announces and what passwordFallback() grants follow
// the same rule. Every value goes out as a string, so booleans become "true" or "false".
const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

SignInStatus::SignInStatus(BrokerContext& context, TouchIdOffer& touchId,
                           const TenantAssets& assets)
    : ctx_(context), store_(context.store()), touchId_(touchId), assets_(assets) {}

bool SignInStatus::anyOfflineSecret(const DaemonState& state) const {
  // Stops at the first user with a stored secret; with no users the answer is false.
  for (const auto& [key, record] : state.users) {
    if (store_.readSecret(Store::offlineSecretAccount(key))) return true;
  }
  return false;
}

bool SignInStatus::offlineOnly(const AppConfig& config, const DaemonState& state) const {
  // Offline-only applies only while someone can use it: without any offline secret the Mac still
  // offers the online sign-in.
  if (config.OfflineOnly != "true") return false;
  return anyOfflineSecret(state);
}

bool SignInStatus::promptFallbackAllowed(const AppConfig& config) const {
  // Just the exact value "false" turns the fallback off, so an unset option leaves it allowed.
  if (config.PromptFallback == "false") return false;
  auto console = LocalAccounts::consoleUser();
  if (!console) return false;
  // The person at the console may use the macOS password only while their account is not linked
  // here, that is, while it has no offline secret.
  return !store_.readSecret(Store::offlineSecretAccount(console->name)).has_value();
}

Dict SignInStatus::status(Mode mode) {
  const bool privilege = mode == Mode::privilege;
  auto config = store_.config();
  auto serviceClient = ctx_.client(config);
  if (!serviceClient) {
    // Without a client the answer has three keys and ends here, before the code below dereferences
    // config. An approval prompt still gets the password fallback, matching passwordFallback().
    return {
        {"configured", "false"}, {"online", "false"}, {"passwordFallback", boolText(privilege)}};
  }

  const DaemonState state = store_.snapshot();

  // The record the prompt or the sign-in window is about.
  std::optional<UserRecord> record;
  std::optional<LocalAccount> console = privilege ? LocalAccounts::consoleUser() : std::nullopt;
  // A console user without a record leaves `record` empty; the last local user is consulted only
  // when no console user was determined, as in every mode other than privilege.
  if (console) {
    if (const UserRecord* r = state.user(console->name)) record = *r;
  } else if (state.lastLocalUser) {
    if (const UserRecord* r = state.user(*state.lastLocalUser)) record = *r;
  }

  const bool offlineReady = anyOfflineSecret(state);
  // In offline-only operation the health check is skipped, and the service counts as offline.
  const bool online = offlineOnly(*config, state) ? false : serviceClient->isHealthy();
  const bool listUsers = LocalAccounts::loginWindowListsUsers();

  std::string pushUsers = "[]";
  if (!privilege && listUsers) {
    // These pointers refer into `state`, which must stay alive and unchanged until the list is
    // built.
    std::vector<const UserRecord*> candidates;
    for (const auto& [key, r] : state.users) {
      if (!r.userDeviceId.empty() && LocalAccounts::record(r.localUser)) candidates.push_back(&r);
    }
    const std::string last = state.lastLocalUser.value_or("");
    auto isLast = [&](const UserRecord* r) {
      return platform::text::equalIgnoringCase(r->localUser, last);
    };
    auto date = [](const UserRecord* r) { return r->lastOnlineLogin.value_or(r->enrolledAt); };
    // The last local user comes first, then the newest date, with enrolment standing in for a
    // missing online login. With last "bob" and dates alice 30, carol 20, bob 10, the order is
    // bob, alice, carol. Ties keep their order from the state.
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
    // Keeps the value a JSON array even if serialization yields nothing.
    if (pushUsers.empty()) pushUsers = "[]";
  }

  std::string touchId;
  // Stays empty outside an approval prompt or while offline, since the approval ends with a check
  // by the service.
  if (privilege && online) touchId = touchId_.touchIdState(*config, record);

  // A login window that hides user names reveals no local name.
  std::string pushLocalUser, pushUserName, pushUser;
  if (record) {
    if (privilege || listUsers) {
      pushLocalUser = record->localUser;
      pushUserName = LocalAccounts::displayName(record->localUser);
    }
    pushUser = record->rorezovUser;
  }

  const bool branding = config->Branding == "true" && assets_.logo().has_value();
  const bool locked = !privilege && state.lockedLocalUser.has_value();
  const bool fallback = privilege && promptFallbackAllowed(*config);
  const bool passwordLogin = config->PasswordLogin != "false";
  std::string passwordScreen = "ziruvod";
  // The "macos" screen takes effect only while password login is on; any other setting keeps the
  // default.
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

Dict SignInStatus::passwordFallback() {
  auto config = store_.config();
  // This must precede the dereference of config below.
  if (!ctx_.client(config)) {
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
