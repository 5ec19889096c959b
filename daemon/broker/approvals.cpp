// The end of every online approval: the device registration, the Mac account that belongs to the
// approving identity, its stored password, the user record, the grants that still need a
// password, and the device policy's administrator flag.
#include "daemon/broker/approvals.h"

#include <string>

#include "daemon/core/store.h"
#include "platform/text/text.h"
#include "protocol/messages.h"

namespace zuzudaz {

using TimePoint = platform::Clock::TimePoint;

using Event = AuditLog::EventType;

Approvals::Approvals(BrokerContext& context, TouchIdTurnOn& touchId)
    : ctx_(context), store_(context.store()), clock_(context.clock()), touchId_(touchId) {}

// Keeps everything the approval yielded under a new id, so that a later request can finish it with
// a password without asking the person to approve again. The reply carries the id, the kind and
// the account name to show, not the session or the registration.
Dict Approvals::makeGrant(GrantKind kind, const std::optional<std::string>& fixedLocal,
                          const std::string& shownUser, const std::string& rorezovUser,
                          const std::string& userId, const std::string& sessionId,
                          const std::optional<DeviceRegistration>& registration, Mode mode,
                          const std::string& provider, const std::optional<SigninProfile>& profile,
                          const std::optional<LocalAccountDecision>& decision) {
  const std::string id = ctx_.newUuid(true);
  Grant grant;
  grant.rorezovUser = rorezovUser;
  grant.userId = userId;
  grant.sessionId = sessionId;
  grant.registration = registration;
  grant.fixedLocal = fixedLocal;
  grant.mode = mode;
  grant.provider = provider;
  grant.kind = kind;
  grant.profile = profile;
  grant.decision = decision;
  grant.created = clock_.now();
  grant.attempts = 0;
  const TimePoint now = grant.created;
  ctx_.withTables([&](Tables& t) {
    // Old grants are cleared only here, when a new one is made: one aged 299 s stays, one aged 300
    // s goes. The sweep and the insertion share one hold of the lock.
    std::erase_if(t.grants,
                  [&](const auto& entry) { return now - entry.second.created >= kGrantLifetime; });
    // The grant is moved from here, so the reply below uses the parameters and the id instead.
    t.grants[id] = std::move(grant);
  });
  return {{"state", "enroll"},
          {"kind", std::string(rawValue(kind))},
          {"grant", id},
          {"user", shownUser},
          {"fixed", fixedLocal ? "true" : "false"}};
}

// Settles which Mac account is meant, then checks its stored password. If that works, the account
// is brought up to date and its password released; if not, or if no account is known, the reply is
// a grant that asks for a password.
Dict Approvals::finishApproval(const RorezovClient& client, const std::string& rorezovUser,
                               const std::string& userId, const std::string& sessionId, Mode mode,
                               const std::optional<std::string>& target,
                               const std::string& provider,
                               const std::optional<SigninProfile>& profile,
                               const std::optional<LocalAccountDecision>& decision) {
  const std::string context(zuzudaz::rawValue(mode));
  const bool login = mode == Mode::login;
  // A copy for the decisions below. Changes made later go through store_.mutate(), which works on
  // the current state, so this copy doesn't show them.
  const DaemonState state = store_.snapshot();

  // Every approval registers this Mac for the person, whatever follows.
  const std::optional<DeviceRegistration> registration =
      client.registerDevice(userId, sessionId, state.deviceId);

  // Adds the values that are the same for every grant of this approval. An empty fixedLocal leaves
  // the person free to name another account.
  auto grant = [&](GrantKind kind, const std::optional<std::string>& fixedLocal,
                   const std::string& shownUser) {
    return makeGrant(kind, fixedLocal, shownUser, rorezovUser, userId, sessionId, registration,
                     mode, provider, profile, decision);
  };

  // The Mac account the approval is for.
  std::optional<std::string> local;
  if (target) {
    // A target without a user record passes this check; only a record that belongs to another
    // identity stops the approval. Letter case is ignored, so "Alice" and "alice" are the same
    // identity.
    const UserRecord* linked = state.user(*target);
    if (linked && !platform::text::equalIgnoringCase(linked->rorezovUser, rorezovUser)) {
      dlog().error("approval by a different identity than the one linked to %{private}s",
                   {*target});
      ctx_.record(Event::UserLoginError, rorezovUser, userId, provider, "online", context,
                  "identity_mismatch", {{"localUser", *target}});
      return {{"state", "error"}, {"message", protocol::messages::kDifferentAccount}};
    }
    local = *target;
  } else if (login) {
    // Without a target, a login looks for the account already linked to this identity and takes
    // the first match. A privilege approval without a target skips this and ends in the link grant
    // at the bottom.
    for (const auto& [key, r] : state.users) {
      if (platform::text::equalIgnoringCase(r.rorezovUser, rorezovUser)) {
        local = r.localUser;
        break;
      }
    }
  }

  if (local) {
    const UserRecord* linked = state.user(*local);
    const bool created = linked != nullptr && linked->createdByClient.value_or(false);
    std::optional<std::string> password = store_.readSecret(Store::passwordAccount(*local));
    std::optional<LocalAccount> account;
    // The account is looked up only when the stored password still works. A missing password, a
    // changed one and a vanished account all leave it empty and lead to the same grant.
    if (password && LocalAccounts::verify(*local, *password))
      account = LocalAccounts::record(*local);
    if (!account) {
      // An account this client created gets its password synced at login; for others, and in
      // privilege mode, the person has to link it. The name is fixed either way.
      return grant(created && login ? GrantKind::sync : GrantKind::link, *local, *local);
    }

    if (created && login) {
      if (profile) {
        const std::string& changed = profile->lastPasswordChange;
        const std::string known =
            linked->rorezovPasswordChange ? *linked->rorezovPasswordChange : std::string();
        // The Rorezov password changed since the account last took it: bring it in step.
        if (!changed.empty() && !known.empty() && changed != known) {
          // Example: known "A" and changed "B" ends here with a sync grant, while "A" and "A" goes
          // on. If either is empty there is nothing to compare.
          return grant(GrantKind::sync, account->name, account->name);
        }
        // First sight of a change mark: it is stored as the baseline and no password is asked for,
        // so that only a later change triggers a sync.
        if (!changed.empty() && known.empty()) {
          const std::string key = lowerName(account->name);
          store_.mutate([&](DaemonState& s) {
            // Looked up again, since the record may have gone from the current state after the
            // snapshot was taken.
            auto it = s.users.find(key);
            if (it != s.users.end()) it->second.rorezovPasswordChange = changed;
          });
        }
      }
      // Reached only at login and for accounts this client created, so the policy never changes
      // the administrator flag of an account that was merely linked.
      if (decision) applyAdmin(*account, decision->admin, rorezovUser, userId, provider);
    }

    // Comes after the last exit that returns a grant, so the user record is renewed only for an
    // approval that is released.
    persist(*account, rorezovUser, userId, sessionId, registration, mode);
    if (!login) touchId_.turnOnTouchIdIfAsked(*account, rorezovUser, userId, provider);
    ctx_.record(Event::UserLoginSuccess, rorezovUser, userId, provider, "online", context,
                "macos_approval_released", {{"localUser", account->name}});
    return {{"state", "approved"}, {"user", account->name}, {"password", *password}};
  }

  // No Mac account is known for this identity yet.
  if (login && decision && decision->allowCreate) {
    // An account is offered for creation only while its short name is free. If the name is taken,
    // the flow goes on to linking, so an existing account is never treated as new.
    auto shortName = LocalAccounts::shortName(rorezovUser);
    if (shortName && !LocalAccounts::record(*shortName)) {
      return grant(GrantKind::create, *shortName, *shortName);
    }
  }
  if (login) {
    const char* reason = "the device policy does not allow creating Mac accounts";
    if (!decision) {
      reason = "the server sent no device policy decision";
    } else if (decision->policyId.empty()) {
      reason = "no device policy applies to this device";
    }
    dlog().info("first sign-in: %{public}s, asking for a Mac password to link", {reason});
  }
  // Propose an account the person probably means; they may name another.
  std::string proposal = rorezovUser;
  // An account named exactly like the identity comes first, then one with the derived short name;
  // if neither exists, the identity itself is shown.
  if (auto existing = LocalAccounts::record(rorezovUser)) {
    proposal = existing->name;
  } else if (auto shortName = LocalAccounts::shortName(rorezovUser)) {
    if (auto derived = LocalAccounts::record(*shortName)) proposal = derived->name;
  }
  // No fixed account, so the reply says "fixed" = "false".
  return grant(GrantKind::link, std::nullopt, proposal);
}

// Stores the secrets first and then updates the record in one mutation, so that the record, the
// last local user and the remote lock change together.
void Approvals::persist(const LocalAccount& account, const std::string& rorezovUser,
                        const std::string& userId, const std::string& sessionId,
                        const std::optional<DeviceRegistration>& registration, Mode mode) {
  const std::string key = lowerName(account.name);
  if (registration) {
    // A registration without a device secret, or with an empty one, leaves the stored secret
    // alone.
    if (registration->deviceSecret && !registration->deviceSecret->empty()) {
      store_.writeSecret(Store::deviceSecretAccount(account.name), *registration->deviceSecret);
    }
    store_.setOfflineSecret(registration->offlineSecret, account.name);
  }

  const Timestamp now = ctx_.nowSeconds();
  // The limit for offline failures comes from the registration if it is above zero: 10 gives 10,
  // while 0 or no registration gives the default in the state.
  store_.mutate([&](DaemonState& state) {
    const int64_t limit = registration && registration->offlineLimit > 0
                              ? registration->offlineLimit
                              : state.defaultOfflineLimit;
    auto it = state.users.find(key);
    UserRecord rec;
    // Starting from the existing record keeps the fields not set here, such as createdByClient and
    // rorezovPasswordChange. Building a new one would lose them and change how the next login is
    // treated.
    if (it != state.users.end()) {
      rec = it->second;
    } else {
      rec.serverDeviceId = state.deviceId;
      rec.enrolledAt = now;
    }
    rec.localUser = account.name;
    rec.localUid = account.uid;
    rec.rorezovUser = rorezovUser;
    // An empty id must not wipe one stored earlier.
    if (!userId.empty()) rec.rorezovUserId = userId;
    if (registration) {
      rec.userDeviceId = registration->userDeviceId;
      rec.serverDeviceId = registration->serverDeviceId;
    }
    // The session named by the registration wins over the one from the approval. If both are
    // empty, the record keeps its old session.
    std::string session =
        registration && registration->sessionId && !registration->sessionId->empty()
            ? *registration->sessionId
            : sessionId;
    if (!session.empty()) rec.sessionId = lowerName(session);
    // Every online approval gives back the full number of offline attempts.
    rec.offlineFailuresLeft = limit;
    rec.lastOnlineLogin = now;
    state.users[key] = std::move(rec);

    if (mode == Mode::login) state.lastLocalUser = account.name;
    // An online approval ends a remote lock of the same account.
    if (state.lockedLocalUser && lowerName(*state.lockedLocalUser) == key) {
      state.lockedLocalUser.reset();
    }
  });
}

void Approvals::applyAdmin(const LocalAccount& account, bool admin, const std::string& rorezovUser,
                           const std::string& userId, const std::string& provider) {
  // Nothing to change means no log line and no audit entry, so repeated logins under the same
  // policy stay silent.
  if (LocalAccounts::isAdmin(account.name) == admin) return;
  const char* change = admin ? "granted to" : "removed from";
  // On failure the method ends here, before the audit entry, so that the audit log records only
  // changes that took place. The approval itself still goes on.
  if (!LocalAccounts::setAdmin(account.name, admin)) {
    dlog().error("admin rights could not be %{public}s %{private}s", {change, account.name});
    return;
  }
  // Without the rights, an earlier sudo time stamp must not let sudo through any more.
  if (!admin) LocalAccounts::dropSudoCredentials(account.name);
  dlog().info("admin rights %{public}s %{private}s", {change, account.name});
  ctx_.record(Event::LocalAdminChanged, rorezovUser, userId, provider, "online", "login",
              admin ? "local_admin_granted" : "local_admin_removed", {{"localUser", account.name}},
              "macOS: local administrator rights " + std::string(change) + " " + account.name +
                  " (device policy)");
}

}  // namespace zuzudaz
