#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/core/app_config.h"
#include "daemon/service/response_verifier.h"
#include "daemon/service/service_results.h"
#include "platform/base/clock.h"
#include "platform/base/json.h"
#include "platform/base/random.h"
#include "platform/system/system_info.h"

namespace zuzudaz {

// Receives the service's current texts and branding versions, as the lock-status answers carry
// them. The asset sync is the daemon's receiver; it must only queue the hint and return.
class AssetHints {
 public:
  virtual ~AssetHints() = default;
  virtual void hint(const std::optional<std::string>& languageVersion,
                    const std::optional<std::string>& brandingVersion) = 0;
};

// What a client takes from the daemon around it: the daemon's wiring builds one over the real
// clock, the running system, system randomness and the daemon's one replay cache; tests hand in
// their own.
struct ServiceContext {
  ServiceContext(platform::Clock& clock, const platform::system::SystemInfo& system,
                 platform::Random& random, ResponseVerifier::ReplayCache& replays)
      : clock(clock), system(system), random(random), replays(replays) {}

  std::reference_wrapper<platform::Clock> clock;
  std::reference_wrapper<const platform::system::SystemInfo> system;
  std::reference_wrapper<platform::Random> random;
  // Message ids of the signed answers accepted so far, shared by every client of the context.
  std::reference_wrapper<ResponseVerifier::ReplayCache> replays;
  std::string appVersion;        // the daemon's own version; empty when it has none
  AssetHints* assets = nullptr;  // none: version hints are dropped
  // For tests only: libcurl's idle time-out and transfer cap in place of a call's own.
  std::optional<std::chrono::milliseconds> idleTimeoutOverride;
  std::optional<std::chrono::milliseconds> transferCapOverride;

  // The version of this build of the daemon.
  static std::string projectVersion();
};

// The HTTPS client of the identity service. Made fresh for each operation from the current
// configuration; every call blocks until the answer has been handled or its wait has run out.
class RorezovClient {
 public:
  using Query = std::map<std::string, std::string>;
  using Headers = std::map<std::string, std::string>;

  // None when AccountURL, AppId or AppKey is empty or the account URL does not normalise.
  static std::optional<RorezovClient> make(const AppConfig& config, const ServiceContext& context);

  const AppConfig& config() const { return config_; }
  const std::string& baseURL() const { return baseURL_; }

  // One request: `path` (beginning with a slash, already percent-encoded) is appended to the
  // base URL. None when no request could be built, when it failed without an HTTP answer, or when
  // no answer came within `timeout` + 5 s.
  std::optional<HTTPResult> call(std::string_view method, std::string_view path,
                                 const Query& query = {},
                                 const std::optional<platform::json::Json>& body = std::nullopt,
                                 const std::optional<std::string>& sessionId = std::nullopt,
                                 const Headers& headers = {}, double timeout = 20) const;

  // --- Sign-in and device endpoints ---

  struct PasswordCheck {
    struct Ok {
      bool operator==(const Ok&) const = default;
    };
    struct Wrong {
      std::string message;
      bool operator==(const Wrong&) const = default;
    };
    struct Unreachable {
      bool operator==(const Unreachable&) const = default;
    };
    std::variant<Unreachable, Ok, Wrong> value;
    bool operator==(const PasswordCheck&) const = default;
  };

  bool isHealthy() const;
  std::optional<std::string> startSignin(const std::string& deviceId,
                                         const std::string& nonce) const;
  SigninPoll pollSignin(const std::string& token, const std::string& nonce) const;
  PasswordCheck verifyPassword(const std::string& userName, const std::string& password,
                               const std::string& deviceId) const;
  std::optional<DeviceRegistration> registerDevice(const std::string& userId,
                                                   const std::string& sessionId,
                                                   const std::string& deviceId) const;
  // None when removed; else the reason.
  std::optional<std::string> removeDevice(const std::string& userDeviceId,
                                          const std::string& serverDeviceId,
                                          const std::string& sessionId,
                                          const std::optional<std::string>& deviceSecret) const;

  // The profile from a sign-in answer's "Data" and the approved user name.
  static SigninProfile profile(const platform::json::Json* data, const std::string& userName);

  // --- Push and device-status endpoints ---

  struct AuthenticatorLookup {
    struct Found {
      std::string id;
      bool operator==(const Found&) const = default;
    };
    struct None {
      bool operator==(const None&) const = default;
    };
    struct Unreachable {
      bool operator==(const Unreachable&) const = default;
    };
    std::variant<Unreachable, Found, None> value;
    bool operator==(const AuthenticatorLookup&) const = default;
  };

  struct PresenceCheck {
    struct Clear {
      std::optional<bool> admin;
      bool operator==(const Clear&) const = default;
    };
    struct Refused {
      std::optional<int64_t> code;
      std::optional<std::string> message;
      bool operator==(const Refused&) const = default;
    };
    struct Locked {
      bool operator==(const Locked&) const = default;
    };
    struct Unreachable {
      bool operator==(const Unreachable&) const = default;
    };
    std::variant<Unreachable, Clear, Refused, Locked> value;
    bool operator==(const PresenceCheck&) const = default;
  };

  struct LockStatus {
    DeviceStatus status;
    std::optional<bool> admin;
    bool operator==(const LockStatus&) const = default;
  };

  AuthenticatorLookup mobileAuthenticatorId(const std::string& userName) const;
  PushResult pushRound(const std::string& authenticatorId,
                       const std::optional<std::string>& usageId,
                       const std::string& deviceId) const;
  LockStatus lockStatus(const std::string& userDeviceId, const std::string& sessionId) const;
  PresenceCheck presenceCheck(const std::string& userDeviceId, const std::string& sessionId) const;
  DeviceStatus unlockStatus(const std::string& userDeviceId, const std::string& sessionId,
                            const std::string& serverDeviceId,
                            const std::string& deviceSecret) const;

 private:
  struct Request;
  RorezovClient(AppConfig config, std::string baseURL, ServiceContext context);
  std::optional<HTTPResult> send(const Request& request) const;
  std::string computerName() const;
  std::string osVersion() const;
  void passHints(const HTTPResult& result) const;

  AppConfig config_;
  std::string baseURL_;
  ServiceContext context_;
};

}  // namespace zuzudaz
