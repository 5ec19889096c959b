#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "daemon/service/http_transport.h"
#include "platform/base/json.h"

namespace zuzudaz {

// The answer to one service request.
struct HTTPResult {
  int64_t status = 0;                        // 0 when the answer is not an HTTP answer
  std::optional<platform::json::Json> json;  // the body when it is a JSON object
  std::optional<http::Response> response;    // the answer itself, for its headers

  // Status 200 and "Success" the JSON value true.
  bool success() const;
  // "Data" when it is an object, else null.
  const platform::json::Json* data() const;
  // "Message" when it is a string.
  std::optional<std::string> message() const;
  // "Code" when it is a number with an integral value.
  std::optional<int64_t> code() const;
};

// The approving person's profile as the sign-in window shows it.
struct SigninProfile {
  std::string displayName;
  std::string lastPasswordChange;  // empty when the answer has none
  bool operator==(const SigninProfile&) const = default;
};

// The device policy for the local Mac account.
struct LocalAccountDecision {
  std::string policyId;
  bool allowCreate = false;
  bool admin = false;

  // From an answer's "Data": none without a "DevicePolicy" object.
  static std::optional<LocalAccountDecision> from(const platform::json::Json* data);
  bool operator==(const LocalAccountDecision&) const = default;
};

// This Mac registered as a device of a user.
struct DeviceRegistration {
  std::string userDeviceId;  // lower-cased
  std::string serverDeviceId;
  std::optional<std::string> deviceSecret;
  std::optional<std::string> offlineSecret;
  int64_t offlineLimit = 0;
  std::optional<std::string> sessionId;
  bool operator==(const DeviceRegistration&) const = default;
};

// One poll of a QR sign-in.
struct SigninPoll {
  struct Approved {
    std::string userName, userId, sessionId;
    SigninProfile profile;
    std::optional<LocalAccountDecision> decision;
    bool operator==(const Approved&) const = default;
  };
  struct Rejected {
    std::string message;
    int64_t reason = 0;
    bool operator==(const Rejected&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  std::variant<Pending, Approved, Rejected, Failed> value;
  bool operator==(const SigninPoll&) const = default;
};

// One round of a push approval.
struct PushResult {
  struct Approved {
    std::string userId, sessionId;
    std::optional<LocalAccountDecision> decision;
    bool operator==(const Approved&) const = default;
  };
  struct Pending {
    std::string usageId;
    bool operator==(const Pending&) const = default;
  };
  struct Declined {
    std::string message;
    bool operator==(const Declined&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Failed, Approved, Pending, Declined> value;
  bool operator==(const PushResult&) const = default;
};

// The lock status or the unlock status of this Mac for a user.
struct DeviceStatus {
  struct Active {
    std::optional<std::string> sessionId;
    bool operator==(const Active&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Refused {
    bool operator==(const Refused&) const = default;
  };
  std::variant<Failed, Active, Idle, Refused> value;
  bool operator==(const DeviceStatus&) const = default;
};

// The reason codes that end a QR sign-in.
struct RorezovCode {
  static const std::set<int64_t>& signinTerminal();
};

}  // namespace zuzudaz
