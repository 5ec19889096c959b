#pragma once

// The biometry stand-in over a Device: prompts end as the device's state says, on a framework
// thread of their own; signing keys are P-256 keys whose blob is the PKCS#8 key sealed with
// AES-256-GCM under the device key, bound to the access-control flags and, for keys tied to the
// current fingerprints, to the enrolled-fingerprint state at creation.

#include <memory>

#include "platform/biometry/biometry.h"
#include "platform/biometry/device.h"

namespace platform::biometry {

class StandInBiometry final : public Biometry {
 public:
  // `device` must outlive this object and every context it made.
  explicit StandInBiometry(Device& device);
  ~StandInBiometry() override;

  std::shared_ptr<AuthenticationContext> newContext() override;
  bool isSecureEnclaveAvailable() override;
  std::optional<AccessControl> createAccessControl(Accessibility accessibility, uint64_t flags,
                                                   Error* error) override;
  std::unique_ptr<SigningKey> generateSigningKey(const AccessControl& accessControl,
                                                 Error* error) override;
  std::unique_ptr<SigningKey> restoreSigningKey(std::string_view data,
                                                std::shared_ptr<AuthenticationContext> context,
                                                Error* error) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::biometry
