#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/broker/agent_commands.h"
#include "daemon/broker/approvals.h"
#include "daemon/broker/background_tasks.h"
#include "daemon/broker/broker_context.h"
#include "daemon/broker/broker_tables.h"
#include "daemon/broker/enrolment.h"
#include "daemon/broker/helper_channel.h"
#include "daemon/broker/linked_accounts.h"
#include "daemon/broker/lock_check.h"
#include "daemon/broker/offline_codes.h"
#include "daemon/broker/push_approval.h"
#include "daemon/broker/qr_sign_in.h"
#include "daemon/broker/remote_lock.h"
#include "daemon/broker/sign_in_status.h"
#include "daemon/broker/touch_id_approval.h"
#include "daemon/broker/touch_id_setup.h"
#include "daemon/service/tenant_assets.h"

namespace zuzudaz {

// The daemon's sign-in and approval broker: it takes every decision about a sign-in at the login
// window, an administrator or sudo approval and the enrolment of a Mac account, and keeps the
// in-memory tables of those that are under way (all lost when the daemon stops). It is the face
// the services call; each road (status, QR, approvals, enrolment, push, offline codes, Touch ID,
// remote lock, linked accounts) is a part of its own, and the tables are guarded by one lock.
class Broker : public AgentCommands, public LockCheck {
 public:
  using TimePoint = platform::Clock::TimePoint;
  using ClientFactory = BrokerContext::ClientFactory;
  using Tables = zuzudaz::Tables;
  using QRSession = zuzudaz::QRSession;
  using GrantKind = zuzudaz::GrantKind;
  using Grant = zuzudaz::Grant;
  using Job = zuzudaz::Job;
  using PushJob = zuzudaz::PushJob;
  using TouchIdJob = zuzudaz::TouchIdJob;
  using Availability = zuzudaz::Availability;

  static std::optional<GrantKind> grantKind(std::string_view raw) {
    return zuzudaz::grantKind(raw);
  }
  static std::string_view rawValue(GrantKind kind) { return zuzudaz::rawValue(kind); }

  // The daemon's one broker, built by the daemon's wiring: the shared store, the real clock,
  // system randomness, clients made with the daemon's service context, the audit log, the asset
  // sync and the session helpers of the daemon's server.
  static Broker& shared();

  // Everything given must outlive the broker.
  Broker(Store& store, platform::Clock& clock, platform::Random& random, ClientFactory makeClient,
         AuditSink& audit, const TenantAssets& assets, HelperChannel& helpers);
  // Waits for the broker's background tasks to end; their waits end at once.
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Runs fn(Tables&) holding the broker's lock and returns its result. fn only reads, copies or
  // changes the tables; the lock is not recursive.
  template <class Fn>
  auto withTables(Fn&& fn) {
    return context_.withTables(std::forward<Fn>(fn));
  }
  void withLock(const std::function<void(Tables&)>& fn) override { withTables(fn); }
  // True while this thread holds the lock of some broker.
  static bool lockHeldByThisThread() { return BrokerTables::lockHeldByThisThread(); }

  // The agent commands, the admin commands and what the lock monitor and the approvals ask; each
  // is its road's operation of the same name.
  Dict status(Mode mode) override { return status_.status(mode); }
  Dict passwordFallback() override { return status_.passwordFallback(); }

  Dict qrStart(Mode mode) override { return qr_.qrStart(mode); }
  Dict qrPoll(const std::string& id) override { return qr_.qrPoll(id); }

  Dict finishApproval(const RorezovClient& client, const std::string& rorezovUser,
                      const std::string& userId, const std::string& sessionId, Mode mode,
                      const std::optional<std::string>& target, const std::string& provider,
                      const std::optional<SigninProfile>& profile,
                      const std::optional<LocalAccountDecision>& decision) {
    return approvals_.finishApproval(client, rorezovUser, userId, sessionId, mode, target, provider,
                                     profile, decision);
  }
  void persist(const LocalAccount& account, const std::string& rorezovUser,
               const std::string& userId, const std::string& sessionId,
               const std::optional<DeviceRegistration>& registration, Mode mode) {
    approvals_.persist(account, rorezovUser, userId, sessionId, registration, mode);
  }
  void applyAdmin(const LocalAccount& account, bool admin, const std::string& rorezovUser,
                  const std::string& userId, const std::string& provider) {
    approvals_.applyAdmin(account, admin, rorezovUser, userId, provider);
  }

  Dict enroll(const std::string& grant, const std::string& user,
              const std::string& password) override {
    return enrolment_.enroll(grant, user, password);
  }

  Dict pushStart(Mode mode, const std::string& user) override {
    return push_.pushStart(mode, user);
  }
  // Run inside withTables().
  Dict pushPoll(Tables& tables, const std::string& id) override {
    return push_.pushPoll(tables, id);
  }
  // Run inside withTables().
  void pushCancel(Tables& tables, const std::string& id) override { push_.pushCancel(tables, id); }

  Dict offline(const std::string& user, const std::string& code, Mode mode) override {
    return offline_.offline(user, code, mode);
  }

  Dict touchIdSetupRequest() override { return touchIdSetup_.touchIdSetupRequest(); }
  void turnOnTouchIdIfAsked(const LocalAccount& account, const std::string& rorezovUser,
                            const std::string& userId, const std::string& provider) {
    touchIdSetup_.turnOnTouchIdIfAsked(account, rorezovUser, userId, provider);
  }
  std::pair<std::string, std::string> touchIdEvaluate(const AppConfig& config,
                                                      const std::optional<UserRecord>& rec) {
    return touchIdSetup_.touchIdEvaluate(config, rec);
  }
  std::string touchIdState(const AppConfig& config, const std::optional<UserRecord>& rec) {
    return touchIdSetup_.touchIdState(config, rec);
  }
  std::string touchIdDiagnosis() { return touchIdSetup_.touchIdDiagnosis(); }
  bool helperHasTouchId(uint32_t uid) { return touchIdSetup_.helperHasTouchId(uid); }
  static void clearTouchId(DaemonState& state, const std::string& localUser) {
    TouchIdSetup::clearTouchId(state, localUser);
  }

  Dict touchIdStart(const std::string& reason) override {
    return touchIdApproval_.touchIdStart(reason);
  }
  // Run inside withTables().
  Dict touchIdPoll(Tables& tables, const std::string& id) override {
    return touchIdApproval_.touchIdPoll(tables, id);
  }
  Dict touchIdCancel(const std::string& id) override { return touchIdApproval_.touchIdCancel(id); }

  // The lock monitor's question; a test may answer it for the broker.
  bool checkLock(uint32_t uid) override { return lock_.checkLock(uid); }
  Dict unlockPoll() override { return lock_.unlockPoll(); }

  // A client of the identity service for `config`, made as every road makes one; none without a
  // configuration or when it gives none.
  std::optional<RorezovClient> client(const std::optional<AppConfig>& config) const {
    return context_.client(config);
  }

  Dict linkedAccounts() { return accounts_.linkedAccounts(); }
  Dict unlink(const std::string& localUser, bool localOnly) {
    return accounts_.unlink(localUser, localOnly);
  }

 private:
  BrokerContext context_;
  BackgroundTasks background_;
  TouchIdSetup touchIdSetup_;
  SignInStatus status_;
  Approvals approvals_;
  QRSignIn qr_;
  Enrolment enrolment_;
  PushApproval push_;
  OfflineCodes offline_;
  TouchIdApproval touchIdApproval_;
  RemoteLock lock_;
  LinkedAccounts accounts_;
};

}  // namespace zuzudaz
