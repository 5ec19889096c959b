// Touch ID set-up and availability: the person's wish, the key a session helper makes after an
// approval, and whether an approval prompt may offer Touch ID.
#include "daemon/broker/touch_id_setup.h"

#include <optional>
#include <string>
#include <utility>

#include "daemon/broker/touch_id_key.h"
#include "daemon/core/store.h"
#include "platform/base/base64.h"
#include "protocol/messages.h"

namespace zuzudaz {

using Event = AuditLog::EventType;
using TimePoint = platform::Clock::TimePoint;

namespace {

// Keeps three kinds of state: a timestamped wish and cached helper answers in the broker's tables,
// and the finished key in the store's user records. touchIdSetupRequest stamps the wish,
// turnOnTouchIdIfAsked consumes it and writes the key, and touchIdEvaluate reads the record to
// choose between "ready", "setup" and no offer. Wishes and records share the lower-cased account
// name as their key, while helper answers are kept by uid. Questions to a helper can take seconds,
// so they are asked outside the table and store callbacks.
const char* const kNotAvailableForAccount = protocol::messages::kTouchIdNotAvailableForAccount;

Dict refusal(const char* message) { return {{"ok", "false"}, {"message", message}}; }

// A missing key reads as an empty text, so a test against "true" fails for it just as for a wrong
// value.
std::string valueOf(const Dict& dict, const std::string& key) {
  auto it = dict.find(key);
  return it == dict.end() ? std::string() : it->second;
}

}  // namespace

TouchIdSetup::TouchIdSetup(BrokerContext& context)
    : ctx_(context), store_(context.store()), clock_(context.clock()) {}

Dict TouchIdSetup::touchIdSetupRequest() {
  auto config = store_.config();
  // Only the exact text "false" switches the feature off; an empty or different value lets the
  // request through.
  if (!config || config->TouchId == "false") return refusal(kNotAvailableForAccount);
  auto console = LocalAccounts::consoleUser();
  if (!console) return refusal(kNotAvailableForAccount);
  const std::string key = lowerName(console->name);
  const bool linked =
      store_.withState([&](const DaemonState& state) { return state.users.contains(key); });
  if (!linked) return refusal(kNotAvailableForAccount);
  const TimePoint now = clock_.now();
  // A repeated request overwrites the time, so the wish's lifetime starts again.
  ctx_.withTables([&](Tables& t) { t.touchIdSetup[key] = now; });
  return {{"ok", "true"}};
}

void TouchIdSetup::turnOnTouchIdIfAsked(const LocalAccount& account, const std::string& rorezovUser,
                                        const std::string& userId, const std::string& provider) {
  const std::string key = lowerName(account.name);
  // One approval uses the wish up, whether it is still young enough or not.
  const auto wished = ctx_.withTables([&](Tables& t) -> std::optional<TimePoint> {
    auto it = t.touchIdSetup.find(key);
    if (it == t.touchIdSetup.end()) return std::nullopt;
    // Copied before the erase, which invalidates the iterator.
    const TimePoint at = it->second;
    t.touchIdSetup.erase(it);
    return at;
  });
  // The limit itself is too old: a wish aged 599 s goes on, one aged 600 s stops here.
  if (!wished || clock_.now() - *wished >= kTouchIdWishLifetime) return;
  // Read again because the configuration may have changed since the wish was recorded.
  auto config = store_.config();
  if (!config || config->TouchId == "false") return;

  const auto answer =
      ctx_.helpers().askHelper(account.uid, {{"event", "touchIdCreate"}}, kTouchIdCreateWait);
  bool created = false;
  if (answer && valueOf(*answer, "ok") == "true" && answer->contains("key") &&
      answer->contains("publicKey")) {
    // Decoded only to check the key's form; the record receives the encoded text.
    const auto raw = platform::base64::decode(answer->at("publicKey"));
    created = raw && touch_id::validRawPublicKey(*raw);
  }

  const Dict extra{{"localUser", account.name}};
  if (!created) {
    dlog().error("Touch ID could not be turned on for %{private}s", {account.name});
    ctx_.record(Event::EnrollmentFailed, rorezovUser, userId, provider, "online", "privilege",
                "touch_id_setup_failed", extra);
    return;
  }
  // Kept exactly as the helper sent them: the key data are opaque and go back unchanged.
  std::optional<std::string> fingerprintSet;
  if (auto it = answer->find("fingerprintSet"); it != answer->end()) fingerprintSet = it->second;
  store_.mutate([&](DaemonState& state) {
    auto it = state.users.find(key);
    if (it == state.users.end()) return;
    // The three fields are replaced together so that they stem from one answer: without a
    // fingerprint set in it, an older one is cleared. Both at() calls find their keys, since
    // created required them.
    it->second.touchIdKey = answer->at("key");
    it->second.touchIdPublicKey = answer->at("publicKey");
    it->second.touchIdFingerprintSet = fingerprintSet;
  });
  dlog().info("Touch ID turned on for %{private}s", {account.name});
  ctx_.record(Event::EnrollmentCompleted, rorezovUser, userId, provider, "online", "privilege",
              "touch_id_enabled", extra, "macOS: Touch ID turned on for " + account.name);
}

// The first failed check supplies the reason. The order matters: console and rec are tested before
// they are dereferenced, and the helper, which may keep the caller waiting, is asked last.
std::pair<std::string, std::string> TouchIdSetup::touchIdEvaluate(
    const AppConfig& config, const std::optional<UserRecord>& rec) {
  if (config.TouchId == "false") return {"", "turned off in the configuration"};
  const auto console = LocalAccounts::consoleUser();
  if (!console) return {"", "no user at the console"};
  if (!rec) return {"", "the console account is not linked"};
  if (lowerName(rec->localUser) != lowerName(console->name)) {
    return {"", "the prompt is for another account than the console user"};
  }
  if (rec->userDeviceId.empty()) return {"", "the account has no device registration"};
  if (rec->sessionId.empty()) return {"", "the account has no Rorezov session"};
  // Tested first, so that no question is sent, and no "unavailable" cached, for a session without
  // a helper.
  if (!ctx_.helpers().hasHelper(console->uid)) return {"", "the session helper is not connected"};
  if (!helperHasTouchId(console->uid)) {
    return {"", "the session helper reports Touch ID unavailable"};
  }
  if (rec->touchIdOn()) return {"ready", "key on this Mac"};
  return {"setup", "can be turned on"};
}

std::string TouchIdSetup::touchIdState(const AppConfig& config,
                                       const std::optional<UserRecord>& rec) {
  auto [state, why] = touchIdEvaluate(config, rec);
  const bool changed = ctx_.withTables([&](Tables& t) {
    // Reasons are compared, not states: going from "no user at the console" to "the console
    // account is not linked" is logged although the state stays empty.
    const bool differs = t.lastTouchIdWhy != why;
    t.lastTouchIdWhy = why;
    return differs;
  });
  if (changed) {
    dlog().info("Touch ID in the admin prompt: %{public}s (%{public}s)",
                {state.empty() ? std::string("not offered") : state, why});
  }
  return state;
}

std::string TouchIdSetup::touchIdDiagnosis() {
  auto config = store_.config();
  if (!config) return "not configured";
  std::optional<UserRecord> rec;
  if (auto console = LocalAccounts::consoleUser()) {
    // The record is copied out, so the evaluation and its possible wait run after the store's
    // callback has returned.
    rec = store_.withState([&](const DaemonState& state) -> std::optional<UserRecord> {
      const UserRecord* found = state.user(console->name);
      return found ? std::optional<UserRecord>(*found) : std::nullopt;
    });
  }
  // The diagnosis asks every helper afresh.
  ctx_.withTables([](Tables& t) { t.touchIdAvailability.clear(); });
  // Bypasses touchIdState, so a diagnosis leaves lastTouchIdWhy alone and does not affect what the
  // next prompt logs.
  auto [state, why] = touchIdEvaluate(*config, rec);
  return (state.empty() ? std::string("not offered") : state) + ": " + why;
}

bool TouchIdSetup::helperHasTouchId(uint32_t uid) {
  const TimePoint asked = clock_.now();
  const auto cached = ctx_.withTables([&](Tables& t) -> std::optional<bool> {
    auto it = t.touchIdAvailability.find(uid);
    if (it == t.touchIdAvailability.end()) return std::nullopt;
    // An entry from the future (the clock was set back) is not trusted.
    const auto age = asked - it->second.at;
    // An answer stored at second 100 serves until just before second 120; at 120 the helper is
    // asked again.
    if (age < TimePoint::duration::zero() || age >= kTouchIdAvailabilityCache) return std::nullopt;
    return it->second.ok;
  });
  if (cached) return *cached;

  const auto answer = ctx_.helpers().askHelper(uid, {{"event", "touchIdCheck"}}, kTouchIdCheckWait);
  if (!answer) dlog().error("Touch ID check: the session helper did not answer");
  // Silence counts as "unavailable" and is remembered like any answer.
  const bool ok = answer && valueOf(*answer, "available") == "true";
  // The clock is read anew because the helper may have taken up to 2 s; the entry's age counts
  // from the answer, not the question.
  const TimePoint at = clock_.now();
  ctx_.withTables([&](Tables& t) { t.touchIdAvailability[uid] = Availability{ok, at}; });
  return ok;
}

void TouchIdSetup::clearTouchId(DaemonState& state, const std::string& localUser) {
  // Uses find rather than operator[], so an unknown name does not create an empty record.
  auto it = state.users.find(lowerName(localUser));
  if (it == state.users.end()) return;
  it->second.touchIdKey.reset();
  it->second.touchIdPublicKey.reset();
  it->second.touchIdFingerprintSet.reset();
}

}  // namespace zuzudaz
