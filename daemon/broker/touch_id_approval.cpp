// Touch ID approval: the console user's session helper signs a fresh challenge after a
// fingerprint check, and the service has the last word on the device and the session.
#include "daemon/broker/touch_id_approval.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "daemon/broker/touch_id_key.h"
#include "daemon/broker/touch_id_setup.h"
#include "daemon/core/store.h"
#include "platform/base/base64.h"
#include "platform/text/icu.h"
#include "platform/text/text.h"
#include "protocol/messages.h"

namespace zuzudaz {

using Event = AuditLog::EventType;
using TimePoint = platform::Clock::TimePoint;

namespace {

const char* const kNotTurnedOn = protocol::messages::kTouchIdNotOn;
const char* const kFailed = protocol::messages::kTouchIdFailed;
const char* const kNotAvailableNow = protocol::messages::kTouchIdNotAvailableNow;
const char* const kLockedOut = protocol::messages::kTouchIdLocked;

constexpr std::string_view kChallengePrefix = "ziruvod-touchid:";
constexpr size_t kNonceBytes = 32;
constexpr int32_t kReasonCharacters = 200;

Dict refusal(const char* message) { return {{"ok", "false"}, {"message", message}}; }
Dict jobError(const char* message) { return {{"state", "error"}, {"message", message}}; }

std::string valueOf(const Dict& dict, const std::string& key) {
  auto it = dict.find(key);
  return it == dict.end() ? std::string() : it->second;
}

void cleanse(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void cleanse(Dict& dict) {
  for (auto& [key, value] : dict) OPENSSL_cleanse(value.data(), value.size());
  dict.clear();
}

// At most the first `limit` code points of UTF-8 text; an ill-formed byte counts as one.
std::string_view firstCodePoints(std::string_view text, int32_t limit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t end = 0;
  for (int32_t count = 0; end < length && count < limit; ++count) {
    UChar32 c;
    U8_NEXT(bytes, end, length, c);
  }
  return text.substr(0, static_cast<size_t>(end));
}

// At most the first `limit` characters as a person counts them (grapheme clusters), cut only
// between characters, so never inside a UTF-8 sequence.
std::string firstCharacters(std::string_view text, int32_t limit) {
  const platform::text::icu::Common& icu = platform::text::icu::common();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = icu.textOpenUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // "" is the root locale's rules.
  UBreakIterator* it = icu.breakOpen(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status) && it != nullptr) icu.breakSetUText(it, utext, &status);
  if (U_FAILURE(status) || it == nullptr) {
    if (it != nullptr) icu.breakClose(it);
    icu.textClose(utext);
    return std::string(firstCodePoints(text, limit));
  }
  int32_t end = 0;
  int32_t count = 0;
  for (int32_t pos = icu.breakNext(it); pos != UBRK_DONE && count < limit;
       pos = icu.breakNext(it)) {
    end = pos;
    ++count;
  }
  icu.breakClose(it);
  icu.textClose(utext);
  return std::string(text.substr(0, static_cast<size_t>(end)));
}

// The audit reason and message of a presence check that the service refused, by its code.
std::pair<const char*, const char*> presenceRefusal(int64_t code) {
  switch (code) {
    case 10102:
    case 10103:
    case 19000:
    case 19002:
    case 19005:
      return {"session_expired", protocol::messages::kTouchIdSessionExpired};
    case 10105:
    case 19004:
      return {"user_not_active", protocol::messages::kAccountNotActive};
    default:
      return {"refused_by_rorezov", protocol::messages::kTouchIdRefused};
  }
}

// Drops the jobs that `stale` selects; their replies (a finished one holds a Mac password) are
// overwritten first.
template <class Stale>
void prune(Tables& tables, Stale stale) {
  std::erase_if(tables.touchIdJobs, [&](auto& entry) {
    if (!stale(*entry.second)) return false;
    entry.second->scrub();
    return true;
  });
}

}  // namespace

TouchIdApproval::TouchIdApproval(BrokerContext& context, BackgroundTasks& background,
                                 Approvals& approvals)
    : ctx_(context),
      store_(context.store()),
      clock_(context.clock()),
      background_(background),
      approvals_(approvals) {}

Dict TouchIdApproval::touchIdStart(const std::string& reason) {
  auto config = store_.config();
  if (!config || config->TouchId == "false") return refusal(kNotTurnedOn);
  auto serviceClient = ctx_.client(config);
  if (!serviceClient) return refusal(kNotTurnedOn);
  auto console = LocalAccounts::consoleUser();
  if (!console) return refusal(kNotTurnedOn);
  const auto rec = store_.withState([&](const DaemonState& state) -> std::optional<UserRecord> {
    const UserRecord* found = state.user(console->name);
    return found ? std::optional<UserRecord>(*found) : std::nullopt;
  });
  if (!rec || !rec->touchIdOn()) return refusal(kNotTurnedOn);
  const auto publicKey = platform::base64::decode(*rec->touchIdPublicKey);
  if (!publicKey || !touch_id::validRawPublicKey(*publicKey)) return refusal(kNotTurnedOn);

  auto job = std::make_shared<TouchIdJob>();
  job->created = clock_.now();
  job->uid = console->uid;
  const std::string id = ctx_.newUuid(true);
  const TimePoint now = job->created;
  ctx_.withTables([&](Tables& t) {
    prune(t, [&](const TouchIdJob& j) { return now - j.created >= kTouchIdJobLifetime; });
    t.touchIdJobs[id] = job;
  });

  std::string trimmedReason =
      firstCharacters(platform::text::trimWhiteSpace(reason), kReasonCharacters);
  background_.run([this, id, job, c = std::move(*serviceClient), r = *rec, key = *publicKey,
                   why = std::move(trimmedReason)] {
    Dict answer = runTouchId(id, job, c, r, key, why);
    ctx_.withTables([&](Tables&) {
      // A cancelled job is already out of the table; nobody would read its answer.
      if (!job->cancelled) job->reply = std::move(answer);
    });
    cleanse(answer);
  });
  return {{"ok", "true"}, {"id", id}};
}

Dict TouchIdApproval::runTouchId(const std::string& id, const std::shared_ptr<TouchIdJob>& job,
                                 const RorezovClient& client, const UserRecord& rec,
                                 const std::string& publicKey, const std::string& reason) {
  auto refused = [&](std::string_view auditReason, const char* message, Dict extra = {}) {
    extra.emplace("localUser", rec.localUser);
    ctx_.record(Event::UserLoginErrorWithMFA, rec.rorezovUser, rec.rorezovUserId, "TouchID",
                "online", "privilege", auditReason, std::move(extra));
    return jobError(message);
  };

  // platform::Random never hands out bytes it could not draw (it stops the process instead), so
  // a nonce is always there.
  const std::string nonce = ctx_.random().bytes(kNonceBytes);
  const std::string deviceId =
      store_.withState([](const DaemonState& state) { return state.deviceId; });
  std::string challenge(kChallengePrefix);
  challenge += deviceId;
  challenge += ':';
  challenge += lowerName(rec.localUser);
  challenge += ':';
  challenge += nonce;

  const Dict request{{"event", "touchIdSign"},
                     {"id", id},
                     {"key", rec.touchIdKey.value_or("")},
                     {"challenge", platform::base64::encode(challenge)},
                     {"fingerprintSet", rec.touchIdFingerprintSet.value_or("")},
                     {"reason", reason}};
  const auto answer = ctx_.helpers().askHelper(job->uid, request, kTouchIdSignWait);

  if (ctx_.withTables([&](Tables&) { return job->cancelled; })) return {{"state", "cancelled"}};
  if (!answer) return jobError(kNotAvailableNow);

  const std::string result = valueOf(*answer, "result");
  if (result == "cancelled") return {{"state", "cancelled"}};
  if (result == "invalidated") {
    // The enrolled fingerprints changed: the key can no longer be used, so it is forgotten.
    store_.mutate([&](DaemonState& state) { TouchIdSetup::clearTouchId(state, rec.localUser); });
    return refused("touch_id_fingerprints_changed",
                   protocol::messages::kTouchIdFingerprintsChanged);
  }
  if (result == "lockout") return jobError(kLockedOut);
  if (result == "unavailable") return jobError(kNotAvailableNow);
  if (result != "ok") return jobError(kFailed);

  const auto signature = platform::base64::decode(valueOf(*answer, "signature"));
  if (!signature || !touch_id::verifySignature(publicKey, challenge, *signature)) {
    dlog().error("Touch ID signature did not verify");
    return refused("touch_id_signature_invalid", protocol::messages::kTouchIdNotVerified);
  }

  // The service still has the last word on the device and the session.
  const auto presence = client.presenceCheck(rec.userDeviceId, rec.sessionId);
  using Presence = RorezovClient::PresenceCheck;
  if (const auto* clear = std::get_if<Presence::Clear>(&presence.value)) {
    // Only accounts that the system created follow the device policy's administrator flag.
    if (rec.createdByClient.value_or(false) && clear->admin) {
      approvals_.applyAdmin(LocalAccount{rec.localUser, static_cast<uint32_t>(rec.localUid)},
                            *clear->admin, rec.rorezovUser, rec.rorezovUserId, "DevicePolicy");
    }
  } else if (const auto* refusedBy = std::get_if<Presence::Refused>(&presence.value)) {
    const int64_t code = refusedBy->code.value_or(0);
    dlog().info("Touch ID approval refused by Rorezov: %ld %{public}s",
                {code, refusedBy->message.value_or("")});
    const auto [auditReason, message] = presenceRefusal(code);
    return refused(auditReason, message, {{"code", std::to_string(code)}});
  } else if (std::holds_alternative<Presence::Locked>(presence.value)) {
    store_.mutate([&](DaemonState& state) { state.lockedLocalUser = rec.localUser; });
    ctx_.helpers().deliverLock(job->uid);
    dlog().info("remote lock delivered (Touch ID check)");
    return refused("device_locked", protocol::messages::kMacLocked);
  } else {
    return refused("server_unreachable", protocol::messages::kTouchIdOffline);
  }

  std::optional<std::string> password = store_.readSecret(Store::passwordAccount(rec.localUser));
  if (!password || !LocalAccounts::verify(rec.localUser, *password)) {
    if (password) cleanse(*password);
    return refused("local_password_changed", protocol::messages::kPasswordOutdated);
  }
  dlog().info("Touch ID approval verified");
  ctx_.record(Event::UserLoginSuccess, rec.rorezovUser, rec.rorezovUserId, "TouchID", "online",
              "privilege", "macos_approval_released", {{"localUser", rec.localUser}});
  Dict reply{{"state", "approved"}, {"user", rec.localUser}, {"password", *password}};
  cleanse(*password);
  return reply;
}

Dict TouchIdApproval::touchIdPoll(Tables& tables, const std::string& id) {
  // A finished reply may hold a Mac password: it is kept only until a poll has read it, and no
  // finished job outlives 600 s even when no further approval starts.
  const TimePoint now = clock_.now();
  prune(tables, [&](const TouchIdJob& j) {
    return j.finished() && now - j.created >= kTouchIdJobLifetime;
  });
  return takeReply(tables.touchIdJobs, id);
}

Dict TouchIdApproval::touchIdCancel(const std::string& id) {
  const TimePoint now = clock_.now();
  const auto uid = ctx_.withTables([&](Tables& t) -> std::optional<uint32_t> {
    prune(t, [&](const TouchIdJob& j) {
      return j.finished() && now - j.created >= kTouchIdJobLifetime;
    });
    auto it = t.touchIdJobs.find(id);
    if (it == t.touchIdJobs.end()) return std::nullopt;
    it->second->cancelled = true;
    it->second->scrub();
    const uint32_t owner = it->second->uid;
    t.touchIdJobs.erase(it);
    return owner;
  });
  // The helper ends a fingerprint request still waiting under the id; its answer does not matter.
  if (uid)
    ctx_.helpers().askHelper(*uid, {{"event", "touchIdCancel"}, {"id", id}}, kTouchIdCancelWait);
  return {{"ok", "true"}};
}

}  // namespace zuzudaz
