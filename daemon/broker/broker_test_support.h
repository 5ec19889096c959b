#pragma once

// Shared fixture of the broker's tests: the service client's fixture (a temporary system root
// trusting the stand-in service over real TLS, a manual clock, a log capture) plus a store on the
// real keychain stand-in, the real local directory under the root, a console user the test sets,
// the real createhomedir stand-in, a broker whose audit trail the test reads, and helpers that
// walk a QR approval through the stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/broker/broker.h"
#include "daemon/broker/broker_fakes.h"
#include "daemon/core/local_accounts.h"
#include "daemon/core/store.h"
#include "daemon/service/service_test_support.h"
#include "platform/base/ascii.h"
#include "platform/base/random.h"
#include "platform/directory/directory_node.h"
#include "platform/keychain/keychain.h"
#include "platform/system/system_info.h"
#include "platform/tools/tool_table.h"
#include "testing/support/gate.h"

namespace broker_test {

using service_test::Answer;
using service_test::Endpoint;
using zuzudaz::Broker;
using Type = zuzudaz::AuditLog::EventType;
using zuzudaz::Dict;
using zuzudaz::Mode;
using zuzudaz::Store;
using zuzudaz::UserRecord;
namespace dir = platform::directory;

// The running system as LocalAccounts sees it: only the console user matters here.
class ConsoleSystem : public platform::system::SystemInfo {
 public:
  std::optional<platform::system::ConsoleUser> consoleUser() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return console_;
  }
  std::string computerName() const override { return "Test Mac"; }
  std::optional<platform::system::OSVersion> osVersion() const override {
    return platform::system::OSVersion{14, 2, 0};
  }
  void set(std::optional<platform::system::ConsoleUser> console) {
    std::lock_guard<std::mutex> guard(mutex_);
    console_ = std::move(console);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<platform::system::ConsoleUser> console_;
};

// The events the broker recorded, in order.
class AuditTrail : public zuzudaz::AuditSink {
 public:
  void record(const zuzudaz::AuditEvent& event) override { add(event); }
  void add(const zuzudaz::AuditEvent& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
  }
  std::vector<zuzudaz::AuditEvent> all() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e.reason);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<zuzudaz::AuditEvent> events_;
};

// The local directory under the test root, with a count of password checks and a gate that can
// hold the next check until the test opens it (to make two requests overlap).
class WatchedDirectory : public dir::DirectoryNode {
 public:
  std::optional<dir::UserRecord> findUser(std::string_view name) const override {
    return node_.findUser(name);
  }
  std::optional<std::vector<dir::UserRecord>> allUsers() const override { return node_.allUsers(); }
  bool verifyPassword(std::string_view name, std::string_view password) const override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++verifications_;
    }
    gate_.pass();
    return node_.verifyPassword(name, password);
  }
  dir::Status changePassword(std::string_view name, std::optional<std::string_view> oldPassword,
                             std::string_view newPassword) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      changes_.push_back(oldPassword.has_value());
      if (failChanges_) return dir::Status::failure("refused by the test");
    }
    return node_.changePassword(name, oldPassword, newPassword);
  }
  dir::Status createUser(const dir::UserRecord& user, std::string_view password) override {
    return node_.createUser(user, password);
  }
  std::optional<dir::GroupRecord> findGroup(std::string_view name) const override {
    return node_.findGroup(name);
  }
  dir::Status addMember(std::string_view group, std::string_view user) override {
    return node_.addMember(group, user);
  }
  dir::Status removeMember(std::string_view group, std::string_view user) override {
    return node_.removeMember(group, user);
  }
  bool isMember(std::string_view group, std::string_view user) const override {
    return node_.isMember(group, user);
  }
  std::optional<dir::Passwd> getpwnam(std::string_view name) const override {
    return node_.getpwnam(name);
  }

  int verifications() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return verifications_;
  }
  // Whether each password change so far came with the old password.
  std::vector<bool> changes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return changes_;
  }
  void failChanges(bool fail) {
    std::lock_guard<std::mutex> guard(mutex_);
    failChanges_ = fail;
  }
  // The next password check waits, once it has begun, until release().
  void holdNextVerification() { gate_.holdNext(); }
  void awaitHeld() { gate_.awaitHeld(); }
  void release() { gate_.release(); }

 private:
  dir::LocalDirectoryNode node_;
  mutable std::mutex mutex_;
  mutable int verifications_ = 0;
  mutable testing_support::Gate gate_;
  std::vector<bool> changes_;
  bool failChanges_ = false;
};

class BrokerTest : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    service_test::ServiceTest::SetUp();
    keychain = std::make_unique<platform::keychain::FileKeychain>(
        root.path(std::string(platform::keychain::FileKeychain::kSystemDirectory)));
    store = std::make_unique<Store>(*keychain, clock, random, root.root());
    store->load();
    ASSERT_TRUE(store->saveConfig(config));
    directoryScope.emplace(directory);
    consoleScope.emplace(console);
    platform::tools::ToolTable table;
    table.set(platform::tools::kCreateHomeDir, ZIRUVOD_TEST_CREATEHOMEDIR);
    table.set(platform::tools::kSecurity, ZIRUVOD_TEST_SECURITY);
    tools.emplace(table);
    broker = makeBroker();
  }

  void TearDown() override {
    broker.reset();
    service_test::ServiceTest::TearDown();
  }

  std::unique_ptr<Broker> makeBroker() { return makeBroker(noHelpers); }
  std::unique_ptr<Broker> makeBroker(zuzudaz::HelperChannel& helpers) {
    return std::make_unique<Broker>(*store, clock, random, clientFactory(), audit, assets, helpers);
  }
  // Clients of the stand-in service.
  Broker::ClientFactory clientFactory() {
    return [this](const zuzudaz::AppConfig& c) { return zuzudaz::RorezovClient::make(c, context); };
  }

  void saveConfig(const std::function<void(zuzudaz::AppConfig&)>& change) {
    zuzudaz::AppConfig changed = config;
    change(changed);
    ASSERT_TRUE(store->saveConfig(changed));
  }

  // A person's Mac account in the local directory.
  void addLocalUser(const std::string& name, uint32_t uid, const std::string& password,
                    const std::string& realName = {}) {
    dir::UserRecord user;
    user.name = name;
    user.uid = uid;
    user.gid = 20;
    user.realName = realName;
    user.home = "/Users/" + name;
    user.shell = "/bin/zsh";
    user.guid = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(uid).size(), '0') +
                std::to_string(uid);
    ASSERT_TRUE(dir::LocalDirectoryNode().createUser(user, password).ok()) << name;
  }
  bool macPasswordIs(const std::string& name, const std::string& password) const {
    return dir::LocalDirectoryNode().verifyPassword(name, password);
  }
  bool isAdmin(const std::string& name) const {
    return dir::LocalDirectoryNode().isMember(dir::kAdminGroup, name);
  }

  void setConsole(const std::string& name, uint32_t uid) {
    console.set(platform::system::ConsoleUser{name, uid});
  }

  // A linked account as an earlier enrolment would have left it.
  void link(const std::string& localUser, uint32_t uid, const std::string& rorezovUser,
            const std::string& macPassword, bool created = false) {
    store->mutate([&](zuzudaz::DaemonState& s) {
      UserRecord r;
      r.localUser = localUser;
      r.localUid = uid;
      r.rorezovUser = rorezovUser;
      r.rorezovUserId = "U-" + localUser;
      r.userDeviceId = "udid-" + localUser;
      r.serverDeviceId = "srv-" + localUser;
      // The daemon keeps session ids in small letters, whatever case the service issued them in.
      r.sessionId = platform::ascii::lower("ses-" + localUser);
      r.offlineFailuresLeft = 3;
      r.lastOfflineStep = 42;
      r.enrolledAt = zuzudaz::Timestamp(std::chrono::seconds(1'700'000'000));
      if (created) r.createdByClient = true;
      s.users[zuzudaz::lowerName(localUser)] = r;
    });
    ASSERT_TRUE(store->writeSecret(Store::passwordAccount(localUser), macPassword));
  }

  std::optional<UserRecord> userRecord(const std::string& name) const {
    auto state = store->snapshot();
    const UserRecord* r = state.user(name);
    return r ? std::optional<UserRecord>(*r) : std::nullopt;
  }
  std::optional<std::string> secret(const std::string& account) const {
    return store->readSecret(account);
  }

  // Starts a QR sign-in and has `userName` approve it at the service; the session id.
  std::string approvedQR(Mode mode, const std::string& userName) {
    Dict started = broker->qrStart(mode);
    EXPECT_EQ(started["ok"], "true");
    auto tokens = standin->issuedTokens();
    EXPECT_FALSE(tokens.empty());
    if (!tokens.empty()) standin->approveSignin(tokens.back(), userName);
    return started["id"];
  }
  // A whole QR approval by `userName`: the reply of the poll that sees it.
  Dict qrSignIn(Mode mode, const std::string& userName) {
    return broker->qrPoll(approvedQR(mode, userName));
  }

  // A person known to the service.
  testing_support::RorezovStandin::User serviceUser(const std::string& name,
                                                    const std::string& password,
                                                    bool allowCreate = false, bool admin = false) {
    testing_support::RorezovStandin::User u;
    u.name = name;
    u.userId = "U-" + name;
    u.password = password;
    u.formattedUserName = name;
    u.devicePolicy = service_test::Json{
        {"PolicyDefId", "P-2"}, {"LocalAccount", {{"AllowCreate", allowCreate}, {"Admin", admin}}}};
    standin->addUser(u);
    return u;
  }

  platform::SystemRandom random;
  std::unique_ptr<platform::keychain::FileKeychain> keychain;
  std::unique_ptr<Store> store;
  WatchedDirectory directory;
  ConsoleSystem console;
  std::optional<zuzudaz::LocalAccounts::ScopedDirectory> directoryScope;
  std::optional<zuzudaz::LocalAccounts::ScopedSystemInfo> consoleScope;
  std::optional<platform::tools::ScopedToolTable> tools;
  AuditTrail audit;
  // What an agent service of the test reaches besides the broker.
  FakeAssets assets;
  CountingRestore restore;
  zuzudaz::NoHelpers noHelpers;
  std::unique_ptr<Broker> broker;
};

}  // namespace broker_test
