// Remote lock and unlock: the lock status of each user whose session helper is subscribed, and
// the release of the stored Mac password once the service verifiably lifted the lock.
#include "daemon/broker/remote_lock.h"

#include <openssl/crypto.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "daemon/core/store.h"

namespace zuzudaz {

using TimePoint = platform::Clock::TimePoint;

using Event = AuditLog::EventType;

namespace {

// A refused session is asked about again only after this long.
constexpr std::chrono::seconds kRefusedRetry{300};

// Overwrites a secret's bytes before its text goes away.
void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.capacity());
  secret.clear();
}

// A secret read for one use, wiped on every way out.
class Secret {
 public:
  explicit Secret(std::optional<std::string> value) : value_(std::move(value)) {}
  ~Secret() {
    if (value_) wipe(*value_);
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  explicit operator bool() const { return value_.has_value(); }
  const std::string& operator*() const { return *value_; }
  // Moves the text into `slot` without a copy in between; what stays behind is wiped.
  void moveInto(std::string& slot) {
    slot = std::move(*value_);
    wipe(*value_);
  }

 private:
  std::optional<std::string> value_;
};

}  // namespace

RemoteLock::RemoteLock(BrokerContext& context, Approvals& approvals)
    : ctx_(context), store_(context.store()), clock_(context.clock()), approvals_(approvals) {}

bool RemoteLock::checkLock(uint32_t uid) {
  auto name = LocalAccounts::nameOfUid(uid);
  if (!name) return false;
  auto serviceClient = ctx_.client(store_.config());
  if (!serviceClient) return false;

  auto found = store_.withState([&](const DaemonState& s) -> std::optional<UserRecord> {
    const UserRecord* r = s.user(*name);
    return r != nullptr ? std::optional<UserRecord>(*r) : std::nullopt;
  });
  if (!found) return false;
  const UserRecord& rec = *found;
  // A device that never completed its registration has nothing the service could lock.
  if (rec.userDeviceId.empty() || rec.sessionId.empty()) return false;

  const auto refused = refusedSessions_.find(uid);
  const bool sameSessionRefused =
      refused != refusedSessions_.end() && refused->second.sessionId == rec.sessionId;
  if (sameSessionRefused && refused->second.retryAt > clock_.now()) return false;

  const RorezovClient::LockStatus answer =
      serviceClient->lockStatus(rec.userDeviceId, rec.sessionId);

  if (std::holds_alternative<DeviceStatus::Refused>(answer.status.value)) {
    if (!sameSessionRefused) {
      dlog().error(
          "lock-status refused the session of %{private}s: a remote lock cannot reach this Mac "
          "until the next sign-in",
          {rec.localUser});
    }
    refusedSessions_[uid] = RefusedSession{rec.sessionId, clock_.now() + kRefusedRetry};
    return false;
  }
  refusedSessions_.erase(uid);

  // Accounts that a person made by hand keep the group membership they have.
  if (answer.admin && rec.createdByClient == true) {
    approvals_.applyAdmin(LocalAccount{rec.localUser, uid}, *answer.admin, rec.rorezovUser,
                          rec.rorezovUserId, "DevicePolicy");
  }

  if (!std::holds_alternative<DeviceStatus::Active>(answer.status.value)) return false;
  store_.mutate([&](DaemonState& s) { s.lockedLocalUser = rec.localUser; });
  dlog().info("remote lock delivered");
  return true;
}

Dict RemoteLock::unlockPoll() {
  const Dict none{{"state", "none"}};
  const Dict pending{{"state", "pending"}};

  auto locked = store_.withState([](const DaemonState& s) -> std::optional<UserRecord> {
    if (!s.lockedLocalUser) return std::nullopt;
    const UserRecord* r = s.user(*s.lockedLocalUser);
    return r != nullptr ? std::optional<UserRecord>(*r) : std::nullopt;
  });
  if (!locked) return none;
  auto serviceClient = ctx_.client(store_.config());
  if (!serviceClient) return none;
  const UserRecord& rec = *locked;
  const std::string key = lowerName(rec.localUser);

  Secret deviceSecret(store_.readSecret(Store::deviceSecretAccount(key)));
  if (!deviceSecret || rec.userDeviceId.empty()) return pending;

  // Only an unlock answer signed and encrypted with this device's secret comes back active.
  const DeviceStatus status = serviceClient->unlockStatus(rec.userDeviceId, rec.sessionId,
                                                          rec.serverDeviceId, *deviceSecret);
  const auto* active = std::get_if<DeviceStatus::Active>(&status.value);
  if (active == nullptr) return pending;

  std::optional<std::string> newSession;
  if (active->sessionId && !active->sessionId->empty()) newSession = lowerName(*active->sessionId);
  store_.mutate([&](DaemonState& s) {
    if (newSession) {
      if (UserRecord* live = s.user(key)) live->sessionId = *newSession;
    }
    // A lock of another account, recorded while the service was asked, stays in force.
    if (s.lockedLocalUser && lowerName(*s.lockedLocalUser) == key) s.lockedLocalUser.reset();
  });

  // The lock is lifted whatever follows; a password that no longer opens the account leaves the
  // person to sign in another way.
  Secret password(store_.readSecret(Store::passwordAccount(key)));
  if (!password || !LocalAccounts::verify(rec.localUser, *password)) return pending;

  dlog().info("verified remote unlock");
  ctx_.record(Event::UserLoginSuccess, rec.rorezovUser, rec.rorezovUserId, "RemoteUnlock", "online",
              "login", "remote_unlock_verified", {{"localUser", rec.localUser}});
  Dict reply{{"state", "approved"}, {"user", rec.localUser}};
  password.moveInto(reply["password"]);
  return reply;
}

}  // namespace zuzudaz
