// What every part of the broker reaches.
#include "daemon/broker/broker_context.h"

#include <chrono>

#include "daemon/core/store.h"

namespace zuzudaz {

// Binds the broker to its surroundings by reference, owning only the client factory and the tables
// built over the same store, and turns them into ready-made clients, audit events, UUIDs and
// whole-second times.
BrokerContext::BrokerContext(Store& store, platform::Clock& clock, platform::Random& random,
                             ClientFactory makeClient, AuditSink& audit, HelperChannel& helpers)
    : store_(store),
      clock_(clock),
      random_(random),
      makeClient_(std::move(makeClient)),
      audit_(audit),
      helpers_(helpers),
      tables_(store) {}

// An absent configuration and a factory that declines both give nullopt, so callers cannot tell
// the two apart.
std::optional<RorezovClient> BrokerContext::client(const std::optional<AppConfig>& config) const {
  if (!config) return std::nullopt;
  return makeClient_(*config);
}

void BrokerContext::record(AuditLog::EventType type, const std::string& user,
                           const std::string& userId, const std::string& provider,
                           std::string_view mode, std::string_view context, std::string_view reason,
                           Dict extra, std::optional<std::string> description) const {
  AuditEvent event;
  event.type = type;
  event.user = user;
  event.userId = userId;
  event.provider = provider;
  // The views are copied into owned strings, so the event does not depend on the caller's buffers.
  event.mode = std::string(mode);
  event.context = std::string(context);
  event.reason = std::string(reason);
  event.description = std::move(description);
  event.extra = std::move(extra);
  audit_.record(event);
}

std::string BrokerContext::newUuid(bool upperCase) const { return random_.uuid(upperCase); }

Timestamp BrokerContext::nowSeconds() const {
  // Floor rounds towards the past, never ahead of the clock: 12.999 s becomes 12 s.
  return std::chrono::floor<std::chrono::seconds>(clock_.now());
}

}  // namespace zuzudaz
