#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "daemon/broker/approvals.h"
#include "daemon/broker/background_tasks.h"
#include "daemon/broker/broker_context.h"

namespace zuzudaz {

// Touch ID approval: a job in which the console user's session helper signs a fresh challenge
// after a fingerprint check, and the service has the last word on the device and the session.
class TouchIdApproval {
 public:
  static constexpr std::chrono::seconds kTouchIdJobLifetime{600};
  static constexpr std::chrono::seconds kTouchIdSignWait{120};
  static constexpr std::chrono::seconds kTouchIdCancelWait{2};

  TouchIdApproval(BrokerContext& context, BackgroundTasks& background, Approvals& approvals);

  // The agent command "touchIdStart": starts a job in which the console user's session helper
  // signs a fresh challenge after a fingerprint check; answers at once with the job's id.
  Dict touchIdStart(const std::string& reason);
  // The agent command "touchIdPoll", run inside withTables(): "pending", the final answer (once),
  // or "expired".
  Dict touchIdPoll(Tables& tables, const std::string& id);
  // The agent command "touchIdCancel": drops the job and tells its helper; always {"ok": "true"}.
  Dict touchIdCancel(const std::string& id);

 private:
  // The background run of one approval; its final reply. `publicKey` holds the 64 raw bytes of
  // the stored key, already checked.
  Dict runTouchId(const std::string& id, const std::shared_ptr<TouchIdJob>& job,
                  const RorezovClient& client, const UserRecord& rec, const std::string& publicKey,
                  const std::string& reason);

  BrokerContext& ctx_;
  Store& store_;
  platform::Clock& clock_;
  BackgroundTasks& background_;
  Approvals& approvals_;
};

}  // namespace zuzudaz
