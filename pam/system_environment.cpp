// The module's environment on the running system: the PAM handle of the `sudo` transaction, the
// local directory, the audit session, the console user and Authorization Services. Every path
// resolves under the system root, which a set-uid `sudo` never takes from the user's environment.
//
// The module runs inside `sudo` and is unloaded by PAM when the transaction ends, so nothing here
// starts a thread or leaves anything behind in the process that would point into the module.

#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pam/sudo_approval.h"
#include "platform/directory/directory_node.h"
#include "platform/log/log.h"
#include "platform/system/system_info.h"

namespace pam_ziruvod {
namespace {

// The module's log handle: lines of category "pam" at the default level. It goes to the system
// log under the host program's own name: openlog would leave the host holding a name inside this
// module after PAM unloads it.
class PamLog {
 public:
  void notice(std::string_view message) const {
    syslog(LOG_AUTHPRIV | LOG_NOTICE, "[%s:pam] %.*s",
           std::string(platform::log::kSubsystem).c_str(), static_cast<int>(message.size()),
           message.data());
    if (toStderr_) {
      std::fprintf(stderr, "pam [default] %.*s\n", static_cast<int>(message.size()),
                   message.data());
    }
  }

 private:
  // Echoed to standard error as the product's other logs are; never at a set-uid user's request.
  bool toStderr_ = [] {
    const char* value = secure_getenv("ZIRUVOD_LOG_STDERR");
    return value != nullptr && std::string_view(value) == "1";
  }();
};

// Made on first use and kept while the module is loaded.
const PamLog& pamLog() {
  static const PamLog log;
  return log;
}

class SystemEnvironment final : public ModuleEnvironment {
 public:
  explicit SystemEnvironment(pam_handle_t* pamh) : pamh_(pamh) {}

  std::optional<std::string> pamUser() override {
    const char* user = nullptr;
    if (pam_get_user(pamh_, &user, nullptr) != PAM_SUCCESS || user == nullptr) return std::nullopt;
    return std::string(user);
  }

  bool declinedMarkerSet() override {
    const void* data = nullptr;
    return pam_get_data(pamh_, kDeclinedKey, &data) == PAM_SUCCESS && data != nullptr;
  }

  void setDeclinedMarker() override {
    // The key itself is the data: it outlives the transaction, and PAM has nothing to free.
    pam_set_data(pamh_, kDeclinedKey, const_cast<char*>(kDeclinedKey), nullptr);
  }

  std::optional<uint32_t> accountUid(const std::string& name) override {
    auto entry = platform::directory::LocalDirectoryNode().getpwnam(name);
    if (!entry) return std::nullopt;
    return entry->uid;
  }

  std::optional<auditinfo_addr_t> auditSession() override {
    auditinfo_addr_t info{};
    if (getaudit_addr(&info, sizeof info) != 0) return std::nullopt;
    return info;
  }

  std::optional<uint32_t> consoleUid() override {
    auto user = platform::system::LocalSystemInfo().consoleUser();
    if (!user) return std::nullopt;
    return user->uid;
  }

  uint32_t realUid() override { return getuid(); }

  OSStatus authorizationCreate(AuthorizationRef* authorization) override {
    return AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, authorization);
  }

  OSStatus authorizationCopyRights(AuthorizationRef authorization,
                                   const AuthorizationRights* rights,
                                   AuthorizationFlags flags) override {
    return AuthorizationCopyRights(authorization, rights, nullptr, flags, nullptr);
  }

  void authorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) override {
    AuthorizationFree(authorization, flags);
  }

  void log(std::string_view message) override { pamLog().notice(message); }

 private:
  pam_handle_t* pamh_;
};

}  // namespace

int authenticate(pam_handle_t* pamh, int argc, const char* const* argv) noexcept {
  try {
    SystemEnvironment environment(pamh);
    return authenticate(environment, argc, argv);
  } catch (...) {
    return PAM_IGNORE;
  }
}

}  // namespace pam_ziruvod
