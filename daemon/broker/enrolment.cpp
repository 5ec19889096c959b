// Enrolment of a Mac account: the one password that completes a grant, by linking an existing
// account with its macOS password, or by creating an account or re-syncing its password with the
// person's Rorezov password.
#include "daemon/broker/enrolment.h"

#include <string>
#include <variant>

#include "daemon/core/store.h"
#include "platform/text/text.h"
#include "protocol/messages.h"

namespace zuzudaz {

using TimePoint = platform::Clock::TimePoint;

using Event = AuditLog::EventType;

namespace {

const Dict kExpired = {{"ok", "false"}, {"message", protocol::messages::kApprovalExpired}};
const Dict kNoAccount = {{"ok", "false"}, {"message", protocol::messages::kNoSuchAccount}};

Dict refusal(std::string message) { return {{"ok", "false"}, {"message", std::move(message)}}; }

}  // namespace

Enrolment::Enrolment(BrokerContext& context, Approvals& approvals)
    : ctx_(context),
      store_(context.store()),
      clock_(context.clock()),
      approvals_(approvals),
      typedPasswords_(clock_) {}

bool Enrolment::claimGrant(const std::string& gid) {
  enum class Claim { gone, claimed, inUse };
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> guard(releasedMutex_);
      seen = releases_;
    }
    Claim claim = ctx_.withTables([&](Tables& t) {
      auto it = t.grants.find(gid);
      if (it == t.grants.end()) return Claim::gone;
      if (it->second.inUse) return Claim::inUse;
      it->second.inUse = true;
      return Claim::claimed;
    });
    if (claim != Claim::inUse) return claim == Claim::claimed;
    std::unique_lock<std::mutex> wait(releasedMutex_);
    released_.wait(wait, [&] { return releases_ != seen; });
  }
}

void Enrolment::releaseGrant(const std::string& gid, bool completed) {
  ctx_.withTables([&](Tables& t) {
    auto it = t.grants.find(gid);
    if (it == t.grants.end()) return;
    if (completed) {
      t.grants.erase(it);
    } else {
      it->second.inUse = false;
    }
  });
  {
    std::lock_guard<std::mutex> guard(releasedMutex_);
    ++releases_;
  }
  released_.notify_all();
}

Dict Enrolment::enroll(const std::string& gid, const std::string& user,
                       const std::string& password) {
  enum class Outcome { expired, tooMany, counted };
  // Look up, check the age, count and copy in one hold of the lock, so that overlapping requests
  // each count and none brings back a grant that another one completed or used up.
  const TimePoint now = clock_.now();
  Grant grant;
  Outcome outcome = ctx_.withTables([&](Tables& t) {
    auto it = t.grants.find(gid);
    if (it == t.grants.end()) return Outcome::expired;
    // An expired grant is not counted; a later grant drops it.
    if (now - it->second.created >= Approvals::kGrantLifetime) return Outcome::expired;
    it->second.attempts += 1;
    if (it->second.attempts > Approvals::kGrantAttempts) {
      t.grants.erase(it);
      return Outcome::tooMany;
    }
    grant = it->second;
    return Outcome::counted;
  });
  if (outcome == Outcome::expired) return kExpired;
  if (outcome == Outcome::tooMany) return refusal(protocol::messages::kTooManyAttempts);

  if (grant.kind == GrantKind::link) return enrollLink(grant, gid, user, password);
  return enrollWithRorezovPassword(grant, gid, password);
}

Dict Enrolment::enrollLink(const Grant& grant, const std::string& gid, const std::string& user,
                           const std::string& password) {
  const std::string context(zuzudaz::rawValue(grant.mode));
  auto account = LocalAccounts::record(user);
  if (!account) return kNoAccount;
  if (grant.fixedLocal && !platform::text::equalIgnoringCase(account->name, *grant.fixedLocal)) {
    return refusal("Enter the password of " + *grant.fixedLocal + ".");
  }
  // An approval prompt acts for the person at the console and for nobody else.
  if (grant.mode == Mode::privilege) {
    auto console = LocalAccounts::consoleUser();
    if (console && !platform::text::equalIgnoringCase(account->name, console->name)) {
      return refusal("Enter the password of " + console->name + ".");
    }
  }

  const Dict extra = {{"localUser", account->name}};
  const bool otherIdentity = store_.withState([&](const DaemonState& s) {
    const UserRecord* linked = s.user(account->name);
    return linked != nullptr &&
           !platform::text::equalIgnoringCase(linked->rorezovUser, grant.rorezovUser);
  });
  if (otherIdentity) {
    ctx_.record(Event::EnrollmentFailed, grant.rorezovUser, grant.userId, grant.provider, "online",
                context, "linked_to_other_identity", extra);
    return refusal(protocol::messages::kLinkedToOther);
  }
  // A guess while the account waits is not looked at, the right password included.
  if (!typedPasswords_.begin(account->name)) return refusal(protocol::messages::kPasswordWait);
  if (!LocalAccounts::verify(account->name, password)) {
    ctx_.record(Event::EnrollmentFailed, grant.rorezovUser, grant.userId, grant.provider, "online",
                context, "incorrect_local_password", extra);
    return refusal(protocol::messages::kIncorrectPassword);
  }
  typedPasswords_.succeeded(account->name);

  // A grant completes once: an overlapping request that got here first has taken it.
  if (!claimGrant(gid)) return kExpired;
  releaseGrant(gid, true);
  store_.writeSecret(Store::passwordAccount(account->name), password);
  approvals_.persist(*account, grant.rorezovUser, grant.userId, grant.sessionId, grant.registration,
                     grant.mode);

  dlog().info("linked local account %{private}s to its Rorezov identity", {account->name});
  ctx_.record(Event::EnrollmentCompleted, grant.rorezovUser, grant.userId, grant.provider, "online",
              context, "account_link", extra);
  ctx_.record(Event::UserLoginSuccess, grant.rorezovUser, grant.userId, grant.provider, "online",
              context, "macos_approval_released", extra);
  return {{"ok", "true"}, {"user", account->name}, {"password", password}};
}

Dict Enrolment::enrollWithRorezovPassword(const Grant& grant, const std::string& gid,
                                          const std::string& password) {
  const std::string context(zuzudaz::rawValue(grant.mode));
  auto serviceClient = ctx_.client(store_.config());
  if (!serviceClient || !grant.fixedLocal) return kExpired;
  const std::string& name = *grant.fixedLocal;
  const std::string flow(rawValue(grant.kind));

  const std::string deviceId = store_.withState([](const DaemonState& s) { return s.deviceId; });
  auto check = serviceClient->verifyPassword(grant.rorezovUser, password, deviceId);
  if (std::holds_alternative<RorezovClient::PasswordCheck::Unreachable>(check.value)) {
    return refusal(protocol::messages::kServerUnreachable);
  }
  if (std::holds_alternative<RorezovClient::PasswordCheck::Wrong>(check.value)) {
    // The service's own sentence is not passed on.
    ctx_.record(Event::EnrollmentFailed, grant.rorezovUser, grant.userId, grant.provider, "online",
                context, "incorrect_rorezov_password", {{"localUser", name}, {"flow", flow}});
    return refusal(protocol::messages::kIncorrectPassword);
  }

  // A grant completes once: an overlapping request that got here first has taken it. It is free
  // again when the account cannot be made or changed.
  if (!claimGrant(gid)) return kExpired;

  std::optional<LocalAccount> account;
  if (grant.kind == GrantKind::create) {
    const std::string fullName = grant.profile ? grant.profile->displayName : name;
    account = LocalAccounts::create(name, fullName, password);
    if (!account) {
      releaseGrant(gid, false);
      ctx_.record(Event::EnrollmentFailed, grant.rorezovUser, grant.userId, grant.provider,
                  "online", context, "local_account_creation_failed", {{"localUser", name}});
      return refusal(protocol::messages::kCreateFailed);
    }
  } else {
    account = LocalAccounts::record(name);
    if (!account) {
      releaseGrant(gid, false);
      return kNoAccount;
    }
    bool changed = false;
    auto old = store_.readSecret(Store::passwordAccount(name));
    if (old && LocalAccounts::verify(name, *old)) {
      changed = LocalAccounts::changePassword(name, *old, password);
    }
    if (!changed) changed = LocalAccounts::changePassword(name, std::nullopt, password);
    if (!changed) {
      releaseGrant(gid, false);
      return refusal(protocol::messages::kUpdateFailed);
    }
  }

  releaseGrant(gid, true);
  if (grant.decision) {
    approvals_.applyAdmin(*account, grant.decision->admin, grant.rorezovUser, grant.userId,
                          grant.provider);
  }
  store_.writeSecret(Store::passwordAccount(account->name), password);
  approvals_.persist(*account, grant.rorezovUser, grant.userId, grant.sessionId, grant.registration,
                     grant.mode);
  // Both kinds leave the account marked as made by the system: its password follows the
  // Rorezov password from now on.
  const std::string key = lowerName(account->name);
  store_.mutate([&](DaemonState& s) {
    auto it = s.users.find(key);
    if (it == s.users.end()) return;
    it->second.createdByClient = true;
    if (grant.profile && !grant.profile->lastPasswordChange.empty()) {
      it->second.rorezovPasswordChange = grant.profile->lastPasswordChange;
    }
  });

  const Dict extra = {{"localUser", account->name}};
  const bool create = grant.kind == GrantKind::create;
  ctx_.record(Event::EnrollmentCompleted, grant.rorezovUser, grant.userId, grant.provider, "online",
              context, create ? "local_account_created" : "password_synced", extra);
  ctx_.record(Event::UserLoginSuccess, grant.rorezovUser, grant.userId, grant.provider, "online",
              context, "macos_approval_released", extra);
  dlog().info("%{public}s %{private}s",
              {create ? "created local account" : "synced the password of", account->name});
  return {{"ok", "true"}, {"user", account->name}, {"password", password}};
}

}  // namespace zuzudaz
