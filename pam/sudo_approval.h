#pragma once

// What the PAM module does for `sudo`: its authentication step becomes a request for the sudo
// approval right, which the approval prompt answers. The module file only wires the PAM entry
// points to this.

#include <security/pam_modules.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/authorization/authorization.h"
#include "platform/system/audit_session.h"

namespace pam_ziruvod {

// The PAM data that the plain call leaves when the approval was denied or cancelled; only its
// presence counts. While it is there the plain call asks nothing and the gate refuses.
inline constexpr const char* kDeclinedKey = "com.ziruvod.identity.declined";
inline constexpr const char* kSudoRight = "com.ziruvod.identity.sudo";
inline constexpr std::string_view kGateArgument = "gate";

inline constexpr std::string_view kApproved = "sudo approved with Ziruvod Identity";
inline constexpr std::string_view kGateRefused =
    "Ziruvod approval not given; password fallback is turned off";
// Followed by " (<status>)".
inline constexpr std::string_view kNotGiven = "Ziruvod approval not given";

// True when some module argument is exactly "gate"; null entries are skipped.
bool gateRequested(int argc, const char* const* argv);

// Everything the module asks of the system, one member per call it makes, so that tests can
// stand in for each.
class ModuleEnvironment {
 public:
  virtual ~ModuleEnvironment() = default;

  // pam_get_user without a prompt; nullopt when it fails or gives no name.
  virtual std::optional<std::string> pamUser() = 0;
  // pam_get_data of the declined marker: true when the call succeeds with non-null data.
  virtual bool declinedMarkerSet() = 0;
  // pam_set_data of the declined marker (its own key as the data, no cleanup); the outcome is
  // not looked at.
  virtual void setDeclinedMarker() = 0;
  // The account's uid from the password database; nullopt when the lookup fails or finds nothing.
  virtual std::optional<uint32_t> accountUid(const std::string& name) = 0;
  // getaudit_addr into a zero-filled record; nullopt when the call fails.
  virtual std::optional<auditinfo_addr_t> auditSession() = 0;
  // The uid of the person logged in at the console; nullopt when no one is.
  virtual std::optional<uint32_t> consoleUid() = 0;
  // getuid(): the real uid of the calling process.
  virtual uint32_t realUid() = 0;

  virtual OSStatus authorizationCreate(AuthorizationRef* authorization) = 0;
  virtual OSStatus authorizationCopyRights(AuthorizationRef authorization,
                                           const AuthorizationRights* rights,
                                           AuthorizationFlags flags) = 0;
  virtual void authorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) = 0;

  // One line of the module's log at the default level.
  virtual void log(std::string_view message) = 0;
};

// pam_sm_authenticate over an environment. Never throws: any failure of its own is PAM_IGNORE.
int authenticate(ModuleEnvironment& environment, int argc, const char* const* argv) noexcept;

// pam_sm_authenticate over the real system and the PAM handle.
int authenticate(pam_handle_t* pamh, int argc, const char* const* argv) noexcept;

}  // namespace pam_ziruvod
