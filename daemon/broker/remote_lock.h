#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "daemon/broker/approvals.h"
#include "daemon/broker/broker_context.h"

namespace zuzudaz {

// Remote lock and unlock: the lock status of each user whose session helper is subscribed, and
// the release of the stored Mac password once the service verifiably lifted the lock.
class RemoteLock {
 public:
  RemoteLock(BrokerContext& context, Approvals& approvals);

  // For the lock monitor's queue only: true when the service reports a remote lock for the user
  // of `uid` and the lock has been recorded.
  bool checkLock(uint32_t uid);
  // The agent command "unlockPoll": "none", "pending", or "approved" with the stored password
  // once the service verifiably lifted the lock.
  Dict unlockPoll();

 private:
  // A service session that the lock-status request refused, and when to ask again.
  struct RefusedSession {
    std::string sessionId;
    platform::Clock::TimePoint retryAt;
  };

  BrokerContext& ctx_;
  Store& store_;
  platform::Clock& clock_;
  Approvals& approvals_;
  // Touched only on the lock monitor's serial queue, which keeps its accesses apart.
  std::map<uint32_t, RefusedSession> refusedSessions_;
};

}  // namespace zuzudaz
