// Push approval: the request that a person approves in the phone app, run as a background job
// whose reply the plug-in polls, and the broker's background tasks.
#include "daemon/broker/push_approval.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "daemon/core/store.h"
#include "platform/text/text.h"
#include "protocol/messages.h"

namespace zuzudaz {

using TimePoint = platform::Clock::TimePoint;

using Event = AuditLog::EventType;

namespace {

Dict refused(const char* message) { return {{"ok", "false"}, {"message", message}}; }

}  // namespace

PushApproval::PushApproval(BrokerContext& context, BackgroundTasks& background,
                           Approvals& approvals)
    : ctx_(context),
      store_(context.store()),
      clock_(context.clock()),
      background_(background),
      approvals_(approvals) {}

// --- The agent commands ----------------------------------------------------------------------

Dict PushApproval::pushStart(Mode mode, const std::string& user) {
  auto serviceClient = ctx_.client(store_.config());
  if (!serviceClient) return refused(protocol::messages::kNotConfigured);

  const DaemonState state = store_.snapshot();
  const std::string_view typed = platform::text::trimWhiteSpace(user);

  std::optional<std::string> name;
  if (mode == Mode::privilege) {
    // An approval prompt is always about the person at the console, whatever the request names.
    if (auto console = LocalAccounts::consoleUser()) name = console->name;
  } else if (typed.empty()) {
    name = state.lastLocalUser;
  } else {
    auto account = LocalAccounts::record(typed);
    if (!account || state.user(account->name) == nullptr) {
      return refused(protocol::messages::kAccountNotLinked);
    }
    name = account->name;
  }
  const UserRecord* found = name ? state.user(*name) : nullptr;
  if (found == nullptr) {
    return refused(protocol::messages::kSignInOnceForPush);
  }
  const UserRecord record = *found;

  const TimePoint now = clock_.now();
  const std::string key = lowerName(record.localUser);
  const bool cooling = ctx_.withTables([&](Tables& t) {
    auto it = t.lastPush.find(key);
    // A clock set back gives a negative difference, which counts as too soon as well.
    if (it != t.lastPush.end() && now - it->second < kPushCooldown) return true;
    t.lastPush[key] = now;
    return false;
  });
  if (cooling) return refused(protocol::messages::kPushTooSoon);

  auto job = std::make_shared<PushJob>();
  job->created = now;
  const std::string id = ctx_.newUuid(true);
  ctx_.withTables([&](Tables& t) {
    std::erase_if(t.pushes, [&](auto& entry) {
      if (now - entry.second->created < kForgetAfter) return false;
      entry.second->scrub();
      return true;
    });
    t.pushes[id] = job;
  });

  background_.run([this, c = *serviceClient, record, mode, job, deviceId = state.deviceId] {
    runPush(c, record, mode, job, deviceId);
  });

  return {{"ok", "true"},
          {"id", id},
          {"pushUser", record.rorezovUser},
          {"pushUserName", LocalAccounts::displayName(record.localUser)}};
}

Dict PushApproval::pushPoll(Tables& tables, const std::string& id) {
  // A finished reply may hold a Mac password: it is kept only until a poll has read it, and no
  // job outlives 600 s even when no further push starts.
  const TimePoint now = clock_.now();
  std::erase_if(tables.pushes, [&](auto& entry) {
    if (now - entry.second->created < kForgetAfter) return false;
    entry.second->scrub();
    return true;
  });
  return takeReply(tables.pushes, id);
}

void PushApproval::pushCancel(Tables& tables, const std::string& id) {
  auto it = tables.pushes.find(id);
  if (it == tables.pushes.end()) return;
  it->second->cancelled = true;
  // Nobody reads a cancelled job's reply again; a reply its task still stores is scrubbed when
  // the task lets go of the job.
  it->second->scrub();
  tables.pushes.erase(it);
}

// --- The job's task --------------------------------------------------------------------------

void PushApproval::runPush(const RorezovClient& client, const UserRecord& record, Mode mode,
                           const std::shared_ptr<PushJob>& job, const std::string& deviceId) {
  const std::string context(zuzudaz::rawValue(mode));
  auto setReply = [&](Dict reply) {
    ctx_.withTables([&](Tables&) { job->reply = std::move(reply); });
  };
  auto cancelled = [&] { return ctx_.withTables([&](Tables&) { return job->cancelled; }); };
  auto audit = [&](std::string_view reason, std::string_view stage) {
    ctx_.record(Event::UserLoginErrorWithMFA, record.rorezovUser, record.rorezovUserId, "Push",
                "online", context, reason, {{"stage", std::string(stage)}});
  };
  auto tooOld = [&] { return clock_.now() - job->created >= kPushMaxAge; };
  auto timeOut = [&] {
    setReply({{"state", "timeout"}, {"message", protocol::messages::kPushNoAnswer}});
  };

  // These outcomes are stored even when the job was cancelled meanwhile.
  std::string authenticatorId;
  const auto lookup = client.mobileAuthenticatorId(record.rorezovUser);
  if (std::holds_alternative<RorezovClient::AuthenticatorLookup::Unreachable>(lookup.value)) {
    audit("server_unreachable", "mfa_options");
    setReply({{"state", "error"},
              {"offline", "true"},
              {"message", protocol::messages::kUseOfflineCode}});
    return;
  }
  if (const auto* found = std::get_if<RorezovClient::AuthenticatorLookup::Found>(&lookup.value)) {
    authenticatorId = found->id;
  } else {
    audit("push_not_configured", "mfa_options");
    setReply({{"state", "error"}, {"message", protocol::messages::kNoAuthenticator}});
    return;
  }

  if (tooOld()) return timeOut();
  std::optional<std::string> usageId;
  int failures = 0;
  while (true) {
    if (cancelled()) return;
    const TimePoint started = clock_.now();
    const PushResult round = client.pushRound(authenticatorId, usageId, deviceId);

    if (const auto* pending = std::get_if<PushResult::Pending>(&round.value)) {
      setReply({{"state", "pending"}, {"waited", "true"}});
      usageId = pending->usageId;
      // The service holds a pending round until the phone answers; one that comes back at once
      // would otherwise have the next round follow without any pause.
      if (clock_.now() - started < kPushRoundFloor &&
          !background_.pauseUntil(started + kPushRoundFloor)) {
        return;
      }
      if (tooOld()) return timeOut();
      continue;
    }
    if (const auto* approved = std::get_if<PushResult::Approved>(&round.value)) {
      if (cancelled()) return;
      Dict reply = approvals_.finishApproval(client, record.rorezovUser, approved->userId,
                                             approved->sessionId, mode, record.localUser, "Push",
                                             std::nullopt, approved->decision);
      setReply(std::move(reply));
      return;
    }
    if (const auto* declined = std::get_if<PushResult::Declined>(&round.value)) {
      setReply({{"state", "declined"}, {"message", declined->message}});
      return;
    }
    // A round without an answer.
    if (failures == kPushFailedRounds - 1) {
      audit("server_unreachable", "mfa_request");
      setReply({{"state", "error"}, {"message", protocol::messages::kServerUnreachable}});
      return;
    }
    ++failures;
    if (!background_.pauseUntil(clock_.now() + kPushFailurePause)) return;
    if (tooOld()) return timeOut();
  }
}

}  // namespace zuzudaz
