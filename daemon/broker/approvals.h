#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "daemon/broker/broker_context.h"

namespace zuzudaz {

// The end of every online approval (QR, push, Touch ID, lock monitor): the device registration,
// the Mac account that belongs to the approving identity, its stored password, the user record,
// the grants that still need a password, and the device policy's administrator flag.
class Approvals {
 public:
  // After an approval in privilege mode: creates the Touch ID key when the person asked for it.
  class TouchIdTurnOn {
   public:
    virtual ~TouchIdTurnOn() = default;
    virtual void turnOnTouchIdIfAsked(const LocalAccount& account, const std::string& rorezovUser,
                                      const std::string& userId, const std::string& provider) = 0;
  };

  static constexpr std::chrono::seconds kGrantLifetime{300};
  static constexpr int64_t kGrantAttempts = 5;

  // Everything given must outlive the approvals.
  Approvals(BrokerContext& context, TouchIdTurnOn& touchId);

  // Ends an online approval: registers this Mac for the person, finds the Mac account and answers
  // "approved" with its stored password, "enroll" with a grant, or "error".
  Dict finishApproval(const RorezovClient& client, const std::string& rorezovUser,
                      const std::string& userId, const std::string& sessionId, Mode mode,
                      const std::optional<std::string>& target, const std::string& provider,
                      const std::optional<SigninProfile>& profile,
                      const std::optional<LocalAccountDecision>& decision);
  // Writes the user record of an approved account and the secrets of its registration.
  void persist(const LocalAccount& account, const std::string& rorezovUser,
               const std::string& userId, const std::string& sessionId,
               const std::optional<DeviceRegistration>& registration, Mode mode);
  // Brings the account's membership in the group admin in line with the device policy.
  void applyAdmin(const LocalAccount& account, bool admin, const std::string& rorezovUser,
                  const std::string& userId, const std::string& provider);

 private:
  // Stores a new grant (dropping those of 300 s or more) and answers "enroll" with it.
  Dict makeGrant(GrantKind kind, const std::optional<std::string>& fixedLocal,
                 const std::string& shownUser, const std::string& rorezovUser,
                 const std::string& userId, const std::string& sessionId,
                 const std::optional<DeviceRegistration>& registration, Mode mode,
                 const std::string& provider, const std::optional<SigninProfile>& profile,
                 const std::optional<LocalAccountDecision>& decision);

  BrokerContext& ctx_;
  Store& store_;
  platform::Clock& clock_;
  TouchIdTurnOn& touchId_;
};

}  // namespace zuzudaz
