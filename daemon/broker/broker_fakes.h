#pragma once

// Stand-ins for what the broker and the agent service reach besides the store: the tenant's
// assets, the console restore, an audit trail that keeps nothing and no service clients.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/broker/audit_sink.h"
#include "daemon/broker/broker.h"
#include "daemon/broker/broker_context.h"
#include "daemon/broker/console_restore.h"
#include "daemon/service/tenant_assets.h"

namespace broker_test {

// The tenant's texts and logo as the test sets them; the languages asked for, in order.
class FakeAssets : public zuzudaz::TenantAssets {
 public:
  Texts texts(std::string_view language) const override {
    asked.emplace_back(language);
    return textsFor ? textsFor(std::string(language)) : Texts{};
  }
  std::optional<std::string> logo() const override { return held; }
  void refreshNow() override { ++refreshes; }

  std::function<Texts(const std::string& lang)> textsFor;
  std::optional<std::string> held;
  mutable std::vector<std::string> asked;
  std::atomic<int> refreshes{0};  // asked for on the server's work queue
};

class CountingRestore : public zuzudaz::ConsoleRestore {
 public:
  void startConsoleRestore() override { ++starts; }
  int starts = 0;
};

// An audit trail for tests that do not read it.
class DroppedAudit : public zuzudaz::AuditSink {
 public:
  void record(const zuzudaz::AuditEvent&) override {}
};

// A broker whose answer to the lock monitor the test scripts; unscripted, the broker answers.
class ScriptedLockBroker : public zuzudaz::Broker {
 public:
  using Broker::Broker;
  bool checkLock(uint32_t uid) override { return script ? script(uid) : Broker::checkLock(uid); }
  std::function<bool(uint32_t uid)> script;
};

// Service clients for tests that never reach the service: there are none.
inline zuzudaz::BrokerContext::ClientFactory noClient() {
  return [](const zuzudaz::AppConfig&) { return std::optional<zuzudaz::RorezovClient>(); };
}

}  // namespace broker_test
