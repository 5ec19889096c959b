// The broker: its parts, built once over one context and one set of tables.
#include "daemon/broker/broker.h"

namespace zuzudaz {

Broker::Broker(Store& store, platform::Clock& clock, platform::Random& random,
               ClientFactory makeClient, Hooks hooks)
    : context_(store, clock, random, std::move(makeClient), std::move(hooks.audit),
               std::move(hooks.helpers)),
      background_(clock),
      touchIdSetup_(context_),
      status_(context_,
              hooks.touchIdState ? std::move(hooks.touchIdState)
                                 : [this](const AppConfig& config,
                                          const std::optional<UserRecord>& rec) {
                                     return touchIdSetup_.touchIdState(config, rec);
                                   },
              hooks.hasLogo ? std::move(hooks.hasLogo) : [] { return false; }),
      approvals_(context_, hooks.turnOnTouchIdIfAsked
                               ? std::move(hooks.turnOnTouchIdIfAsked)
                               : [this](const LocalAccount& account,
                                        const std::string& rorezovUser,
                                        const std::string& userId, const std::string& provider) {
                                   touchIdSetup_.turnOnTouchIdIfAsked(account, rorezovUser,
                                                                      userId, provider);
                                 }),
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
