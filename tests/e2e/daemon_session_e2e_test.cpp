// The real daemon with a session helper in a person's session: Touch ID turned on and used for an
// approval, a remote lock reaching the session and a verified unlock releasing the account, the
// login window handed to the stock sign-in and brought back, and the login-window overlay. The
// helper is the scriptable stand-in program, run as the console user; the overlay is the peer
// program. Real-time waits here are bounded waits for another process's event (the daemon's timers
// run on its real clock); the timing rules themselves are tested on the manual clock beside the
// code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/authd_support/authd_test_support.h"
#include "tests/e2e/daemon_e2e_fixture.h"

namespace {

using namespace daemon_e2e;
using namespace std::chrono_literals;

constexpr uint32_t kAliceUid = 501;
constexpr char kOverlayService[] = "com.ziruvod.identity.overlay";
constexpr char kConsoleUserFile[] = "/var/run/ziruvod-console-user";

// The session helper stand-in as a child process running as `uid`, driven over its line protocol.
class Helper {
 public:
  explicit Helper(uid_t uid) : child_({FAKE_HELPER_PATH}, {}, uid) {}

  bool ready() { return child_.readLine(10s) == std::optional<std::string>("ready"); }

  // Sends one command and waits for its acknowledgement; events read meanwhile are kept.
  Json command(const Json& command) {
    child_.writeLine(command.dump());
    while (auto line = next(10s)) {
      if (line->contains("cmd") && (*line)["cmd"] == command["cmd"]) return *line;
      events_.push_back(*line);
    }
    ADD_FAILURE() << "no acknowledgement of " << command.dump();
    return Json();
  }

  // The next event named `name` (earlier ones of other names are kept), within `limit`.
  std::optional<Json> event(const std::string& name, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["event"] == name) {
          Json found = *it;
          events_.erase(it);
          return found;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto line = next(left);
      if (!line) return std::nullopt;
      if (line->contains("event")) events_.push_back(*line);
    }
  }

 private:
  std::optional<Json> next(std::chrono::milliseconds limit) {
    auto line = child_.readLine(limit);
    if (!line) return std::nullopt;
    auto parsed = platform::json::parseObject(*line);
    return parsed ? std::optional<Json>(*parsed) : std::optional<Json>(Json::object());
  }

  testing_support::ChildProcess child_;
  std::vector<Json> events_;
};

// One request to the overlay service through the peer program listed as the overlay.
std::optional<Dict> overlay(const std::string& cmd) {
  return peerRequest(kOverlayService, {{"cmd", cmd}});
}

// Polls a Touch ID job until it is no longer pending; bounded, as the job waits for another
// process.
Dict finalTouchIdAnswer(const std::string& id) {
  for (int i = 0; i < 1500; ++i) {
    auto reply = agent({{"cmd", "touchIdPoll"}, {"id", id}});
    if (!reply) return {};
    if ((*reply)["state"] != "pending") return *reply;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// Waits a bounded real time for `ready`.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
  return testing_support::waitUntil(ready, limit);
}

class SessionE2E : public DaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{FAKE_HELPER_PATH, "com.ziruvod.dudadoza", "D8AV2IZU4D", "developer"},
            {XPC_PEER_PATH, "com.ziruvod.duzevizuvu", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serviceUser("alice");
    macAccount("alice", kAliceUid, "mac-alice");
    linkByQR("alice", "mac-alice");
    atConsole(true);
  }

  void atConsole(bool alice) {
    if (alice) {
      root.writeFile(kConsoleUserFile, "alice 501\n");
    } else {
      ::unlink(root.path(kConsoleUserFile).c_str());
    }
  }

  std::unique_ptr<Helper> startHelper() {
    auto helper = std::make_unique<Helper>(kAliceUid);
    EXPECT_TRUE(helper->ready()) << root.readFile("/daemon.log");
    return helper;
  }

  std::string touchIdState() {
    auto status = agent({{"cmd", "status"}, {"mode", "privilege"}});
    return status ? (*status)["touchId"] : "no answer";
  }

  // An approval in an administrator prompt by QR code, approved at the service by `name`.
  Dict privilegeQR(const std::string& name) {
    auto started = agent({{"cmd", "qrStart"}, {"mode", "privilege"}});
    EXPECT_TRUE(started && (*started)["ok"] == "true");
    if (!started) return {};
    auto tokens = standin->issuedTokens();
    EXPECT_FALSE(tokens.empty());
    if (tokens.empty()) return {};
    standin->approveSignin(tokens.back(), name);
    return agent({{"cmd", "qrPoll"}, {"id", (*started)["id"]}}).value_or(Dict{});
  }

  // The person asks for Touch ID in a prompt, and the next approval there creates the key.
  void turnOnTouchId(Helper& helper) {
    ASSERT_EQ(touchIdState(), "setup");
    ASSERT_EQ(agent({{"cmd", "touchIdSetup"}}), (Dict{{"ok", "true"}}));
    Dict approved = privilegeQR("alice");
    ASSERT_EQ(approved["state"], "approved");
    ASSERT_TRUE(helper.event("touchIdCreate"));
    const Json state = stateFile();
    const Json& rec = state["users"]["alice"];
    ASSERT_TRUE(rec.contains("touchIdKey") && rec["touchIdKey"].is_string()) << rec.dump();
    ASSERT_TRUE(rec.contains("touchIdPublicKey") && rec["touchIdPublicKey"].is_string());
  }

  std::string startTouchId(const std::string& reason) {
    auto started = agent({{"cmd", "touchIdStart"}, {"reason", reason}});
    EXPECT_TRUE(started && (*started)["ok"] == "true") << (started ? Json(*started).dump() : "");
    return started ? (*started)["id"] : std::string();
  }

  std::string userDeviceId() { return stateFile()["users"]["alice"]["userDeviceId"]; }

  // The lock monitor asks about the subscribed session every 3 s. One refusal makes it leave
  // that session alone for 300 s, so that the next lock-status answer a test scripts goes to the
  // request under test.
  void quietLockMonitor() {
    standin->script(Endpoint::LockStatus,
                    RorezovStandin::Answer::json(401, Json{{"Success", false}}));
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : standin->requests(Endpoint::LockStatus)) {
        if (r.answeredStatus == 401) return true;
      }
      return false;
    })) << root.readFile("/daemon.log");
  }
};

TEST_F(SessionE2E, TouchIdIsTurnedOnAtAnApprovalAndThenApprovesWithTheStoredPassword) {
  auto helper = startHelper();
  turnOnTouchId(*helper);
  EXPECT_EQ(touchIdState(), "ready");
  auto status = runProgram({ZUZUDAZ_PATH, "--status"});
  EXPECT_NE(status.out.find("ready: key on this Mac"), std::string::npos) << status.out;

  const std::string id = startTouchId("  install the printer  ");
  auto sign = helper->event("touchIdSign");
  ASSERT_TRUE(sign);
  const Json& request = (*sign)["request"];
  EXPECT_EQ(request["id"], id);
  EXPECT_EQ(request["reason"], "install the printer");
  EXPECT_EQ(request["key"], stateFile()["users"]["alice"]["touchIdKey"]);

  EXPECT_EQ(finalTouchIdAnswer(id),
            (Dict{{"state", "approved"}, {"user", "alice"}, {"password", "mac-alice"}}));
  // The final answer is handed out once.
  EXPECT_EQ(agent({{"cmd", "touchIdPoll"}, {"id", id}}), (Dict{{"state", "expired"}}));
  // The service was asked whether the device and session may still approve.
  EXPECT_FALSE(standin->requests(Endpoint::LockStatus).empty());
  EXPECT_TRUE(audited("CP_ENROLLMENT_COMPLETED touch_id_enabled"));
}

TEST_F(SessionE2E, TouchIdFailuresAreRefusedWithTheirMessages) {
  auto helper = startHelper();
  turnOnTouchId(*helper);
  quietLockMonitor();

  // The service says the account is no longer active.
  standin->script(Endpoint::LockStatus,
                  RorezovStandin::Answer::json(
                      403, Json{{"Success", false}, {"Code", 19004}, {"Message", "inactive"}}));
  EXPECT_EQ(finalTouchIdAnswer(startTouchId("")),
            (Dict{{"state", "error"}, {"message", "Your Rorezov account is not active."}}));
  EXPECT_TRUE(audited("USER_LOGIN_ERROR_WITH_MFA user_not_active"));

  // The helper goes away while the fingerprint is asked for.
  ASSERT_EQ(helper->command({{"cmd", "drop"}, {"event", "touchIdSign"}})["ok"], true);
  EXPECT_EQ(finalTouchIdAnswer(startTouchId("")),
            (Dict{{"state", "error"},
                  {"message", "Touch ID is not available right now. Use the QR code or push."}}));

  // The fingerprints changed since the key was made: the key is given up.
  helper = startHelper();
  ASSERT_EQ(helper->command({{"cmd", "fingerprintSet"}, {"value", "b3RoZXIgZmluZ2Vycw=="}})["ok"],
            true);
  EXPECT_EQ(finalTouchIdAnswer(startTouchId("")),
            (Dict{{"state", "error"},
                  {"message", "The fingerprints on this Mac changed. Turn Touch ID on again."}}));
  const Json state = stateFile();
  const Json& rec = state["users"]["alice"];
  EXPECT_FALSE(rec.contains("touchIdKey") && rec["touchIdKey"].is_string()) << rec.dump();
  EXPECT_EQ(touchIdState(), "setup");
}

TEST_F(SessionE2E, CancellingAJobTellsTheHelperAndDropsTheAnswer) {
  auto helper = startHelper();
  turnOnTouchId(*helper);
  ASSERT_EQ(helper->command({{"cmd", "silent"}, {"event", "touchIdSign"}})["ok"], true);

  const std::string id = startTouchId("");
  ASSERT_TRUE(helper->event("touchIdSign"));
  EXPECT_EQ(agent({{"cmd", "touchIdPoll"}, {"id", id}}), (Dict{{"state", "pending"}}));
  EXPECT_EQ(agent({{"cmd", "touchIdCancel"}, {"id", id}}), (Dict{{"ok", "true"}}));
  auto cancel = helper->event("touchIdCancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*cancel)["request"]["id"], id);
  EXPECT_EQ(agent({{"cmd", "touchIdPoll"}, {"id", id}}), (Dict{{"state", "expired"}}));
}

TEST_F(SessionE2E, RemoteLockReachesTheSessionAndAVerifiedUnlockReleasesTheAccount) {
  auto helper = startHelper();
  const std::string udid = userDeviceId();
  EXPECT_EQ(agent({{"cmd", "unlockPoll"}}), (Dict{{"state", "none"}}));

  standin->lockDevice(udid, true);
  // The lock monitor asks every 3 s (first 5 s after the daemon started).
  ASSERT_TRUE(helper->event("lock", 20s)) << root.readFile("/daemon.log");
  EXPECT_EQ(stateFile()["lockedLocalUser"], "alice");
  EXPECT_EQ((*agent({{"cmd", "status"}, {"mode", "login"}}))["locked"], "true");

  // Not lifted yet.
  EXPECT_EQ(agent({{"cmd", "unlockPoll"}}), (Dict{{"state", "pending"}}));

  standin->releaseUnlock(udid);
  EXPECT_EQ(agent({{"cmd", "unlockPoll"}}),
            (Dict{{"state", "approved"}, {"user", "alice"}, {"password", "mac-alice"}}));
  EXPECT_EQ(agent({{"cmd", "unlockPoll"}}), (Dict{{"state", "none"}}));
  EXPECT_FALSE(stateFile().contains("lockedLocalUser") &&
               stateFile()["lockedLocalUser"].is_string());
  EXPECT_TRUE(audited("USER_LOGIN_SUCCESS remote_unlock_verified"));

  // Locked again (in the session the unlock answer gave), then an unlock answer that was not made
  // for this request: the account stays locked.
  standin->lockDevice(udid, true);
  ASSERT_TRUE(helper->event("lock", 20s)) << root.readFile("/daemon.log");
  standin->releaseUnlock(udid, testing_support::Tamper::kWrongNonce);
  EXPECT_EQ(agent({{"cmd", "unlockPoll"}}), (Dict{{"state", "pending"}}));
  EXPECT_EQ(stateFile()["lockedLocalUser"], "alice");
}

class HandOverE2E : public SessionE2E {
 protected:
  void SetUp() override {
    SessionE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The macOS password may be typed on the stock sign-in screen.
    configure({"password-screen=macos"});
    if (HasFatalFailure()) return;
    atConsole(false);
    ASSERT_EQ(overlay("state"), (Dict{{"ok", "true"}, {"ziruvod", "true"}, {"active", "true"}}));
    ASSERT_EQ(agent({{"cmd", "stockLogin"}, {"mode", "login"}}), (Dict{{"ok", "true"}}));
    ASSERT_EQ(overlay("state"), (Dict{{"ok", "true"}, {"ziruvod", "true"}, {"active", "false"}}));
  }
};

TEST_F(HandOverE2E, TheZiruvodSignInComesBackOnceSomeoneSignedIn) {
  // Nobody at the console yet: the stock sign-in stays.
  EXPECT_EQ((*overlay("state"))["active"], "false");
  atConsole(true);
  EXPECT_TRUE(eventually([&] {
    return root.readFile("/daemon.log")
               .find("login window back on the Ziruvod sign-in screen after a macOS sign-in") !=
           std::string::npos;
  })) << root.readFile("/daemon.log");
  EXPECT_EQ(overlay("state"), (Dict{{"ok", "true"}, {"ziruvod", "true"}, {"active", "true"}}));
}

TEST_F(HandOverE2E, TheOverlayPutsTheZiruvodSignInBackAtOnce) {
  EXPECT_EQ(overlay("restoreLogin"), (Dict{{"ok", "true"}, {"switch", "false"}}));
  EXPECT_EQ(overlay("state"), (Dict{{"ok", "true"}, {"ziruvod", "true"}, {"active", "true"}}));
  EXPECT_EQ(overlay("unknown"), (Dict{{"ok", "false"}}));
}

TEST_F(SessionE2E, TheOverlayLeavesAStockLoginAloneWhenTheConfigurationWantsIt) {
  ASSERT_NO_FATAL_FAILURE(configure({"login=macos"}));
  EXPECT_EQ(overlay("state"), (Dict{{"ok", "true"}, {"ziruvod", "false"}, {"active", "false"}}));
  EXPECT_EQ(overlay("restoreLogin"), (Dict{{"ok", "false"}}));
  EXPECT_EQ((*overlay("state"))["active"], "false");
}

}  // namespace
