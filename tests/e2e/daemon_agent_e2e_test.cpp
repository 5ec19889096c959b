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

#include "platform/base/json.h"
#include "platform/directory/directory_node.h"
#include "platform/keychain/keychain.h"
#include "platform/xpc/xpc.h"
#include "protocol/requirements.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"
#include "tests/e2e/daemon_e2e_fixture.h"

namespace {

using namespace daemon_e2e;

class AgentE2E : public DaemonE2E {};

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
                                protocol::Requirements::cli(), "cmd=status", "mode=login"});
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
