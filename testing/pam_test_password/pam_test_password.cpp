// A stand-in for the password step of `sudo`'s stack in tests, so that no test touches the
// system's accounts: each authentication asks "Password: " through the conversation and compares
// the answer with the module argument "password=<text>".
//
//   auth required pam_test_password.so password=<text>
//
// A wrong answer is PAM_AUTH_ERR, as a refused password is; a conversation that fails gives its
// own result; without the argument every answer is wrong.

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kPasswordArgument = "password=";

const char* expectedPassword(int argc, const char** argv) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg.substr(0, kPasswordArgument.size()) == kPasswordArgument) {
      return argv[i] + kPasswordArgument.size();
    }
  }
  return nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int,
                                                                          int argc,
                                                                          const char** argv) {
  char* typed = nullptr;
  int asked = pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &typed, "Password: ");
  if (asked != PAM_SUCCESS) {
    std::free(typed);
    return asked;
  }
  const char* expected = expectedPassword(argc, argv);
  const bool right = typed != nullptr && expected != nullptr && std::strcmp(typed, expected) == 0;
  if (typed != nullptr) {
    explicit_bzero(typed, std::strlen(typed));
    std::free(typed);
  }
  return right ? PAM_SUCCESS : PAM_AUTH_ERR;
}

extern "C" __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int,
                                                                     const char**) {
  return PAM_SUCCESS;
}
