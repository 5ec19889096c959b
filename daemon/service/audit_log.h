#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/rorezov_client.h"
#include "platform/base/clock.h"
#include "platform/base/random.h"
#include "platform/dispatch/dispatch.h"
#include "platform/system/system_info.h"

namespace zuzudaz {

// The daemon's report of sign-in, approval, enrolment, unlinking and administrator-rights events
// to the service. An event is appended at once as one line of the queue file; a timer uploads
// the oldest queued events in batches, so events survive service outages and daemon restarts.
class AuditLog {
 public:
  enum class EventType {
    UserLoginSuccess,
    UserLoginError,
    UserLoginSuccessWithMFA,
    UserLoginErrorWithMFA,
    OfflineAuthLocked,
    EnrollmentCompleted,
    EnrollmentFailed,
    UserDeviceRemoved,
    LocalAdminChanged,
  };
  // The name under which the service lists the type ("USER_LOGIN_SUCCESS", ...).
  static std::string_view rawValue(EventType type);

  using Extra = std::map<std::string, std::string>;
  // Makes the client for one upload from the configuration of the moment; none when no
  // configuration is stored or it gives no client.
  using ClientFactory = std::function<std::optional<RorezovClient>()>;

  struct Options {
    std::string root;      // system root; empty: the system root of the moment
    ClientFactory client;  // none: no uploads
    // For tests: called on the audit queue at the end of every drain tick, skipped ones too.
    std::function<void()> tickEnded;
  };

  // The daemon's instance, built by the daemon's wiring.
  static AuditLog& shared();

  // `clock`, `random` and `system` (the running system's name and version) must outlive the log.
  AuditLog(platform::Clock& clock, platform::Random& random,
           const platform::system::SystemInfo& system, Options options);
  ~AuditLog();  // stops the timer and waits for an upload under way
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends one event to the queue file; any thread. Returns once the line has been appended or
  // dropped (queue full, file unusable); nothing reaches the caller. Without a description the
  // event gets "macOS sign-in: <provider>, <reason>" ("administrator approval" in place of
  // "sign-in" for the context "privilege"); `extra` entries go into the event's data and win over
  // its own members.
  void record(EventType type, const std::string& user, const std::string& userId,
              const std::string& provider, const std::string& mode, const std::string& context,
              const std::string& reason, const std::optional<std::string>& description = {},
              const Extra& extra = {});

  // Starts the upload timer: first tick 20 s from now, then every 30 s (replacing the timer of an
  // earlier call).
  void start();

 private:
  void drain();
  void backOff();
  std::vector<std::string> readLines() const;  // caller holds lock_
  void removeBatch(const std::vector<std::string>& batch);
  std::optional<RorezovClient> client() const;
  std::string queueFile() const;
  std::string newUuid();

  Options options_;
  platform::Clock& clock_;
  platform::Random& random_;
  const platform::system::SystemInfo& system_;
  std::atomic<bool> stopping_{false};

  // Serialises every append against the drain's read and rewrite of the queue file.
  mutable std::mutex lock_;

  // Touched only on queue_ (timer_ also by start() and the destructor).
  std::unique_ptr<platform::dispatch::Timer> timer_;
  std::map<std::string, std::string> typeIds_;
  int64_t typeLookupBackoff_ = 0;
  int64_t skipCycles_ = 0;
  int64_t rejections_ = 0;

  // Last, so that it is the first to go: its remaining tasks still find every field above.
  platform::dispatch::SerialQueue queue_{"com.ziruvod.identity.audit"};
};

}  // namespace zuzudaz
