#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/core/keychain_interface.h"
#include "daemon/core/local_accounts.h"
#include "daemon/service/service_results.h"
#include "platform/base/clock.h"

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

// A QR session or a push job is forgotten this long after it was made.
inline constexpr std::chrono::seconds kForgetAfter{600};

// A QR code handed out for a sign-in or an approval.
struct QRSession {
  std::string token;  // the service's sign-in token
  std::string nonce;  // sent with the start; the signed approval carries it back
  platform::Clock::TimePoint created;
  Mode mode = Mode::login;
  std::optional<std::string> target;  // privilege mode: the console user when the code was made
};

// How a grant is completed: the macOS password of an existing account (link), or the Rorezov
// password, which then becomes the password of a new account (create) or of the account (sync).
enum class GrantKind { link, create, sync };
std::optional<GrantKind> grantKind(std::string_view raw);
std::string_view rawValue(GrantKind kind);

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
  platform::Clock::TimePoint created;
  int64_t attempts = 0;
  bool inUse = false;  // a request is completing it
};

// A push or Touch ID approval under way: shared by the broker's table and the job's task.
// `reply` and `cancelled` are read and written only with the broker's lock held.
struct Job {
  Dict reply{{"state", "pending"}};
  bool cancelled = false;
  platform::Clock::TimePoint created;

  bool finished() const;
  // Overwrites the reply's texts (a finished approval holds a Mac password) and empties it.
  void scrub();
  ~Job();
};

struct PushJob : Job {};

struct TouchIdJob : Job {
  uint32_t uid = 0;  // the console user's, whose session helper signs
};

// A session helper's last word on Touch ID and when it came.
struct Availability {
  bool ok = false;
  platform::Clock::TimePoint at;
};

// Everything the broker's lock guards.
struct Tables {
  using TimePoint = platform::Clock::TimePoint;
  std::map<std::string, TimePoint> lastPush;                       // lower-cased local user name
  std::map<std::string, QRSession> qr;                             // QR session id
  std::map<std::string, Grant> grants;                             // grant id
  std::map<std::string, std::shared_ptr<PushJob>> pushes;          // push job id
  std::map<std::string, std::shared_ptr<TouchIdJob>> touchIdJobs;  // Touch ID job id
  std::map<std::string, TimePoint> touchIdSetup;                   // lower-cased local user name
  std::map<uint32_t, Availability> touchIdAvailability;            // uid
  std::string lastTouchIdWhy;
};

// The poll of a background job, inside withTables(): its reply, or "expired". A finished job
// leaves the table once its reply has been read.
template <class J>
Dict takeReply(std::map<std::string, std::shared_ptr<J>>& jobs, const std::string& id) {
  auto it = jobs.find(id);
  if (it == jobs.end()) return {{"state", "expired"}};
  Dict reply = it->second->reply;
  if (it->second->finished()) {
    it->second->scrub();
    jobs.erase(it);
  }
  return reply;
}

// The broker's tables and the one lock that guards them. The lock is held only to read, copy or
// change the tables, through withTables(); never together with the store's lock, and never across
// a service request, a keychain access, a directory call, a tool run or a wait for a session
// helper.
class BrokerTables {
 public:
  explicit BrokerTables(const Store& store);
  BrokerTables(const BrokerTables&) = delete;
  BrokerTables& operator=(const BrokerTables&) = delete;

  // Runs fn(Tables&) holding the lock and returns its result. fn only reads, copies or changes
  // the tables; the lock is not recursive.
  template <class Fn>
  auto withTables(Fn&& fn) {
    Hold hold(*this);
    return std::forward<Fn>(fn)(tables_);
  }
  // True while this thread holds the lock of some broker.
  static bool lockHeldByThisThread();

 private:
  // Holds the lock and marks the thread as one that must not touch the keychain, run a tool or
  // take the store's lock while it lives.
  class Hold {
   public:
    explicit Hold(BrokerTables& tables);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BrokerTables& tables_;
    KeychainInterface::ForbiddenScope noKeychain_;
  };

  const Store& store_;
  std::mutex lock_;
  Tables tables_;
};

}  // namespace zuzudaz
