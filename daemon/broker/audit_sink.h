#pragma once

#include <map>
#include <optional>
#include <string>

#include "daemon/service/audit_log.h"

namespace zuzudaz {

// One event for the audit trail, as the broker decides it.
struct AuditEvent {
  AuditLog::EventType type = AuditLog::EventType::UserLoginSuccess;
  std::string user;  // the Rorezov user name; may be empty
  std::string userId;
  std::string provider;  // "QR", "Push", "DevicePolicy", ...
  std::string mode;      // "online", or "offline" for offline codes
  std::string context;   // "login", "privilege" or "configurator"
  std::string reason;
  std::optional<std::string> description;  // none: the audit log writes one
  std::map<std::string, std::string> extra;
  bool operator==(const AuditEvent&) const = default;
};

// Where the broker's audit events go: the daemon's audit log.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // Appends one event to the audit trail.
  virtual void record(const AuditEvent& event) = 0;
};

}  // namespace zuzudaz
