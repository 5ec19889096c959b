#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "daemon/broker/approvals.h"
#include "daemon/broker/broker_context.h"
#include "daemon/broker/sign_in_status.h"

namespace zuzudaz {

// Touch ID set-up and availability: the person's wish to turn it on, the key made after an
// approval, and whether an approval prompt may offer it.
class TouchIdSetup final : public SignInStatus::TouchIdOffer, public Approvals::TouchIdTurnOn {
 public:
  static constexpr std::chrono::seconds kTouchIdWishLifetime{600};
  static constexpr std::chrono::seconds kTouchIdAvailabilityCache{20};
  static constexpr std::chrono::seconds kTouchIdCheckWait{2};
  static constexpr std::chrono::seconds kTouchIdCreateWait{10};

  explicit TouchIdSetup(BrokerContext& context);

  // The agent command "touchIdSetup": records the console user's wish to turn Touch ID on.
  Dict touchIdSetupRequest();
  // After an approval in privilege mode: asks the account's session helper for a key when the
  // account's wish is younger than 600 s (the wish is used up either way).
  void turnOnTouchIdIfAsked(const LocalAccount& account, const std::string& rorezovUser,
                            const std::string& userId, const std::string& provider) override;
  // Whether an approval prompt may offer Touch ID: (state, reason), the state being "ready",
  // "setup" or "" (not offered).
  std::pair<std::string, std::string> touchIdEvaluate(const AppConfig& config,
                                                      const std::optional<UserRecord>& rec);
  // touchIdEvaluate's state; logs when the reason differs from the last one.
  std::string touchIdState(const AppConfig& config, const std::optional<UserRecord>& rec) override;
  // The Touch ID line of the command line's status; asks the helper afresh.
  std::string touchIdDiagnosis();
  // The helper's word on Touch ID in the uid's session, cached for 20 s (silence included).
  bool helperHasTouchId(uint32_t uid);
  // Removes the Touch ID fields of the record stored under the lower-cased name, if any. For a
  // caller that holds the store's lock (inside Store::mutate).
  static void clearTouchId(DaemonState& state, const std::string& localUser);

 private:
  BrokerContext& ctx_;
  Store& store_;
  platform::Clock& clock_;
};

}  // namespace zuzudaz
