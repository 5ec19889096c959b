#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/broker/audit_sink.h"
#include "daemon/broker/broker_tables.h"
#include "daemon/broker/helper_channel.h"
#include "daemon/core/app_config.h"
#include "daemon/core/daemon_state.h"
#include "daemon/service/rorezov_client.h"
#include "platform/base/clock.h"
#include "platform/base/random.h"

namespace zuzudaz {

class Store;

// What every part of the broker reaches: the store, the clock, randomness, the service client of
// a configuration, the audit trail, the session helpers and the broker's tables.
class BrokerContext {
 public:
  // Makes the service client for a configuration; none when the configuration cannot give one.
  using ClientFactory = std::function<std::optional<RorezovClient>(const AppConfig&)>;

  // Everything given must outlive the context.
  BrokerContext(Store& store, platform::Clock& clock, platform::Random& random,
                ClientFactory makeClient, AuditSink& audit, HelperChannel& helpers);
  BrokerContext(const BrokerContext&) = delete;
  BrokerContext& operator=(const BrokerContext&) = delete;

  Store& store() const { return store_; }
  platform::Clock& clock() const { return clock_; }
  platform::Random& random() const { return random_; }
  HelperChannel& helpers() const { return helpers_; }

  template <class Fn>
  auto withTables(Fn&& fn) {
    return tables_.withTables(std::forward<Fn>(fn));
  }

  std::optional<RorezovClient> client(const std::optional<AppConfig>& config) const;
  void record(AuditLog::EventType type, const std::string& user, const std::string& userId,
              const std::string& provider, std::string_view mode, std::string_view context,
              std::string_view reason, Dict extra,
              std::optional<std::string> description = std::nullopt) const;
  // A fresh random UUID in its standard text form.
  std::string newUuid(bool upperCase) const;
  Timestamp nowSeconds() const;

 private:
  Store& store_;
  platform::Clock& clock_;
  platform::Random& random_;
  ClientFactory makeClient_;
  AuditSink& audit_;
  HelperChannel& helpers_;
  BrokerTables tables_;
};

}  // namespace zuzudaz
