// The real daemon and the identity-service stand-in, driven through the agent service as the
// authorization plug-in drives it: one connection per request, the daemon pinned, the test itself
// listed as the system's sign-in agent. Each case checks what the person and the service see: the
// replies, the state file, the keychain items, the local directory, the audit queue and the
// service's request journal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/broker/requirements.h"
#include "platform/base/json.h"
#include "platform/directory/directory_node.h"
#include "platform/keychain/keychain.h"
#include "platform/xpc/xpc.h"
#include "testing/daemon_harness.h"
#include "testing/rorezov_standin.h"
#include "testing/run_program.h"
#include "testing/temp_root.h"

namespace {

using testing_support::Outcome;
using testing_support::runProgram;

namespace fs = std::filesystem;
namespace dir = platform::directory;
using platform::json::Json;
using testing_support::RorezovStandin;
using testing_support::TempRoot;
using Dict = std::map<std::string, std::string>;
using Endpoint = RorezovStandin::Endpoint;

constexpr char kAgentService[] = "com.ziruvod.identity.agent";
constexpr char kCliService[] = "com.ziruvod.identity.cli";
constexpr char kKeychainService[] = "com.ziruvod.identity-agent";
constexpr char kStateFile[] = "/Library/Application Support/Ziruvod/Identity/state.json";
constexpr char kAuditQueue[] = "/Library/Application Support/Ziruvod/Identity/audit-queue.jsonl";

// The Mac the stand-in expects to hear about, and the programs the daemon knows: itself, and this
// test as the sign-in agent. The message-service peer program is deliberately not listed.
void prepareSystem(const TempRoot& root) {
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>ProductVersion</key><string>14.2</string></dict></plist>\n");
  root.writeFile("/etc/ziruvod/computer-name", "Test Mac\n");
  fs::create_directories(root.path("/etc/pam.d"));
  root.writeFile("/etc/ziruvod/code-identities.json",
                 testing_support::identityTable(
                     {testing_support::daemonIdentity(ZUZUDAZ_PATH),
                      {testing_support::selfPath(), "com.apple.SecurityAgent", "", "apple"}}));
}

// One request on a fresh connection, as the plug-in sends it; none when no reply came.
std::optional<Dict> agent(const Dict& request) {
  return testing_support::requestOnce(kAgentService, zuzudaz::Requirements::cli(), request);
}

// Base32 (RFC 4648 alphabet, no padding), written here from the standard so that the daemon's own
// implementation is not what checks it.
std::string base32Decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto at = alphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (at == std::string::npos) return {};
    buffer = (buffer << 5) | static_cast<uint32_t>(at);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
    standin.emplace();
    standin->trustUnder(root.root());
    prepareSystem(root);
    daemon.emplace(ZUZUDAZ_PATH, root.path("/daemon.log"));
    ASSERT_TRUE(daemon->awaitServices(root.runDir())) << root.readFile("/daemon.log");
    const auto& o = standin->options();
    Outcome configured =
        runProgram({ZUZUDAZ_PATH, "--configure", "url=" + standin->accountURL(), "key=" + o.appId,
                    "secret=-", "tenant=" + o.tenantId, "mode=ziruvod"},
                   o.appKey + "\n");
    ASSERT_EQ(configured.exit, 0) << configured.out;
  }

  void TearDown() override {
    if (standin) {
      EXPECT_EQ(standin->violations(), std::vector<std::string>{});
    }
    daemon.reset();
    if (standin) standin->stop();
  }

  // A person known to the service, whose device policy may let the Mac create an account.
  void serviceUser(const std::string& name, bool allowCreate = false) {
    RorezovStandin::User u;
    u.name = name;
    u.userId = "U-" + name;
    u.password = "service-" + name;
    u.formattedUserName = name;
    u.devicePolicy = Json{{"PolicyDefId", "P-1"},
                          {"LocalAccount", {{"AllowCreate", allowCreate}, {"Admin", false}}}};
    standin->addUser(u);
  }

  // A Mac account in the local directory under the test root.
  void macAccount(const std::string& name, uint32_t uid, const std::string& password) {
    dir::UserRecord user;
    user.name = name;
    user.uid = uid;
    user.gid = 20;
    user.home = "/Users/" + name;
    user.shell = "/bin/zsh";
    user.guid = "00000000-0000-4000-8000-0000000" + std::to_string(uid);
    ASSERT_TRUE(dir::LocalDirectoryNode().createUser(user, password).ok()) << name;
  }

  // A QR sign-in that `userName` approves at the service: the reply of the poll that sees it.
  Dict qrSignIn(const std::string& userName) {
    auto started = agent({{"cmd", "qrStart"}, {"mode", "login"}});
    EXPECT_TRUE(started);
    if (!started) return {};
    EXPECT_EQ((*started)["ok"], "true");
    auto tokens = standin->issuedTokens();
    EXPECT_FALSE(tokens.empty());
    if (tokens.empty()) return {};
    EXPECT_EQ((*started)["payload"], "rorezov://passwordless/" + tokens.back() +
                                         "?t=" + standin->options().tenantId +
                                         "&url=" + standin->accountURL() + "/api");
    auto pending = agent({{"cmd", "qrPoll"}, {"id", (*started)["id"]}});
    EXPECT_EQ(pending, (Dict{{"state", "pending"}}));
    standin->approveSignin(tokens.back(), userName);
    auto polled = agent({{"cmd", "qrPoll"}, {"id", (*started)["id"]}});
    EXPECT_TRUE(polled);
    return polled.value_or(Dict{});
  }

  // The first sign-in of `name`, linked to the Mac account of that name with its password.
  void linkByQR(const std::string& name, const std::string& macPassword) {
    Dict enroll = qrSignIn(name);
    ASSERT_EQ(enroll["state"], "enroll");
    ASSERT_EQ(enroll["kind"], "link");
    auto done = agent(
        {{"cmd", "enroll"}, {"grant", enroll["grant"]}, {"user", name}, {"password", macPassword}});
    ASSERT_EQ(done, (Dict{{"ok", "true"}, {"user", name}, {"password", macPassword}}));
  }

  std::optional<std::string> keychainItem(const std::string& account) const {
    auto item = platform::keychain::FileKeychain().read(kKeychainService, account);
    if (!item.data) return std::nullopt;
    return std::string(item.data->begin(), item.data->end());
  }

  Json stateFile() const {
    auto state = platform::json::parseObject(root.readFile(kStateFile));
    return state ? *state : Json::object();
  }

  // Audit events as "TYPE reason", from the queue file and whatever the daemon already uploaded.
  std::vector<std::string> auditEvents() const {
    std::vector<std::string> out;
    auto add = [&out](const std::string& type, const std::string& data) {
      auto parsed = platform::json::parseObject(data);
      std::string reason;
      if (parsed && parsed->contains("reason") && (*parsed)["reason"].is_string()) {
        reason = (*parsed)["reason"].get<std::string>();
      }
      out.push_back(type + " " + reason);
    };
    std::istringstream queue(fs::exists(root.path(kAuditQueue)) ? root.readFile(kAuditQueue) : "");
    for (std::string line; std::getline(queue, line);) {
      auto event = platform::json::parseObject(line);
      if (event) add((*event)["type"].get<std::string>(), (*event)["data"].get<std::string>());
    }
    std::map<std::string, std::string> typeNames;
    for (const Json& t : standin->auditTypes()) {
      if (t["AuditTypeId"].is_string()) typeNames[t["AuditTypeId"]] = t["Name"];
    }
    for (const Json& e : standin->auditEntries()) add(typeNames[e["AuditTypeId"]], e["Data"]);
    return out;
  }
  bool audited(const std::string& event) const {
    auto all = auditEvents();
    return std::find(all.begin(), all.end(), event) != all.end();
  }

  TempRoot root;
  std::optional<RorezovStandin> standin;
  std::optional<testing_support::DaemonProcess> daemon;
};

TEST_F(AgentE2E, FirstQRSignInLinksTheMacAccountAndTheNextIsApproved) {
  serviceUser("alice");
  macAccount("alice", 501, "mac-pass-1");

  auto status = agent({{"cmd", "status"}, {"mode", "login"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["configured"], "true");
  EXPECT_EQ((*status)["online"], "true");
  EXPECT_EQ((*status)["offlineReady"], "false");
  EXPECT_EQ(status->size(), 14u);

  Dict enroll = qrSignIn("alice");
  EXPECT_EQ(enroll["state"], "enroll");
  EXPECT_EQ(enroll["kind"], "link");
  EXPECT_EQ(enroll["user"], "alice");
  ASSERT_FALSE(enroll["grant"].empty());
  // Nothing is stored before the person proves the Mac password.
  EXPECT_FALSE(keychainItem("pw:alice"));

  // A wrong Mac password is refused and leaves the grant usable.
  auto wrong = agent(
      {{"cmd", "enroll"}, {"grant", enroll["grant"]}, {"user", "alice"}, {"password", "not-it"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)["ok"], "false");
  EXPECT_FALSE((*wrong)["message"].empty());
  EXPECT_FALSE(keychainItem("pw:alice"));

  auto linked = agent({{"cmd", "enroll"},
                       {"grant", enroll["grant"]},
                       {"user", "alice"},
                       {"password", "mac-pass-1"}});
  EXPECT_EQ(linked, (Dict{{"ok", "true"}, {"user", "alice"}, {"password", "mac-pass-1"}}));

  // What the daemon keeps: the link in the state file, the password and the device's secrets in
  // the keychain, matching the device the service registered.
  Json state = stateFile();
  ASSERT_TRUE(state["users"].contains("alice")) << state.dump();
  const Json& rec = state["users"]["alice"];
  EXPECT_EQ(rec["localUser"], "alice");
  EXPECT_EQ(rec["rorezovUser"], "alice");
  EXPECT_EQ(rec["rorezovUserId"], "U-alice");
  EXPECT_EQ(state["lastLocalUser"], "alice");
  auto device = standin->device(rec["userDeviceId"].get<std::string>());
  ASSERT_TRUE(device) << rec.dump();
  EXPECT_EQ(keychainItem("pw:alice"), "mac-pass-1");
  EXPECT_EQ(keychainItem("ds:alice"), device->deviceSecret);
  EXPECT_EQ(keychainItem("otp:alice"), device->offlineSecret);
  EXPECT_TRUE(dir::LocalDirectoryNode().verifyPassword("alice", "mac-pass-1"));

  // The grant is spent.
  auto again = agent({{"cmd", "enroll"},
                      {"grant", enroll["grant"]},
                      {"user", "alice"},
                      {"password", "mac-pass-1"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], "false");

  Dict next = qrSignIn("alice");
  EXPECT_EQ(next, (Dict{{"state", "approved"}, {"user", "alice"}, {"password", "mac-pass-1"}}));

  status = agent({{"cmd", "status"}, {"mode", "login"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["offlineReady"], "true");
  EXPECT_EQ((*status)["pushUser"], "alice");

  EXPECT_EQ(standin->requests(Endpoint::SigninStart).size(), 2u);
  EXPECT_GE(standin->requests(Endpoint::RegisterDevice).size(), 1u);
  EXPECT_TRUE(audited("CP_ENROLLMENT_FAILED incorrect_local_password"))
      << ::testing::PrintToString(auditEvents());
  EXPECT_TRUE(audited("CP_ENROLLMENT_COMPLETED account_link"))
      << ::testing::PrintToString(auditEvents());
  auto events = auditEvents();
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(),
                    [](const std::string& e) { return e.rfind("USER_LOGIN_SUCCESS ", 0) == 0; }),
      2)
      << ::testing::PrintToString(events);
  EXPECT_EQ(root.readFile("/daemon.log").find("mac-pass-1"), std::string::npos);
}

TEST_F(AgentE2E, CreateGrantMakesANewMacAccount) {
  serviceUser("bob", /*allowCreate=*/true);

  Dict enroll = qrSignIn("bob");
  EXPECT_EQ(enroll["state"], "enroll");
  EXPECT_EQ(enroll["kind"], "create");
  EXPECT_EQ(enroll["user"], "bob");
  EXPECT_FALSE(dir::LocalDirectoryNode().findUser("bob"));

  // The new account takes the person's service password, which the service must confirm.
  auto wrong = agent({{"cmd", "enroll"},
                      {"grant", enroll["grant"]},
                      {"user", "bob"},
                      {"password", "Fresh-pass-42"}});
  EXPECT_EQ(wrong, (Dict{{"ok", "false"}, {"message", "Incorrect password."}}));
  EXPECT_FALSE(dir::LocalDirectoryNode().findUser("bob"));

  auto created = agent({{"cmd", "enroll"},
                        {"grant", enroll["grant"]},
                        {"user", "bob"},
                        {"password", "service-bob"}});
  EXPECT_EQ(created, (Dict{{"ok", "true"}, {"user", "bob"}, {"password", "service-bob"}}));

  auto account = dir::LocalDirectoryNode().findUser("bob");
  ASSERT_TRUE(account);
  EXPECT_GE(account->uid, 501u);
  EXPECT_TRUE(dir::LocalDirectoryNode().verifyPassword("bob", "service-bob"));
  EXPECT_FALSE(dir::LocalDirectoryNode().isMember(dir::kAdminGroup, "bob"));
  Json state = stateFile();
  ASSERT_TRUE(state["users"].contains("bob")) << state.dump();
  EXPECT_EQ(state["users"]["bob"]["createdByClient"], true);
  EXPECT_EQ(keychainItem("pw:bob"), "service-bob");
  EXPECT_EQ(standin->requests(Endpoint::UserLogin).size(), 2u);
  EXPECT_TRUE(audited("CP_ENROLLMENT_FAILED incorrect_rorezov_password"))
      << ::testing::PrintToString(auditEvents());
  EXPECT_TRUE(audited("CP_ENROLLMENT_COMPLETED local_account_created"))
      << ::testing::PrintToString(auditEvents());
}

TEST_F(AgentE2E, UnreachableServiceTurnsStatusOffline) {
  auto status = agent({{"cmd", "status"}, {"mode", "login"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["online"], "true");
  EXPECT_EQ(standin->violations(), std::vector<std::string>{});

  standin->stop();
  status = agent({{"cmd", "status"}, {"mode", "login"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["configured"], "true");
  EXPECT_EQ((*status)["online"], "false");
  auto started = agent({{"cmd", "qrStart"}, {"mode", "login"}});
  EXPECT_EQ(started, (Dict{{"ok", "false"}, {"offline", "true"}}));
}

TEST_F(AgentE2E, AProgramNotInTheIdentityTableGetsNoAnswer) {
  Outcome outcome = runProgram({XPC_PEER_PATH, "request", kAgentService,
                                zuzudaz::Requirements::cli(), "cmd=status", "mode=login"});
  EXPECT_EQ(outcome.out.rfind("error=", 0), 0u) << outcome.out;
  EXPECT_EQ(outcome.exit, 2);
  // The listed agent on the same daemon is answered.
  EXPECT_TRUE(agent({{"cmd", "status"}}));
  EXPECT_EQ(standin->requests(Endpoint::SigninStart).size(), 0u);
}

// Polls a push job until it leaves "pending" (the daemon's background job asks the service; the
// bound is generous real time, not a timing rule of the daemon).
Dict awaitPush(const std::string& id) {
  Dict reply;
  for (int i = 0; i < 300; ++i) {
    auto polled = agent({{"cmd", "pushPoll"}, {"id", id}});
    if (!polled) return {};
    reply = *polled;
    if (reply["state"] != "pending") return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return reply;
}

TEST_F(AgentE2E, PushApprovedAndDeclined) {
  struct Case {
    std::string user;
    RorezovStandin::PushStep step;
    std::string state;
  };
  const Case cases[] = {
      {"alice", RorezovStandin::PushStep::Approve, "approved"},
      {"carol", RorezovStandin::PushStep::Decline, "declined"},
  };
  uint32_t uid = 501;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    serviceUser(c.user);
    macAccount(c.user, uid++, "pw-" + c.user);
    linkByQR(c.user, "pw-" + c.user);
    standin->scriptPush("AUTH-U-" + c.user, {c.step});

    auto started = agent({{"cmd", "pushStart"}, {"mode", "login"}, {"user", c.user}});
    ASSERT_TRUE(started);
    ASSERT_EQ((*started)["ok"], "true") << (*started)["message"];
    EXPECT_EQ((*started)["pushUser"], c.user);
    Dict done = awaitPush((*started)["id"]);
    EXPECT_EQ(done["state"], c.state) << ::testing::PrintToString(done);
    if (c.state == "approved") {
      EXPECT_EQ(done,
                (Dict{{"state", "approved"}, {"user", c.user}, {"password", "pw-" + c.user}}));
    } else {
      EXPECT_FALSE(done["message"].empty());
      EXPECT_EQ(done.count("password"), 0u);
    }
    EXPECT_EQ(agent({{"cmd", "pushCancel"}, {"id", (*started)["id"]}}), (Dict{{"ok", "true"}}));
    EXPECT_EQ(agent({{"cmd", "pushPoll"}, {"id", (*started)["id"]}}), (Dict{{"state", "expired"}}));
  }
  EXPECT_GE(standin->requests(Endpoint::MfaRequest).size(), 2u);
  // One sign-in for each link and one for the approved push; the declined push signs nobody in.
  auto events = auditEvents();
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(),
                    [](const std::string& e) { return e.rfind("USER_LOGIN_SUCCESS ", 0) == 0; }),
      3)
      << ::testing::PrintToString(events);
}

TEST_F(AgentE2E, OfflineCodeIsAcceptedOnceAndRefusedWhenReplayed) {
  serviceUser("alice");
  macAccount("alice", 501, "mac-pass-1");
  linkByQR("alice", "mac-pass-1");

  auto secret = keychainItem("otp:alice");
  ASSERT_TRUE(secret);
  const std::string key = base32Decode(*secret);
  ASSERT_FALSE(key.empty()) << *secret;
  // One step back stays inside the accepted window even when the step turns during the request.
  const int64_t step = testing_support::currentStep() - 1;
  const std::string code = testing_support::oneTimeCode(key, step);

  auto accepted = agent({{"cmd", "offline"}, {"user", "alice"}, {"code", code}, {"mode", "login"}});
  EXPECT_EQ(accepted, (Dict{{"ok", "true"}, {"user", "alice"}, {"password", "mac-pass-1"}}));
  Json state = stateFile();
  EXPECT_EQ(state["users"]["alice"]["lastOfflineStep"], step);
  const auto failuresLeft = state["users"]["alice"]["offlineFailuresLeft"];

  auto replayed = agent({{"cmd", "offline"}, {"user", "alice"}, {"code", code}, {"mode", "login"}});
  EXPECT_EQ(replayed, (Dict{{"ok", "false"}, {"message", "Invalid offline code."}}));
  state = stateFile();
  EXPECT_EQ(state["users"]["alice"]["lastOfflineStep"], step);
  EXPECT_EQ(state["users"]["alice"]["offlineFailuresLeft"], failuresLeft.get<int64_t>() - 1);

  EXPECT_TRUE(audited("USER_LOGIN_SUCCESS_WITH_MFA offline_code"))
      << ::testing::PrintToString(auditEvents());
  EXPECT_TRUE(audited("USER_LOGIN_ERROR_WITH_MFA offline_code_invalid"))
      << ::testing::PrintToString(auditEvents());
  // Offline codes never reach the service.
  EXPECT_EQ(root.readFile("/daemon.log").find(code), std::string::npos);
}

}  // namespace
