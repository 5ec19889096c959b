#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/broker/approvals.h"
#include "daemon/broker/broker_context.h"
#include "platform/directory/password_throttle.h"

namespace zuzudaz {

// Enrolment of a Mac account: the one password that completes a grant, by linking an existing
// account with its macOS password, or by creating an account or re-syncing its password with the
// person's Rorezov password.
class Enrolment {
 public:
  Enrolment(BrokerContext& context, Approvals& approvals);

  // The agent command "enroll": completes a grant with one password.
  Dict enroll(const std::string& grant, const std::string& user, const std::string& password);

 private:
  Dict enrollLink(const Grant& grant, const std::string& gid, const std::string& user,
                  const std::string& password);
  Dict enrollWithRorezovPassword(const Grant& grant, const std::string& gid,
                                 const std::string& password);
  // Marks the grant in use before its completion writes anything, waiting while an overlapping
  // request completes it; false when it is no longer there (completed or used up).
  bool claimGrant(const std::string& gid);
  // Ends a claim: the grant is gone once completed, and stays, with every attempt counted
  // meanwhile, after a completion that failed.
  void releaseGrant(const std::string& gid, bool completed);

  BrokerContext& ctx_;
  Store& store_;
  platform::Clock& clock_;
  Approvals& approvals_;
  // Typed Mac passwords of each account, failed across grants: every approval may bring a fresh
  // grant, so only the account's own count holds guessing back.
  platform::directory::TypedPasswordThrottle typedPasswords_;
  // Counts the ends of grant claims, so that a request waiting for a grant in use wakes up.
  std::mutex releasedMutex_;
  std::condition_variable released_;
  uint64_t releases_ = 0;
};

}  // namespace zuzudaz
