// The real daemon's admin service, driven by the peer program listed as the configuration
// application, with the real authorization engine (authd and its agent host) under the same
// temporary root: reading without an authorization, changes refused without an administrator's
// approval, and with one the configuration changed and applied, and an account unlinked at the
// service or on this Mac only. The authorization the application sends is made by a client
// process of the engine, as the application makes it; the administrator's (or someone else's)
// answer to the engine's credentials prompt is scripted for the agent host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "daemon/core/app_config.h"
#include "platform/base/base64.h"
#include "testing/authd_support/authd_test_support.h"
#include "tests/e2e/daemon_e2e_fixture.h"

namespace zuzudaz {
void PrintTo(const AppConfig& config, std::ostream* os) { *os << config.encode(); }
}  // namespace zuzudaz

namespace {

using namespace daemon_e2e;
using namespace std::chrono_literals;
using testing_support::ChildProcess;

constexpr char kAdminService[] = "com.ziruvod.identity.admin";
constexpr char kOurMechanism[] = "Varovuruz:invoke";
constexpr size_t kExternalFormBytes = 32;

const Dict kNeedsAdmin{{"ok", "false"}, {"message", "An administrator must approve this change."}};

// Scripted answers to the engine's credentials prompts, in the order they are asked.
std::string answers(const std::vector<std::string>& each) {
  std::string list;
  for (const std::string& answer : each) list += (list.empty() ? "" : ", ") + answer;
  return R"({"answers": [)" + list + "]}";
}
const std::string kAdministrator = R"({"action": "ok", "user": "admin1", "password": "admin1 pw"})";
const std::string kStaff = R"({"action": "ok", "user": "staff1", "password": "staff1 pw"})";
const std::string kCancel = R"({"action": "cancel"})";

class AdminE2E : public DaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{XPC_PEER_PATH, "com.ziruvod.diruzivaz", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Administrator prompts stay the engine's own credentials prompt, which the agent host's
    // scripted answers fill in; with the Ziruvod approval they would run the sign-in plug-in.
    configure({"mode=default"});
    if (HasFatalFailure()) return;

    serviceUser("alice");
    macAccount("alice", kAliceUid, "mac-alice");
    linkByQR("alice", "mac-alice");
    dir::LocalDirectoryNode node;
    testing_support::addUser(node, "admin1", 701, 20, "admin1 pw", /*admin=*/true);
    testing_support::addUser(node, "staff1", 702, 20, "staff1 pw", /*admin=*/false);
  }

  void TearDown() override {
    holder.reset();
    if (authd) {
      EXPECT_EQ(authd->stop(), 0);
    }
    authd.reset();
    DaemonE2E::TearDown();
  }

  std::optional<Dict> admin(const Dict& request) { return peerRequest(kAdminService, request); }
  std::optional<Dict> admin(const Dict& request, const std::string& auth) {
    return peerRequest(kAdminService, request, {{"auth", auth}});
  }

  // The engine, serving the daemon: it runs under this test's root, which the daemon inherited.
  // Its agent host draws the credentials prompt without a display.
  void startAuthd(const std::string& answersJson) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    authd = std::make_unique<testing_support::AuthdProcess>(AUTHD_PATH, answersJson);
    ASSERT_TRUE(authd->ready()) << "authd did not start";
  }

  // The "auth" the configuration application sends: the Base64 external form of an
  // authorization that another process created and holds for the rest of the test.
  std::string applicationAuth() {
    return testing_support::heldAuthorization(AUTHD_TEST_CLIENT_PATH, holder);
  }

  std::optional<zuzudaz::AppConfig> storedConfig() const {
    auto data = keychainItem("configData");
    return data ? zuzudaz::AppConfig::decode(*data) : std::nullopt;
  }

  // The login right as the system's `security` tool reads it.
  std::string loginRule() const {
    Outcome read = runProgram({SECURITY_PATH, "authorizationdb", "read", "system.login.console"});
    EXPECT_EQ(read.exit, 0) << read.out;
    return read.out;
  }
  bool loginUsesZiruvod() const { return loginRule().find(kOurMechanism) != std::string::npos; }

  std::string userDeviceId() { return stateFile()["users"]["alice"]["userDeviceId"]; }

  // Everything the daemon keeps for alice: her record and her three keychain items.
  bool aliceKept() {
    const Json state = stateFile();
    const bool record = state.contains("users") && state["users"].contains("alice");
    return record && keychainItem("pw:alice") && keychainItem("ds:alice") &&
           keychainItem("otp:alice");
  }
  bool aliceGone() {
    const Json state = stateFile();
    return !(state.contains("users") && state["users"].contains("alice")) &&
           !keychainItem("pw:alice") && !keychainItem("ds:alice") && !keychainItem("otp:alice");
  }

  bool auditedSoon(const std::string& event) {
    return testing_support::waitUntil([&] { return audited(event); }, 10s);
  }
  bool anyRemovalAudited() {
    for (const std::string& e : auditEvents()) {
      if (e.starts_with("USER_DEVICE_REMOVED")) return true;
    }
    return false;
  }

  std::string daemonLog() const { return root.readFile("/daemon.log"); }

  static constexpr uint32_t kAliceUid = 501;
  std::unique_ptr<testing_support::AuthdProcess> authd;
  std::unique_ptr<ChildProcess> holder;
};

TEST_F(AdminE2E, ReadingNeedsNoAuthorization) {
  // No engine runs: a command that asked for an authorization could not be answered.
  const auto& o = standin->options();
  EXPECT_EQ(admin({{"cmd", "getConfig"}}), (Dict{{"ok", "true"},
                                                 {"AccountURL", standin->accountURL()},
                                                 {"AppId", o.appId},
                                                 {"AppKeySet", "true"},
                                                 {"TenantId", o.tenantId},
                                                 {"AuthMode", "default"},
                                                 {"Branding", "false"},
                                                 {"LoginMode", "ziruvod"},
                                                 {"SudoFallback", "true"},
                                                 {"PromptFallback", "true"},
                                                 {"TouchId", "true"},
                                                 {"PasswordLogin", "true"},
                                                 {"PasswordScreen", "ziruvod"}}));

  const size_t pings = standin->requests(Endpoint::Ping).size();
  EXPECT_EQ(admin({{"cmd", "getStatus"}}), (Dict{{"ok", "true"},
                                                 {"Configured", "true"},
                                                 {"Online", "true"},
                                                 {"LoginActive", "true"},
                                                 {"LinkedAccounts", "1"},
                                                 {"SudoHook", "off"}}));
  EXPECT_EQ(standin->requests(Endpoint::Ping).size(), pings + 1) << "the health check";

  auto listed = admin({{"cmd", "listUsers"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)["ok"], "true");
  auto users = platform::json::parse((*listed)["Users"]);
  ASSERT_TRUE(users && users->is_array() && users->size() == 1u) << (*listed)["Users"];
  Json alice = (*users)[0];
  const std::regex instant(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (const char* date : {"enrolled", "lastLogin"}) {
    ASSERT_TRUE(alice.contains(date) && alice[date].is_string()) << alice.dump();
    EXPECT_TRUE(std::regex_match(alice[date].get<std::string>(), instant)) << alice.dump();
    alice.erase(date);
  }
  // Nobody is at the console, so the account is not the current one.
  EXPECT_EQ(alice, Json::parse(R"({"local": "alice", "name": "alice", "rorezov": "alice",
                                   "created": "false", "touchId": "false", "current": "false"})"));
}

// How a change comes without an administrator's approval.
enum class AuthKind { none, notBase64, unknownForm, answeredByStaff, cancelled };

struct Refusal {
  const char* name;
  AuthKind kind;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"NoAuth", AuthKind::none},
    {"AuthNotBase64", AuthKind::notBase64},
    {"ThirtyTwoBytesThatNameNoAuthorization", AuthKind::unknownForm},
    {"PromptAnsweredBySomeoneWhoIsNoAdministrator", AuthKind::answeredByStaff},
    {"PromptCancelled", AuthKind::cancelled},
};

class AdminRefusalE2E : public AdminE2E, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AdminRefusalE2E, ChangesNothing) {
  const AuthKind kind = GetParam().kind;
  // Two commands, each asking the engine afresh: three tries each for someone else, or a cancel;
  // then an administrator, for the command that shows each prompt was really asked and answered.
  if (kind == AuthKind::answeredByStaff) {
    startAuthd(answers({kStaff, kStaff, kStaff, kStaff, kStaff, kStaff, kAdministrator}));
  } else if (kind == AuthKind::cancelled) {
    startAuthd(answers({kCancel, kCancel, kAdministrator}));
  } else {
    startAuthd("");
  }
  std::optional<std::string> auth;
  switch (kind) {
    case AuthKind::none:
      break;
    case AuthKind::notBase64:
      auth = "not*base64!";
      break;
    case AuthKind::unknownForm:
      auth = platform::base64::encode(std::string(kExternalFormBytes, '\x5a'));
      break;
    case AuthKind::answeredByStaff:
    case AuthKind::cancelled:
      auth = applicationAuth();
      break;
  }
  auto send = [&](const Dict& request) { return auth ? admin(request, *auth) : admin(request); };
  const auto configBefore = storedConfig();
  ASSERT_TRUE(configBefore);
  ASSERT_TRUE(loginUsesZiruvod());
  const std::string udid = userDeviceId();
  const auto& o = standin->options();

  EXPECT_EQ(send({{"cmd", "unlinkUser"}, {"user", "alice"}}), kNeedsAdmin);
  EXPECT_EQ(send({{"cmd", "setConfig"},
                  {"AccountURL", standin->accountURL()},
                  {"AppId", o.appId},
                  {"AppKey", "another-key"},
                  {"TenantId", o.tenantId},
                  {"LoginMode", "macos"}}),
            kNeedsAdmin);

  EXPECT_TRUE(aliceKept());
  EXPECT_TRUE(standin->device(udid).has_value());
  EXPECT_TRUE(standin->requests(Endpoint::RemoveDevice).empty());
  EXPECT_FALSE(anyRemovalAudited());
  EXPECT_EQ(storedConfig(), configBefore);
  EXPECT_TRUE(loginUsesZiruvod());
  auto listed = admin({{"cmd", "listUsers"}});
  ASSERT_TRUE(listed);
  EXPECT_NE((*listed)["Users"].find("\"local\":\"alice\""), std::string::npos);
  const std::string log = daemonLog();
  EXPECT_EQ(log.find("configuration changed by an administrator"), std::string::npos) << log;
  if (auth) {
    EXPECT_EQ(log.find(*auth), std::string::npos) << "the authorization was logged";
  }

  // The engine asked for exactly the answers scripted for the two refusals: the next one, an
  // administrator's, approves the same authorization.
  if (kind == AuthKind::answeredByStaff || kind == AuthKind::cancelled) {
    EXPECT_EQ(send({{"cmd", "restart"}}), (Dict{{"ok", "false"}, {"message", "unknown command"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdminRefusalE2E, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdminE2E, AnAdministratorChangesTheConfigurationWhichIsAppliedAtOnce) {
  startAuthd(answers({kAdministrator}));
  const std::string auth = applicationAuth();
  const auto before = storedConfig();
  ASSERT_TRUE(before);
  ASSERT_TRUE(loginUsesZiruvod()) << loginRule();
  const auto& o = standin->options();

  // The application never shows the key, so it sends it back blank.
  EXPECT_EQ(admin({{"cmd", "setConfig"},
                   {"AccountURL", standin->accountURL()},
                   {"AppId", o.appId},
                   {"AppKey", ""},
                   {"TenantId", o.tenantId},
                   {"LoginMode", "macos"}},
                  auth),
            (Dict{{"ok", "true"}, {"SudoHook", "off"}}));

  // Saved with the key kept, and applied: the login right is the stock one again.
  auto after = storedConfig();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->LoginMode, "macos");
  EXPECT_EQ(after->AppKey, o.appKey);
  EXPECT_EQ(after->AccountURL, before->AccountURL);
  const std::string rule = loginRule();
  EXPECT_EQ(rule.find(kOurMechanism), std::string::npos) << rule;
  EXPECT_NE(rule.find("loginwindow:login"), std::string::npos) << rule;

  auto shown = admin({{"cmd", "getConfig"}});
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["LoginMode"], "macos");
  EXPECT_EQ((*shown)["AppKeySet"], "true");
  EXPECT_EQ(shown->size(), 13u);
  EXPECT_FALSE(shown->contains("AppKey"));
  EXPECT_FALSE(shown->contains("OfflineOnly"));
  auto status = admin({{"cmd", "getStatus"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["LoginActive"], "false");
  EXPECT_EQ((*status)["Configured"], "true");

  const std::string log = daemonLog();
  EXPECT_NE(log.find("configuration changed by an administrator (prompts and sudo: default, "
                     "login: macos)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(auth), std::string::npos) << "the authorization was logged";
  EXPECT_EQ(log.find(o.appKey), std::string::npos) << "the key was logged";
}

TEST_F(AdminE2E, UnlinkingRemovesTheDeviceAtTheServiceAndEverythingKept) {
  startAuthd(answers({kAdministrator}));
  const std::string auth = applicationAuth();
  const std::string udid = userDeviceId();
  ASSERT_TRUE(standin->device(udid));
  ASSERT_TRUE(aliceKept());

  EXPECT_EQ(admin({{"cmd", "unlinkUser"}, {"user", "alice"}}, auth),
            (Dict{{"ok", "true"}, {"DeviceRemoved", "true"}}));

  EXPECT_FALSE(standin->device(udid).has_value());
  auto removals = standin->requests(Endpoint::RemoveDevice);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].method, "DELETE");
  EXPECT_TRUE(removals[0].hasHeader("rorezov-device-signature")) << "signed with the device secret";
  EXPECT_TRUE(aliceGone());
  EXPECT_EQ(admin({{"cmd", "listUsers"}}), (Dict{{"ok", "true"}, {"Users", "[]"}}));
  EXPECT_EQ((*admin({{"cmd", "getStatus"}}))["LinkedAccounts"], "0");
  EXPECT_TRUE(auditedSoon("USER_DEVICE_REMOVED unlinked"))
      << ::testing::PrintToString(auditEvents());
  // The Mac account itself stays.
  EXPECT_TRUE(dir::LocalDirectoryNode().findUser("alice").has_value());
}

TEST_F(AdminE2E, WhenTheServiceKeepsTheDeviceTheAccountCanBeUnlinkedOnThisMacOnly) {
  // The same authorization serves both commands; each check asks the administrator.
  startAuthd(answers({kAdministrator, kAdministrator}));
  const std::string auth = applicationAuth();
  const std::string udid = userDeviceId();
  standin->script(Endpoint::RemoveDevice,
                  RorezovStandin::Answer::json(
                      409, Json{{"Success", false}, {"Message", "The device is in use."}}));

  EXPECT_EQ(
      admin({{"cmd", "unlinkUser"}, {"user", "alice"}}, auth),
      (Dict{{"ok", "false"}, {"serverFailed", "true"}, {"message", "The device is in use."}}));
  EXPECT_EQ(standin->requests(Endpoint::RemoveDevice).size(), 1u);
  EXPECT_TRUE(standin->device(udid).has_value());
  EXPECT_TRUE(aliceKept());
  EXPECT_FALSE(anyRemovalAudited());
  EXPECT_NE(daemonLog().find("unlink: Rorezov did not remove the device (The device is in use.)"),
            std::string::npos);

  EXPECT_EQ(admin({{"cmd", "unlinkUser"}, {"user", "alice"}, {"localOnly", "true"}}, auth),
            (Dict{{"ok", "true"}, {"DeviceRemoved", "false"}}));
  // The service is not asked again, and still knows the device.
  EXPECT_EQ(standin->requests(Endpoint::RemoveDevice).size(), 1u);
  EXPECT_TRUE(standin->device(udid).has_value());
  EXPECT_TRUE(aliceGone());
  EXPECT_EQ(admin({{"cmd", "listUsers"}}), (Dict{{"ok", "true"}, {"Users", "[]"}}));
  EXPECT_TRUE(auditedSoon("USER_DEVICE_REMOVED unlinked on this Mac only"))
      << ::testing::PrintToString(auditEvents());
}

}  // namespace
