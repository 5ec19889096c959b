#include "pam/sudo_approval.h"

#include <security/pam_modules.h>

#include <string>

namespace pam_ziruvod {
namespace {

// Frees the authorization with its rights destroyed however the request ends, so that no approval
// carries over to the next `sudo`.
class AuthorizationHold {
 public:
  AuthorizationHold(ModuleEnvironment& environment, AuthorizationRef authorization)
      : environment_(environment), authorization_(authorization) {}
  ~AuthorizationHold() {
    try {
      environment_.authorizationFree(authorization_, kAuthorizationFlagDestroyRights);
    } catch (...) {
      // Nothing is left to do for an authorization that cannot even be released.
    }
  }
  AuthorizationHold(const AuthorizationHold&) = delete;
  AuthorizationHold& operator=(const AuthorizationHold&) = delete;

 private:
  ModuleEnvironment& environment_;
  AuthorizationRef authorization_;
};

// The outcome never depends on whether its log line could be written.
void logQuietly(ModuleEnvironment& environment, std::string_view message) noexcept {
  try {
    environment.log(message);
  } catch (...) {
  }
}

void logNotGiven(ModuleEnvironment& environment, OSStatus status) noexcept {
  try {
    environment.log(std::string(kNotGiven) + " (" + std::to_string(status) + ")");
  } catch (...) {
  }
}

int gate(ModuleEnvironment& environment) {
  if (!environment.declinedMarkerSet()) return PAM_IGNORE;
  logQuietly(environment, kGateRefused);
  return PAM_AUTH_ERR;
}

// True when this `sudo` may be put to the approval prompt: a known user, in a graphical login
// session of their own, at the console, running `sudo` themselves.
bool applicable(ModuleEnvironment& environment) {
  auto user = environment.pamUser();
  if (!user || user->empty()) return false;
  auto uid = environment.accountUid(*user);
  if (!uid) return false;
  auto session = environment.auditSession();
  if (!session || (session->ai_flags & AU_SESSION_FLAG_HAS_GRAPHIC_ACCESS) == 0 ||
      session->ai_auid != *uid) {
    return false;
  }
  // The prompt is answered by the person at the console, as their own account: they must never
  // approve another user's `sudo`.
  auto console = environment.consoleUid();
  if (!console || *console != *uid) return false;
  return environment.realUid() == *uid;
}

OSStatus requestSudoRight(ModuleEnvironment& environment, bool& created) {
  AuthorizationRef authorization = nullptr;
  created = environment.authorizationCreate(&authorization) == errAuthorizationSuccess &&
            authorization != nullptr;
  if (!created) return errAuthorizationInternal;
  AuthorizationHold hold(environment, authorization);
  AuthorizationItem item{kSudoRight, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  // Blocks until the prompt ends; the person may take as long as they like.
  return environment.authorizationCopyRights(
      authorization, &rights,
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights);
}

int plain(ModuleEnvironment& environment) {
  // `sudo` runs its stack again after a failed try, on the same handle: a person who said no
  // once is not asked again within that `sudo`.
  if (environment.declinedMarkerSet()) return PAM_IGNORE;
  if (!applicable(environment)) return PAM_IGNORE;
  bool created = false;
  OSStatus status = requestSudoRight(environment, created);
  if (!created) return PAM_IGNORE;
  if (status == errAuthorizationSuccess) {
    logQuietly(environment, kApproved);
    return PAM_SUCCESS;
  }
  // Only the person's own "no" stops `sudo` at the gate; any other failure lets the rest of the
  // stack decide.
  if (status == errAuthorizationDenied || status == errAuthorizationCanceled) {
    environment.setDeclinedMarker();
  }
  logNotGiven(environment, status);
  return PAM_IGNORE;
}

}  // namespace

bool gateRequested(int argc, const char* const* argv) {
  if (argv == nullptr) return false;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && argv[i] == kGateArgument) return true;
  }
  return false;
}

int authenticate(ModuleEnvironment& environment, int argc, const char* const* argv) noexcept {
  try {
    return gateRequested(argc, argv) ? gate(environment) : plain(environment);
  } catch (...) {
    return PAM_IGNORE;
  }
}

}  // namespace pam_ziruvod
