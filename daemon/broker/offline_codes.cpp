// Offline codes: the six-digit code of the phone app, checked against the account's offline
// secret without the configuration or the service, with an allowance of wrong codes and no step
// accepted twice.
#include "daemon/broker/offline_codes.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "daemon/core/store.h"
#include "daemon/core/totp.h"
#include "platform/base/base32.h"
#include "platform/text/text.h"
#include "protocol/messages.h"

namespace zuzudaz {

using TimePoint = platform::Clock::TimePoint;

using Event = AuditLog::EventType;

namespace {

constexpr int64_t kStepSeconds = 30;
constexpr int64_t kWindow = 2;  // steps either side of the current one

Dict refused(const char* message) { return {{"ok", "false"}, {"message", message}}; }

const char* const kNotSetUp = protocol::messages::kOfflineNotSetUp;
const char* const kLocked = protocol::messages::kOfflineLocked;
const char* const kInvalid = protocol::messages::kInvalidOfflineCode;
const char* const kOutOfDate = protocol::messages::kPasswordOutdated;

// How the live record judged a request: its code's step taken, or a wrong code counted.
enum class Verdict { accepted, wrong, locked, unlinked };

}  // namespace

OfflineCodes::OfflineCodes(BrokerContext& context)
    : ctx_(context), store_(context.store()), clock_(context.clock()) {}

Dict OfflineCodes::offline(const std::string& user, const std::string& code, Mode mode) {
  const DaemonState state = store_.snapshot();
  const std::string typed(platform::text::trimWhiteSpace(user));

  // The person may type the Mac account's name, the Rorezov user name or another name of the
  // account.
  const UserRecord* found = state.user(typed);
  if (found == nullptr) {
    for (const auto& [key, r] : state.users) {
      if (platform::text::equalIgnoringCase(r.rorezovUser, typed)) {
        found = &r;
        break;
      }
    }
  }
  if (found == nullptr) {
    if (auto account = LocalAccounts::record(typed)) found = state.user(account->name);
  }
  if (found == nullptr) return refused(kNotSetUp);
  const UserRecord record = *found;
  const std::string key = lowerName(record.localUser);

  std::optional<std::string> secret;
  if (auto text = store_.readSecret(Store::offlineSecretAccount(key))) {
    secret = platform::Base32::decode(*text);
  }
  if (!secret) return refused(kNotSetUp);

  const std::string context(zuzudaz::rawValue(mode));
  auto audit = [&](Event type, std::string_view reason) {
    ctx_.record(type, record.rorezovUser, record.rorezovUserId, "Offline", "offline", context,
                reason, {{"localUser", record.localUser}});
  };
  auto lockedOut = [&] {
    audit(Event::OfflineAuthLocked, "offline_limit_exceeded");
    return refused(kLocked);
  };
  if (record.offlineFailuresLeft <= 0) return lockedOut();

  // Only numbers count: blanks, hyphens and the like between the digit groups fall away.
  const std::string digits = platform::text::numericCharacters(code);
  std::optional<int64_t> matched;
  if (platform::text::characterCount(digits) == 6) {
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    const int64_t q = seconds / kStepSeconds;
    for (int64_t step = q - kWindow; step <= q + kWindow; ++step) {
      if (step <= record.lastOfflineStep) continue;
      if (TOTP::code(*secret, step) == digits) {
        matched = step;
        break;
      }
    }
  }

  // The copy above may be stale: an overlapping request can have used the step or the last wrong
  // code meanwhile. The live record decides, so that no step is accepted twice, the last step
  // never moves back and the allowance never goes below zero.
  const Verdict verdict = store_.mutate([&](DaemonState& s) {
    UserRecord* live = s.user(key);
    if (live == nullptr) return matched ? Verdict::unlinked : Verdict::wrong;
    if (live->offlineFailuresLeft <= 0) return Verdict::locked;
    if (matched && *matched > live->lastOfflineStep) {
      live->lastOfflineStep = *matched;
      return Verdict::accepted;
    }
    --live->offlineFailuresLeft;
    return Verdict::wrong;
  });

  switch (verdict) {
    case Verdict::unlinked:
      return refused(kNotSetUp);
    case Verdict::locked:
      return lockedOut();
    case Verdict::wrong:
      dlog().info("offline code rejected");
      audit(Event::UserLoginErrorWithMFA, "offline_code_invalid");
      return refused(kInvalid);
    case Verdict::accepted:
      break;
  }

  // The step stays used even when the stored password turns out to be out of date.
  auto password = store_.readSecret(Store::passwordAccount(key));
  if (!password || !LocalAccounts::verify(record.localUser, *password)) {
    audit(Event::UserLoginError, "local_password_changed");
    return refused(kOutOfDate);
  }
  dlog().info("offline sign-in accepted");
  audit(Event::UserLoginSuccessWithMFA, "offline_code");
  return {{"ok", "true"}, {"user", record.localUser}, {"password", *password}};
}

}  // namespace zuzudaz
