// QR sign-in: the code the phone app scans, and the polls that turn the service's answer into the
// reply of the sign-in window or the approval prompt.
#include "daemon/broker/qr_sign_in.h"

#include <string>
#include <type_traits>
#include <variant>

#include "daemon/core/store.h"
#include "protocol/messages.h"

namespace zuzudaz {

using TimePoint = platform::Clock::TimePoint;

using Event = AuditLog::EventType;

QRSignIn::QRSignIn(BrokerContext& context, const SignInStatus& status, Approvals& approvals)
    : ctx_(context),
      store_(context.store()),
      clock_(context.clock()),
      status_(status),
      approvals_(approvals) {}

// Asks the service for a sign-in token under a fresh nonce, keeps both as a session under a new
// id, and hands back that id with the text for the QR code. qrPoll() later finds the session by
// the id. The nonce stays in the session and is not part of the reply. The table is touched only
// after the service has answered, so a failed call leaves no session behind.
Dict QRSignIn::qrStart(Mode mode) {
  auto config = store_.config();
  auto serviceClient = ctx_.client(config);
  if (!serviceClient) {
    return {{"ok", "false"}, {"message", protocol::messages::kNotConfigured}};
  }
  if (status_.offlineOnly(*config, store_.snapshot())) {
    return {{"ok", "false"}, {"message", "Use your offline code."}};
  }

  const std::string nonce = ctx_.newUuid(false);
  const std::string deviceId = store_.withState([](const DaemonState& s) { return s.deviceId; });
  auto token = serviceClient->startSignin(deviceId, nonce);
  // The request frame has logged the failed call; the plug-in offers the offline code.
  if (!token) return {{"ok", "false"}, {"offline", "true"}};

  const std::string id = ctx_.newUuid(true);
  std::optional<std::string> target;
  // The person at the console is fixed when the code is made, so a change of console user before
  // the approval does not change the target. It stays empty in other modes, or when nobody is at
  // the console.
  if (mode == Mode::privilege) {
    if (auto console = LocalAccounts::consoleUser()) target = console->name;
  }
  const TimePoint now = clock_.now();
  ctx_.withTables([&](Tables& t) {
    // Sessions that were never polled to an end are dropped here, at the next start.
    std::erase_if(t.qr,
                  [&](const auto& entry) { return now - entry.second.created >= kForgetAfter; });
    t.qr[id] = QRSession{*token, nonce, now, mode, target};
  });

  // Read by the phone app as it stands: no part is percent-encoded.
  std::string payload = "rorezov://passwordless/" + *token +
                        "?t=" + serviceClient->config().TenantId +
                        "&url=" + serviceClient->baseURL();
  return {{"ok", "true"}, {"id", id}, {"payload", payload}};
}

// Answers "expired" alike for an unknown id, a finished session and one past its lifetime. Only a
// pending result keeps the session for another poll.
Dict QRSignIn::qrPoll(const std::string& id) {
  const Dict expired = {{"state", "expired"}};
  // The session is copied out, so the service call below runs outside withTables() and does not
  // depend on the entry still being there.
  auto session = ctx_.withTables([&](Tables& t) -> std::optional<QRSession> {
    auto it = t.qr.find(id);
    if (it == t.qr.end()) return std::nullopt;
    return it->second;
  });
  if (!session) return expired;

  auto serviceClient = ctx_.client(store_.config());
  // The session is kept here, so the same id can be polled again once a client is available.
  if (!serviceClient) return expired;

  auto forget = [&] { ctx_.withTables([&](Tables& t) { t.qr.erase(id); }); };
  // Exactly 140 s still polls.
  if (clock_.now() - session->created > kQRLifetime) {
    forget();
    return expired;
  }

  SigninPoll poll = serviceClient->pollSignin(session->token, session->nonce);
  const std::string context(zuzudaz::rawValue(session->mode));
  return std::visit(
      [&](const auto& result) -> Dict {
        using T = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<T, SigninPoll::Pending>) {
          return {{"state", "pending"}};
        } else if constexpr (std::is_same_v<T, SigninPoll::Rejected>) {
          forget();
          ctx_.record(Event::UserLoginError, "", "", "QR", "online", context, "signin_rejected",
                      {{"stage", "signin_poll"}, {"code", std::to_string(result.reason)}});
          return {{"state", "error"}, {"message", result.message}};
        } else if constexpr (std::is_same_v<T, SigninPoll::Failed>) {
          forget();
          // The message text alone decides whether this is audited, so the phrase must match the
          // client's wording.
          if (result.message.find("could not be verified") != std::string::npos) {
            ctx_.record(Event::UserLoginErrorWithMFA, "", "", "QR", "online", context,
                        "signature_invalid", {{"stage", "signin_poll"}});
          }
          return {{"state", "error"}, {"message", result.message}};
        } else {
          // Dropped before the approval is finished, so a later poll with this id gets "expired"
          // instead of finishing it again.
          forget();
          dlog().info("QR approval verified for %{private}s", {result.userName});
          return approvals_.finishApproval(*serviceClient, result.userName, result.userId,
                                           result.sessionId, session->mode, session->target, "QR",
                                           result.profile, result.decision);
        }
      },
      poll.value);
}

}  // namespace zuzudaz
