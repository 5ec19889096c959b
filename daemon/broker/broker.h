#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "daemon/broker/helper_channel.h"
#include "daemon/core/app_config.h"
#include "daemon/core/daemon_state.h"
#include "daemon/core/keychain_interface.h"
#include "daemon/core/local_accounts.h"
#include "daemon/service/audit_log.h"
#include "daemon/service/rorezov_client.h"
#include "daemon/service/service_results.h"
#include "platform/base/clock.h"
#include "platform/base/random.h"

namespace zuzudaz {

class Store;

// A message of the daemon's services: a flat dictionary of texts.
using Dict = std::map<std::string, std::string>;

// Where a request comes from: the sign-in window at the login screen, or an administrator or sudo
// approval prompt.
enum class Mode { login, privilege };
// Only the exact text "privilege" selects privilege; anything else, the empty text included, is
// login.
Mode parseMode(std::string_view text);
// "login" or "privilege"; also the audit context of the events of a request.
std::string_view rawValue(Mode mode);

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
  Dict extra;
  bool operator==(const AuditEvent&) const = default;
};

// The daemon's sign-in and approval broker: it takes every decision about a sign-in at the login
// window, an administrator or sudo approval and the enrolment of a Mac account, and keeps the
// in-memory tables of those that are under way (all lost when the daemon stops).
//
// One lock guards the tables. It is held only to read, copy or change them, through
// withTables(); never together with the store's lock, and never across a service request, a
// keychain access, a directory call, a tool run or a wait for a session helper.
class Broker {
 public:
  using TimePoint = platform::Clock::TimePoint;
  // Makes the service client for a configuration; none when the configuration cannot give one.
  using ClientFactory = std::function<std::optional<RorezovClient>(const AppConfig&)>;

  // What the broker reaches outside its own parts. Every hook left empty takes its default.
  struct Hooks {
    // Appends an event to the audit trail. Default: nothing is recorded; Broker::shared() hands
    // the events to the daemon's audit log.
    std::function<void(const AuditEvent&)> audit;
    // True while the asset sync holds a tenant logo. Default: no logo.
    std::function<bool()> hasLogo;
    // The Touch ID state that "status" reports to an approval prompt ("ready", "setup" or "").
    // Default: the broker's touchIdState.
    std::function<std::string(const AppConfig&, const std::optional<UserRecord>&)> touchIdState;
    // After an approval in privilege mode: creates the Touch ID key when the person asked for it.
    // Default: the broker's turnOnTouchIdIfAsked.
    std::function<void(const LocalAccount& account, const std::string& rorezovUser,
                       const std::string& userId, const std::string& provider)>
        turnOnTouchIdIfAsked;
    // The session helpers. Default: none is ever reachable; Broker::shared() uses the daemon's
    // XPC server. What it gives must outlive the broker.
    std::function<HelperChannel&()> helpers;
  };

  // A QR code handed out for a sign-in or an approval.
  struct QRSession {
    std::string token;  // the service's sign-in token
    std::string nonce;  // sent with the start; the signed approval carries it back
    TimePoint created;
    Mode mode = Mode::login;
    std::optional<std::string> target;  // privilege mode: the console user when the code was made
  };

  // How a grant is completed: the macOS password of an existing account (link), or the Rorezov
  // password, which then becomes the password of a new account (create) or of the account (sync).
  enum class GrantKind { link, create, sync };
  static std::optional<GrantKind> grantKind(std::string_view raw);
  static std::string_view rawValue(GrantKind kind);

  // An approval that waits for one password before it can release a Mac account.
  struct Grant {
    std::string rorezovUser;
    std::string userId;
    std::string sessionId;
    std::optional<DeviceRegistration> registration;
    std::optional<std::string> fixedLocal;  // the account it is bound to; none: the person names it
    Mode mode = Mode::login;
    std::string provider;  // "QR" or "Push"
    GrantKind kind = GrantKind::link;
    std::optional<SigninProfile> profile;
    std::optional<LocalAccountDecision> decision;
    TimePoint created;
    int64_t attempts = 0;
    bool inUse = false;  // a request is completing it
  };

  // Background jobs of push and Touch ID approvals, shared between the table and their task.
  struct Job;
  struct PushJob;
  struct TouchIdJob;

  // A session helper's last word on Touch ID and when it came.
  struct Availability {
    bool ok = false;
    TimePoint at;
  };

  // Everything the broker's lock guards.
  struct Tables {
    std::map<std::string, TimePoint> lastPush;                       // lower-cased local user name
    std::map<std::string, QRSession> qr;                             // QR session id
    std::map<std::string, Grant> grants;                             // grant id
    std::map<std::string, std::shared_ptr<PushJob>> pushes;          // push job id
    std::map<std::string, std::shared_ptr<TouchIdJob>> touchIdJobs;  // Touch ID job id
    std::map<std::string, TimePoint> touchIdSetup;                   // lower-cased local user name
    std::map<uint32_t, Availability> touchIdAvailability;            // uid
    std::string lastTouchIdWhy;
  };

  // Limits of the approvals.
  static constexpr std::chrono::seconds kQRLifetime{140};
  static constexpr std::chrono::seconds kForgetAfter{600};
  static constexpr std::chrono::seconds kGrantLifetime{300};
  static constexpr int64_t kGrantAttempts = 5;

  // The daemon's one broker: the shared store, the real clock, system randomness, clients made
  // with the daemon's service context and the standard hooks. Created on first use.
  static Broker& shared();

  // A broker of its own, for tests.
  Broker(Store& store, platform::Clock& clock, platform::Random& random, ClientFactory makeClient,
         Hooks hooks = {});
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Runs fn(Tables&) holding the broker's lock and returns its result. fn only reads, copies or
  // changes the tables; the lock is not recursive.
  template <class Fn>
  auto withTables(Fn&& fn) {
    Hold hold(*this);
    return std::forward<Fn>(fn)(tables_);
  }
  // True while this thread holds the lock of some broker.
  static bool lockHeldByThisThread();

  // --- State and status ---

  // The agent command "status".
  Dict status(Mode mode);
  // The agent command "passwordFallback".
  Dict passwordFallback();

  // --- QR sign-in ---

  // The agent command "qrStart": opens a sign-in at the service and keeps a QR session for it.
  Dict qrStart(Mode mode);
  // The agent command "qrPoll": polls the service once for the session.
  Dict qrPoll(const std::string& id);

  // --- Approval completion (used by the QR, push, Touch ID and lock-monitor paths) ---

  // Ends an online approval: registers this Mac for the person, finds the Mac account and answers
  // "approved" with its stored password, "enroll" with a grant, or "error".
  Dict finishApproval(const RorezovClient& client, const std::string& rorezovUser,
                      const std::string& userId, const std::string& sessionId, Mode mode,
                      const std::optional<std::string>& target, const std::string& provider,
                      const std::optional<SigninProfile>& profile,
                      const std::optional<LocalAccountDecision>& decision);
  // Writes the user record of an approved account and the secrets of its registration.
  void persist(const LocalAccount& account, const std::string& rorezovUser,
               const std::string& userId, const std::string& sessionId,
               const std::optional<DeviceRegistration>& registration, Mode mode);
  // Brings the account's membership in the group admin in line with the device policy.
  void applyAdmin(const LocalAccount& account, bool admin, const std::string& rorezovUser,
                  const std::string& userId, const std::string& provider);

  // --- Account enrolment ---

  // The agent command "enroll": completes a grant with one password.
  Dict enroll(const std::string& grant, const std::string& user, const std::string& password);

  // --- Push approval ---

  // Limits of push jobs.
  static constexpr std::chrono::seconds kPushCooldown{15};
  static constexpr std::chrono::seconds kPushMaxAge{180};
  static constexpr std::chrono::seconds kPushFailurePause{2};
  static constexpr std::chrono::seconds kPushRoundFloor{1};
  static constexpr int kPushFailedRounds = 6;

  // The agent command "pushStart": checks the account and the cooldown, starts the job's task on
  // the global concurrent queue and answers at once with the job's id.
  Dict pushStart(Mode mode, const std::string& user);
  // The agent command "pushPoll", run inside withTables(): the job's current reply, or "expired".
  // A finished job is dropped once its final reply has been read.
  Dict pushPoll(Tables& tables, const std::string& id);
  // The agent command "pushCancel", run inside withTables(): the job's task stops at its next
  // check and the job leaves the table at once.
  void pushCancel(Tables& tables, const std::string& id);

  // --- Offline codes ---

  // The agent command "offline": checks a six-digit code against the account's offline secret
  // and answers with the stored Mac password when it is right.
  Dict offline(const std::string& user, const std::string& code, Mode mode);

  // --- Touch ID set-up and availability ---

  // Limits of Touch ID.
  static constexpr std::chrono::seconds kTouchIdWishLifetime{600};
  static constexpr std::chrono::seconds kTouchIdJobLifetime{600};
  static constexpr std::chrono::seconds kTouchIdAvailabilityCache{20};
  static constexpr std::chrono::seconds kTouchIdCheckWait{2};
  static constexpr std::chrono::seconds kTouchIdCreateWait{10};
  static constexpr std::chrono::seconds kTouchIdSignWait{120};
  static constexpr std::chrono::seconds kTouchIdCancelWait{2};

  // The agent command "touchIdSetup": records the console user's wish to turn Touch ID on.
  Dict touchIdSetupRequest();
  // After an approval in privilege mode: asks the account's session helper for a key when the
  // account's wish is younger than 600 s (the wish is used up either way).
  void turnOnTouchIdIfAsked(const LocalAccount& account, const std::string& rorezovUser,
                            const std::string& userId, const std::string& provider);
  // Whether an approval prompt may offer Touch ID: (state, reason), the state being "ready",
  // "setup" or "" (not offered).
  std::pair<std::string, std::string> touchIdEvaluate(const AppConfig& config,
                                                      const std::optional<UserRecord>& rec);
  // touchIdEvaluate's state; logs when the reason differs from the last one.
  std::string touchIdState(const AppConfig& config, const std::optional<UserRecord>& rec);
  // The Touch ID line of the command line's status; asks the helper afresh.
  std::string touchIdDiagnosis();
  // The helper's word on Touch ID in the uid's session, cached for 20 s (silence included).
  bool helperHasTouchId(uint32_t uid);
  // Removes the Touch ID fields of the record stored under the lower-cased name, if any. For a
  // caller that holds the store's lock (inside Store::mutate).
  static void clearTouchId(DaemonState& state, const std::string& localUser);

  // --- Touch ID approval ---

  // The agent command "touchIdStart": starts a job in which the console user's session helper
  // signs a fresh challenge after a fingerprint check; answers at once with the job's id.
  Dict touchIdStart(const std::string& reason);
  // The agent command "touchIdPoll", run inside withTables(): "pending", the final answer (once),
  // or "expired".
  Dict touchIdPoll(Tables& tables, const std::string& id);
  // The agent command "touchIdCancel": drops the job and tells its helper; always {"ok": "true"}.
  Dict touchIdCancel(const std::string& id);

  // --- Remote lock and unlock ---

  // For the lock monitor's queue only: true when the service reports a remote lock for the user
  // of `uid` and the lock has been recorded.
  bool checkLock(uint32_t uid);
  // The agent command "unlockPoll": "none", "pending", or "approved" with the stored password
  // once the service verifiably lifted the lock.
  Dict unlockPoll();

  // --- Linked accounts and unlinking ---

  // The admin command "listUsers".
  Dict linkedAccounts();
  // The admin command "unlinkUser".
  Dict unlink(const std::string& localUser, bool localOnly);

  // --- Background tasks ---

  // Waits for the broker's background tasks to end; their waits end at once.
  ~Broker();

 private:
  // Holds the broker's lock and marks the thread as one that must not touch the keychain, run a
  // tool or take the store's lock while it lives.
  class Hold {
   public:
    explicit Hold(Broker& broker);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Broker& broker_;
    KeychainInterface::ForbiddenScope noKeychain_;
  };

  // A service session that the lock-status request refused, and when to ask again.
  struct RefusedSession {
    std::string sessionId;
    TimePoint retryAt;
  };

  std::optional<RorezovClient> client(const std::optional<AppConfig>& config) const;
  bool offlineOnly(const AppConfig& config, const DaemonState& state) const;
  bool promptFallbackAllowed(const AppConfig& config) const;
  bool anyOfflineSecret(const DaemonState& state) const;

  // Stores a new grant (dropping those of 300 s or more) and answers "enroll" with it.
  Dict makeGrant(GrantKind kind, const std::optional<std::string>& fixedLocal,
                 const std::string& shownUser, const std::string& rorezovUser,
                 const std::string& userId, const std::string& sessionId,
                 const std::optional<DeviceRegistration>& registration, Mode mode,
                 const std::string& provider, const std::optional<SigninProfile>& profile,
                 const std::optional<LocalAccountDecision>& decision);
  Dict enrollLink(const Grant& grant, const std::string& gid, const std::string& user,
                  const std::string& password);
  Dict enrollWithRorezovPassword(const Grant& grant, const std::string& gid,
                                 const std::string& password);
  // Marks the grant in use before its completion writes anything, waiting while an overlapping
  // request completes it; false when it is no longer there (completed or used up).
  bool claimGrant(const std::string& gid);
  // Ends a claim: the grant is gone once completed, and stays, with every attempt counted
  // meanwhile, after a completion that failed.
  void releaseGrant(const std::string& gid, bool completed);

  void record(AuditLog::EventType type, const std::string& user, const std::string& userId,
              const std::string& provider, std::string_view mode, std::string_view context,
              std::string_view reason, Dict extra,
              std::optional<std::string> description = std::nullopt) const;
  // A fresh random UUID in its standard text form.
  std::string newUuid(bool upperCase);
  Timestamp nowSeconds() const;

  Store& store_;
  platform::Clock& clock_;
  platform::Random& random_;
  ClientFactory makeClient_;
  Hooks hooks_;

  std::mutex lock_;
  Tables tables_;
  // Counts the ends of grant claims, so that a request waiting for a grant in use wakes up.
  std::mutex grantsReleasedMutex_;
  std::condition_variable grantsReleased_;
  uint64_t grantReleases_ = 0;
  // Touched only on the lock monitor's serial queue, which keeps its accesses apart.
  std::map<uint32_t, RefusedSession> refusedSessions_;

  // --- Background tasks (push jobs) ---

  // The poll of a background job, inside withTables(): its reply, or "expired". A finished job
  // leaves the table once its reply has been read.
  template <class J>
  static Dict takeReply(std::map<std::string, std::shared_ptr<J>>& jobs, const std::string& id) {
    auto it = jobs.find(id);
    if (it == jobs.end()) return {{"state", "expired"}};
    Dict reply = it->second->reply;
    if (it->second->finished()) {
      it->second->scrub();
      jobs.erase(it);
    }
    return reply;
  }

  // Runs `task` on the global concurrent queue; the destructor waits for it.
  void runInBackground(std::function<void()> task);
  // Waits on the broker's clock until `deadline`; false when the broker is going away.
  bool pauseUntil(TimePoint deadline);
  // The task of one push job.
  void runPush(const RorezovClient& client, const UserRecord& record, Mode mode,
               const std::shared_ptr<PushJob>& job, const std::string& deviceId);

  std::mutex backgroundMutex_;
  std::condition_variable backgroundChanged_;
  size_t backgroundTasks_ = 0;
  bool stopping_ = false;

  // --- Touch ID (private) ---

  // The background run of one Touch ID approval; its final reply. `publicKey` holds the 64 raw
  // bytes of the stored key, already checked.
  Dict runTouchId(const std::string& id, const std::shared_ptr<TouchIdJob>& job,
                  const RorezovClient& client, const UserRecord& rec, const std::string& publicKey,
                  const std::string& reason);
  HelperChannel& helpers() const;
};

// A push or Touch ID approval under way: shared by the broker's table and the job's task.
// `reply` and `cancelled` are read and written only with the broker's lock held.
struct Broker::Job {
  Dict reply{{"state", "pending"}};
  bool cancelled = false;
  TimePoint created;

  bool finished() const;
  // Overwrites the reply's texts (a finished approval holds a Mac password) and empties it.
  void scrub();
  ~Job();
};

struct Broker::PushJob : Broker::Job {};

struct Broker::TouchIdJob : Broker::Job {
  uint32_t uid = 0;  // the console user's, whose session helper signs
};

}  // namespace zuzudaz
