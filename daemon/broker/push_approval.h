#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "daemon/broker/approvals.h"
#include "daemon/broker/background_tasks.h"
#include "daemon/broker/broker_context.h"

namespace zuzudaz {

// Push approval: the request that a person approves in the phone app, run as a background job
// whose reply the plug-in polls.
class PushApproval {
 public:
  static constexpr std::chrono::seconds kPushCooldown{15};
  static constexpr std::chrono::seconds kPushMaxAge{180};
  static constexpr std::chrono::seconds kPushFailurePause{2};
  static constexpr std::chrono::seconds kPushRoundFloor{1};
  static constexpr int kPushFailedRounds = 6;

  PushApproval(BrokerContext& context, BackgroundTasks& background, Approvals& approvals);

  // The agent command "pushStart": checks the account and the cooldown, starts the job's task on
  // the global concurrent queue and answers at once with the job's id.
  Dict pushStart(Mode mode, const std::string& user);
  // The agent command "pushPoll", run inside withTables(): the job's current reply, or "expired".
  // A finished job is dropped once its final reply has been read.
  Dict pushPoll(Tables& tables, const std::string& id);
  // The agent command "pushCancel", run inside withTables(): the job's task stops at its next
  // check and the job leaves the table at once.
  void pushCancel(Tables& tables, const std::string& id);

 private:
  // The task of one push job.
  void runPush(const RorezovClient& client, const UserRecord& record, Mode mode,
               const std::shared_ptr<PushJob>& job, const std::string& deviceId);

  BrokerContext& ctx_;
  Store& store_;
  platform::Clock& clock_;
  BackgroundTasks& background_;
  Approvals& approvals_;
};

}  // namespace zuzudaz
