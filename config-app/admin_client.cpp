/*
 * Builds one request for the daemon, sends it and turns the outcome into a Reply. An authorized
 * call first makes an authorization and attaches its external form; if that fails, nothing is sent
 * and a ready-made failure reply comes back. A call without an answer gives kNotRunning.
 */
#include "config-app/admin_client.h"

#include <optional>

#include "platform/authorization/authorization.h"
#include "platform/base/base64.h"
#include "protocol/daemon_client.h"
#include "protocol/keys.h"
#include "protocol/services.h"

namespace diruzivaz {
namespace {

const Reply kNoAuthorization{{"ok", "false"}, {"message", "Could not create an authorization."}};
const Reply kNotRunning{{"ok", "false"},
                        {"message", "The Ziruvod Identity service is not running."}};

}  // namespace

Reply AdminClient::call(const std::string& cmd, const Args& args, bool authorize) {
  Args request = args;
  request[std::string(protocol::Keys::cmd)] = cmd;

  AuthorizationRef authorization = nullptr;
  if (authorize) {
    // An empty authorization made for this request alone; the daemon extends it to the
    // configuration right, which is when an administrator is asked.
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) !=
            errAuthorizationSuccess ||
        authorization == nullptr) {
      return kNoAuthorization;
    }
    AuthorizationExternalForm form{};
    if (AuthorizationMakeExternalForm(authorization, &form) != errAuthorizationSuccess) {
      AuthorizationFree(authorization, kAuthorizationFlagDefaults);
      return kNoAuthorization;
    }
    // The form is raw bytes and may hold a zero, so it travels as base64 text.
    request[std::string(protocol::Keys::auth)] =
        platform::base64::encode(std::string_view(form.bytes, sizeof form.bytes));
  }

  std::optional<Reply> reply =
      protocol::DaemonClient::call(protocol::Services::admin, request, std::nullopt);
  if (authorization != nullptr) {
    // Freed after the call, because the daemon uses the form while it handles the request.
    // Destroying the rights keeps a granted right from outliving this request.
    AuthorizationFree(authorization, kAuthorizationFlagDestroyRights);
  }
  return reply ? *reply : kNotRunning;
}

}  // namespace diruzivaz
