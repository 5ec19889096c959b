// The PAM module for `sudo`: its three service functions, over the library that does the work.
// Nothing else leaves the module (see exports.map).

#include <security/pam_modules.h>

#include "pam/sudo_approval.h"

#define PAM_ZIRUVOD_EXPORT extern "C" __attribute__((visibility("default")))

PAM_ZIRUVOD_EXPORT int pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int argc,
                                           const char** argv) {
  return pam_ziruvod::authenticate(pamh, argc, argv);
}

PAM_ZIRUVOD_EXPORT int pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/,
                                      const char** /*argv*/) {
  return PAM_SUCCESS;
}

PAM_ZIRUVOD_EXPORT int pam_sm_acct_mgmt(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/,
                                        const char** /*argv*/) {
  return PAM_IGNORE;
}
