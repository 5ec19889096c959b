// The broker: its parts, built once over one context and one set of tables.
#include "daemon/broker/broker.h"

namespace zuzudaz {

Broker::Broker(Store& store, platform::Clock& clock, platform::Random& random,
               ClientFactory makeClient, AuditSink& audit, const TenantAssets& assets,
               HelperChannel& helpers)
    : context_(store, clock, random, std::move(makeClient), audit, helpers),
      background_(clock),
      touchIdSetup_(context_),
      status_(context_, touchIdSetup_, assets),
      approvals_(context_, touchIdSetup_),
      qr_(context_, status_, approvals_),
      enrolment_(context_, approvals_),
      push_(context_, background_, approvals_),
      offline_(context_),
      touchIdApproval_(context_, background_, approvals_),
      lock_(context_, approvals_),
      accounts_(context_) {}

// The parts' tasks reach the parts: they end before any part goes.
Broker::~Broker() { background_.stop(); }

}  // namespace zuzudaz
