// The real session helper, run as a person (uid 501) with "PROCESS_SESSION" under a temporary
// system root, its fingerprint sensor and key store being the biometry stand-in set by its tool.
// First with this test playing the daemon's session service, so that it can send what the daemon
// never would and check every signature itself; then with the real daemon and the
// identity-service stand-in, on the Touch ID road from turning it on to a released password, and
// with the login-window stand-in, where a screen lock or the daemon's remote lock hands the
// console to the login window.
// Real-time waits here are bounded waits for another process (the helper's 2 s and 10 s rules,
// and the session program's 10 s between restarts of a helper that keeps ending, run on the real
// clock once end to end; they are tested on the manual clock beside the code).

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/json.h"
#include "platform/base/paths.h"
#include "platform/base/pid_file.h"
#include "platform/dispatch/dispatch.h"
#include "platform/loginwindow/session_launcher.h"
#include "platform/session_events/session_events.h"
#include "platform/xpc/xpc.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/p256_verify/p256_verify.h"
#include "tests/e2e/daemon_e2e_fixture.h"

namespace {

using namespace daemon_e2e;
using namespace std::chrono_literals;
using platform::base64::decode;
using platform::base64::encode;
using platform::xpc::Connection;
using platform::xpc::Event;
using platform::xpc::Message;

constexpr uid_t kAliceUid = 501;
constexpr char kSessionService[] = "com.ziruvod.identity.session";

// True when `bytes` reads as a private key in any form OpenSSL knows.
bool isPrivateKey(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
  EVP_PKEY_free(key);
  return key != nullptr;
}

// Sets what the fingerprint sensor and key store of `uid` do.
void biometry(uid_t uid, const std::vector<std::string>& settings) {
  std::vector<std::string> args{BIOMETRY_TOOL_PATH, std::to_string(uid)};
  args.insert(args.end(), settings.begin(), settings.end());
  Outcome set = runProgram(args);
  ASSERT_EQ(set.exit, 0) << set.out;
}

// The helper as a person's session starts it, its log lines on its standard output.
class Helper {
 public:
  explicit Helper(uid_t uid)
      : child_({"/bin/sh", "-c", "exec \"$0\" PROCESS_SESSION 2>&1", DUDADOZA_PATH},
               {"ZIRUVOD_LOG_STDERR=1"}, uid) {}

  pid_t pid() const { return child_.pid(); }
  bool running() { return child_.running(); }
  // Waits for a log line containing `fragment` (lines read meanwhile are kept).
  bool logged(const std::string& fragment, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (const auto& line : lines_) {
        if (line.find(fragment) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto line = child_.readLine(left);
      if (!line) return false;
      lines_.push_back(*line);
    }
  }
  std::string log() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  testing_support::ChildProcess child_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------------------------
// This test as the daemon's session service (and as the daemon, the holder of its lock, which the
// helper looks for: it may not see this test's program).

class SessionService {
 public:
  SessionService() : daemonLock_(platform::PidFile::acquire(platform::daemonLockPath(), &error)) {
    if (!daemonLock_) return;
    listener_ = platform::xpc::Listener::create(
        kSessionService, queue_, [this](std::shared_ptr<Connection> peer) { onPeer(peer); }, {},
        &error);
  }
  ~SessionService() {
    if (listener_) listener_->cancel();
  }
  bool listening() const { return listener_ != nullptr; }

  // Waits for the n-th subscription; the uid it came with.
  std::optional<uid_t> subscribed(size_t n = 1, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return subscribers_.size() >= n; })) return std::nullopt;
    return subscribers_[n - 1].second;
  }
  // Sends an event that wants a reply to the latest subscriber; its string answer, or none.
  std::optional<Dict> ask(const Message& event) {
    auto peer = latest();
    if (!peer) return std::nullopt;
    Event reply = peer->sendWithReplySync(event, 20s);
    const auto* message = std::get_if<Message>(&reply);
    if (message == nullptr) return std::nullopt;
    return platform::xpc::decode(*message);
  }
  std::optional<Dict> ask(const Dict& event) { return ask(platform::xpc::encode(event)); }
  void tell(const Dict& event) {
    if (auto peer = latest()) peer->send(platform::xpc::encode(event));
  }

  std::string error;

 private:
  std::shared_ptr<Connection> latest() {
    std::lock_guard<std::mutex> guard(mutex_);
    return subscribers_.empty() ? nullptr : subscribers_.back().first.lock();
  }
  void onPeer(const std::shared_ptr<Connection>& peer) {
    if (peer->setPeerRequirement(protocol::Requirements::session()) != 0) {
      peer->cancel();
      return;
    }
    std::weak_ptr<Connection> weak = peer;
    peer->setEventHandler([this, weak](const Event& event) {
      auto peer = weak.lock();
      const auto* message = std::get_if<Message>(&event);
      if (!peer || message == nullptr) return;
      Dict request = platform::xpc::decode(*message);
      Dict answer{{"ok", "false"}};
      if (request["cmd"] == "subscribe") {
        std::lock_guard<std::mutex> guard(mutex_);
        subscribers_.emplace_back(weak, peer->euid());
        answer = {{"ok", "true"}};
        cv_.notify_all();
      }
      if (auto reply = message->createReply()) {
        for (const auto& [k, v] : answer) reply->setString(k, v);
        peer->send(*reply);
      }
    });
    peer->resume();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::weak_ptr<Connection>, uid_t>> subscribers_;
  std::optional<platform::PidFile> daemonLock_;
  platform::dispatch::SerialQueue queue_{kSessionService};
  std::shared_ptr<platform::xpc::Listener> listener_;
};

class HelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the session service runs as root";
    root.writeFile("/etc/ziruvod/code-identities.json",
                   testing_support::identityTable(
                       {testing_support::daemonIdentity(testing_support::selfPath()),
                        {DUDADOZA_PATH, "com.ziruvod.dudadoza", "D8AV2IZU4D", "developer"}}));
    ASSERT_NO_FATAL_FAILURE(biometry(
        kAliceUid, {"available=true", "enclave=true", "fingers=fingers-1", "outcome=approve"}));
    service.emplace();
    ASSERT_TRUE(service->listening()) << service->error;
  }

  testing_support::TempRoot root;
  std::optional<SessionService> service;
};

TEST_F(HelperE2E, OnlyTheLaunchArgumentStartsItAndAWrongOneEndsItSilently) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"process_session"}, {"x", "PROCESS_SESSION"}, {""}}) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", DUDADOZA_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::ChildProcess child(argv, {"ZIRUVOD_LOG_STDERR=1"}, kAliceUid);
    EXPECT_EQ(child.wait(10s), 0) << args.size();
    EXPECT_EQ(child.readLine(1s), std::nullopt) << "nothing is logged";
  }
  EXPECT_EQ(service->subscribed(1, 100ms), std::nullopt);
}

TEST_F(HelperE2E, SignsWithAKeyOnlyThisDeviceCanUseAndAnswersEveryTouchIdEvent) {
  Helper helper(kAliceUid);
  ASSERT_EQ(service->subscribed(), std::optional<uid_t>(kAliceUid)) << helper.log();
  EXPECT_TRUE(helper.logged("session helper started"));

  EXPECT_EQ(service->ask({{"event", "touchIdCheck"}}), (Dict{{"available", "true"}}));
  auto created = service->ask({{"event", "touchIdCreate"}});
  ASSERT_TRUE(created);
  ASSERT_EQ((*created)["ok"], "true") << helper.log();
  EXPECT_EQ((*created)["fingerprintSet"], encode("fingers-1"));
  auto publicKey = decode((*created)["publicKey"]);
  auto blob = decode((*created)["key"]);
  ASSERT_TRUE(publicKey && blob);
  EXPECT_EQ(publicKey->size(), 64u);
  EXPECT_FALSE(isPrivateKey(*blob)) << "the key leaves the helper sealed";

  const std::string challenge = "ziruvod-touchid:DEVICE-1:alice:" + std::string(32, '\x11');
  Dict sign{{"event", "touchIdSign"},
            {"id", "job-1"},
            {"key", (*created)["key"]},
            {"challenge", encode(challenge)},
            {"fingerprintSet", (*created)["fingerprintSet"]},
            {"reason", "install the printer"}};
  auto signed_ = service->ask(sign);
  ASSERT_TRUE(signed_);
  ASSERT_EQ((*signed_)["result"], "ok") << helper.log();
  auto signature = decode((*signed_)["signature"]);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(testing_support::p256Verifies(*publicKey, challenge, *signature));
  EXPECT_EQ(root.readFile("/var/db/ziruvod-biometry/501/prompt"), "install the printer");

  // Bad input: every event that wants a reply gets the answer the signer gives it.
  Message mixed;
  mixed.setString("event", "touchIdSign");
  mixed.set("key", int64_t{1});
  mixed.set("challenge", platform::xpc::Data{'a', 'b'});
  struct Case {
    const char* what;
    Message event;
    Dict answer;
  };
  auto with = [&](Dict change) {
    Dict event = sign;
    for (auto& [k, v] : change) event[k] = v;
    return platform::xpc::encode(event);
  };
  const Case cases[] = {
      {"nothing but the name",
       platform::xpc::encode({{"event", "touchIdSign"}}),
       {{"result", "failed"}}},
      {"values that are not text", mixed, {{"result", "failed"}}},
      {"key not Base64", with({{"key", "not base64"}}), {{"result", "failed"}}},
      {"challenge not Base64", with({{"challenge", "YWJj\n"}}), {{"result", "failed"}}},
      {"fingerprints changed",
       with({{"fingerprintSet", encode("fingers-0")}}),
       {{"result", "invalidated"}}},
      {"unknown Touch ID event",
       platform::xpc::encode({{"event", "touchIdReset"}}),
       {{"ok", "false"}}},
      {"cancel of nothing",
       platform::xpc::encode({{"event", "touchIdCancel"}, {"id", "x"}}),
       {{"ok", "true"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service->ask(c.event), std::optional<Dict>(c.answer)) << c.what;
  }

  // Another device: the blob was sealed under a device key this one does not have.
  ASSERT_EQ(::unlink(root.path("/var/db/ziruvod-biometry/501/device-key").c_str()), 0);
  EXPECT_EQ(service->ask(sign), (Dict{{"result", "failed"}}));
  EXPECT_TRUE(helper.logged("Touch ID signature failed: "));
  EXPECT_TRUE(helper.running());
}

TEST_F(HelperE2E, IsSubscribedAgainWhenTheServiceComesBack) {
  Helper helper(kAliceUid);
  ASSERT_EQ(service->subscribed(), std::optional<uid_t>(kAliceUid)) << helper.log();
  service.reset();  // a restart: the helper subscribes on the new service
  service.emplace();
  ASSERT_TRUE(service->listening()) << service->error;
  EXPECT_EQ(service->subscribed(1, 30s), std::optional<uid_t>(kAliceUid)) << helper.log();
  service->tell({{"event", "lock"}});
  EXPECT_TRUE(helper.logged("remote lock received"));
  EXPECT_TRUE(helper.logged("SACSwitchToLoginWindow unavailable")) << "no login framework here";
}

// ---------------------------------------------------------------------------------------------
// With the real daemon.

class HelperDaemonE2E : public DaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{DUDADOZA_PATH, "com.ziruvod.dudadoza", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    serviceUser("alice");
    macAccount("alice", kAliceUid, "mac-alice");
    linkByQR("alice", "mac-alice");
    root.writeFile("/var/run/ziruvod-console-user", "alice 501\n");
    ASSERT_NO_FATAL_FAILURE(biometry(
        kAliceUid, {"available=true", "enclave=true", "fingers=fingers-1", "outcome=approve"}));
  }

  std::string touchIdState() {
    auto status = agent({{"cmd", "status"}, {"mode", "privilege"}});
    return status ? (*status)["touchId"] : "no answer";
  }

  // The helper is subscribed once the daemon sees Touch ID through it.
  std::unique_ptr<Helper> startHelper() {
    auto helper = std::make_unique<Helper>(kAliceUid);
    EXPECT_TRUE(testing_support::waitUntil([&] { return touchIdState() != ""; }, 20s))
        << helper->log() << root.readFile("/daemon.log");
    return helper;
  }

  void turnOnTouchId() {
    ASSERT_EQ(touchIdState(), "setup");
    ASSERT_EQ(agent({{"cmd", "touchIdSetup"}}), (Dict{{"ok", "true"}}));
    auto started = agent({{"cmd", "qrStart"}, {"mode", "privilege"}});
    ASSERT_TRUE(started && (*started)["ok"] == "true");
    auto tokens = standin->issuedTokens();
    ASSERT_FALSE(tokens.empty());
    standin->approveSignin(tokens.back(), "alice");
    auto approved = agent({{"cmd", "qrPoll"}, {"id", (*started)["id"]}});
    ASSERT_TRUE(approved);
    ASSERT_EQ((*approved)["state"], "approved");
    ASSERT_EQ(touchIdState(), "ready") << root.readFile("/daemon.log");
  }

  // The final answer of a Touch ID approval started now.
  Dict touchIdApproval(const std::string& reason = "") {
    auto started = agent({{"cmd", "touchIdStart"}, {"reason", reason}});
    EXPECT_TRUE(started && (*started)["ok"] == "true");
    if (!started) return {};
    return finalAnswer((*started)["id"]);
  }
  Dict finalAnswer(const std::string& id) {
    Dict last;
    testing_support::waitUntil(
        [&] {
          last = agent({{"cmd", "touchIdPoll"}, {"id", id}}).value_or(Dict{});
          return last["state"] != "pending";
        },
        60s);
    return last;
  }
};

TEST_F(HelperDaemonE2E, HelperIsSubscribedAgainAfterTheDaemonRestarts) {
  auto helper = startHelper();
  EXPECT_EQ(touchIdState(), "setup");
  daemon.reset();
  daemon.emplace(ZUZUDAZ_PATH, root.path("/daemon.log"));
  ASSERT_TRUE(daemon->awaitServices(root.runDir())) << root.readFile("/daemon.log");
  EXPECT_TRUE(testing_support::waitUntil([&] { return touchIdState() == "setup"; }, 30s))
      << helper->log();
}

TEST_F(HelperDaemonE2E, TouchIdIsTurnedOnAndApprovesWithTheStoredPassword) {
  auto helper = startHelper();
  ASSERT_NO_FATAL_FAILURE(turnOnTouchId());
  const Json state = stateFile();
  const Json& rec = state["users"]["alice"];
  EXPECT_EQ(rec["touchIdFingerprintSet"], encode("fingers-1"));
  auto blob = decode(rec["touchIdKey"].get<std::string>());
  ASSERT_TRUE(blob);
  EXPECT_FALSE(isPrivateKey(*blob));

  EXPECT_EQ(touchIdApproval("  install the printer  "),
            (Dict{{"state", "approved"}, {"user", "alice"}, {"password", "mac-alice"}}));
  EXPECT_EQ(root.readFile("/var/db/ziruvod-biometry/501/prompt"), "install the printer");

  // A finger added since: the daemon forgets the key.
  ASSERT_NO_FATAL_FAILURE(biometry(kAliceUid, {"fingers=fingers-2"}));
  EXPECT_EQ(touchIdApproval(),
            (Dict{{"state", "error"},
                  {"message", "The fingerprints on this Mac changed. Turn Touch ID on again."}}));
  EXPECT_EQ(touchIdState(), "setup");
}

TEST_F(HelperDaemonE2E, EachWayThePromptEndsReachesTheApprovalPanel) {
  auto helper = startHelper();
  ASSERT_NO_FATAL_FAILURE(turnOnTouchId());
  struct Case {
    const char* outcome;
    Dict answer;
  };
  const Case cases[] = {
      {"cancel", {{"state", "cancelled"}}},
      {"userFallback", {{"state", "cancelled"}}},
      {"lockout",
       {{"state", "error"}, {"message", "Touch ID is locked. Use the QR code or push."}}},
      {"notEnrolled",
       {{"state", "error"},
        {"message", "Touch ID is not available right now. Use the QR code or push."}}},
      {"fail", {{"state", "error"}, {"message", "Touch ID failed. Use the QR code or push."}}},
      {"approve", {{"state", "approved"}, {"user", "alice"}, {"password", "mac-alice"}}},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(biometry(kAliceUid, {std::string("outcome=") + c.outcome}));
    EXPECT_EQ(touchIdApproval(), c.answer) << c.outcome << "\n" << helper->log();
  }
}

TEST_F(HelperDaemonE2E, AHeldPromptEndsAsCancelledWhenThePanelCancels) {
  auto helper = startHelper();
  ASSERT_NO_FATAL_FAILURE(turnOnTouchId());
  ASSERT_NO_FATAL_FAILURE(biometry(kAliceUid, {"outcome=hold"}));
  ::unlink(root.path("/var/db/ziruvod-biometry/501/prompt").c_str());
  auto started = agent({{"cmd", "touchIdStart"}, {"reason", "held"}});
  ASSERT_TRUE(started && (*started)["ok"] == "true");
  const std::string id = (*started)["id"];
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return fs::exists(root.path("/var/db/ziruvod-biometry/501/prompt")); }, 20s))
      << helper->log();
  EXPECT_EQ(agent({{"cmd", "touchIdPoll"}, {"id", id}}), (Dict{{"state", "pending"}}));
  EXPECT_EQ(agent({{"cmd", "touchIdCancel"}, {"id", id}}), (Dict{{"ok", "true"}}));
  EXPECT_TRUE(helper->logged("Touch ID not given: cancelled")) << helper->log();
  EXPECT_EQ(agent({{"cmd", "touchIdPoll"}, {"id", id}}), (Dict{{"state", "expired"}}));
}

// ---------------------------------------------------------------------------------------------
// The helper as a person's session runs it: an agent of the session program, which brings back a
// helper that was lost (the out-of-memory killer sends SIGKILL).

constexpr char kInstalledHelper[] = "/Applications/Dudadoza.app/Contents/MacOS/dudadoza";

class SessionAgentE2E : public HelperDaemonE2E {
 protected:
  std::vector<testing_support::ProgramIdentity> programs() const override {
    return {{root.path(kInstalledHelper), "com.ziruvod.dudadoza", "D8AV2IZU4D", "developer"}};
  }

  void SetUp() override {
    HelperDaemonE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* dir :
         {"/Applications", "/Applications/Dudadoza.app", "/Applications/Dudadoza.app/Contents",
          "/etc/ziruvod/session-agents", "/Applications/Dudadoza.app/Contents/MacOS"}) {
      fs::create_directories(root.path(dir));
      ASSERT_EQ(::chmod(root.path(dir).c_str(), 0755), 0);
    }
    fs::copy_file(DUDADOZA_PATH, root.path(kInstalledHelper));
    ASSERT_EQ(::chmod(root.path(kInstalledHelper).c_str(), 0755), 0);
    root.writeFile("/etc/ziruvod/session-agents/dudadoza",
                   std::string("program=") + kInstalledHelper + "\nargument=PROCESS_SESSION\n");
    sessions.emplace(LOGINWINDOW_SESSION_PATH);
    ASSERT_TRUE(sessions->startSession("alice", kAliceUid));
    ASSERT_TRUE(testing_support::waitUntil([&] { return helperPid().has_value(); }, 30s));
    ASSERT_TRUE(testing_support::waitUntil([&] { return touchIdState() == "setup"; }, 30s))
        << root.readFile("/daemon.log");
  }
  void TearDown() override {
    sessions.reset();  // ends the session and its agents
    HelperDaemonE2E::TearDown();
  }

  // The session's helper process, running as alice.
  std::optional<pid_t> helperPid() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) != root.path(kInstalledHelper)) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != kAliceUid) continue;
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return std::nullopt;
  }
  // Kills the helper as the out-of-memory killer would; the helper that was lost.
  std::optional<pid_t> killHelper() {
    auto lost = helperPid();
    if (!lost || ::kill(*lost, SIGKILL) != 0) return std::nullopt;
    return lost;
  }
  // Another helper runs in place of `lost`.
  bool comesBack(std::optional<pid_t> lost) {
    return lost && testing_support::waitUntil(
                       [&] {
                         auto now = helperPid();
                         return now && *now != *lost;
                       },
                       30s);
  }
  // The helper that came back is subscribed and signs again.
  void signsAgain() {
    ASSERT_NO_FATAL_FAILURE(biometry(kAliceUid, {"outcome=approve"}));
    ASSERT_TRUE(testing_support::waitUntil([&] { return touchIdState() == "ready"; }, 30s))
        << root.readFile("/daemon.log");
    EXPECT_EQ(touchIdApproval(),
              (Dict{{"state", "approved"}, {"user", "alice"}, {"password", "mac-alice"}}));
  }

  std::optional<platform::loginwindow::SessionLauncher> sessions;
};

TEST_F(SessionAgentE2E, AHelperKilledInAnIdleSessionComesBack) {
  ASSERT_NO_FATAL_FAILURE(turnOnTouchId());
  ASSERT_TRUE(comesBack(killHelper())) << "the session lost its locks and Touch ID";
  signsAgain();
}

TEST_F(SessionAgentE2E, AHelperKilledDuringATouchIdPromptEndsTheRequestAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(turnOnTouchId());
  ASSERT_NO_FATAL_FAILURE(biometry(kAliceUid, {"outcome=hold"}));
  ::unlink(root.path("/var/db/ziruvod-biometry/501/prompt").c_str());
  auto started = agent({{"cmd", "touchIdStart"}, {"reason", "held"}});
  ASSERT_TRUE(started && (*started)["ok"] == "true");
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return fs::exists(root.path("/var/db/ziruvod-biometry/501/prompt")); }, 20s));
  EXPECT_EQ(agent({{"cmd", "touchIdPoll"}, {"id", (*started)["id"]}}),
            (Dict{{"state", "pending"}}));

  auto lost = killHelper();
  ASSERT_TRUE(lost);
  EXPECT_EQ(finalAnswer((*started)["id"]),
            (Dict{{"state", "error"},
                  {"message", "Touch ID is not available right now. Use the QR code or push."}}));
  ASSERT_TRUE(comesBack(lost));
  signsAgain();
}

// ---------------------------------------------------------------------------------------------
// Locks, with the login window and the session's notifications and power.

// Children of `parent` that finished and were not reaped.
int zombieChildren(pid_t parent) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    const char state = line[close + 2];
    const long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (ppid == parent && state == 'Z') ++count;
  }
  return count;
}

// The login window at the console beside the helper that `Fixture` runs, with the session's
// notifications and power.
template <class Fixture>
class WithLoginWindow : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    const std::string framework =
        this->root.path("/System/Library/PrivateFrameworks/login.framework/Versions/Current/login");
    fs::create_directories(fs::path(framework).parent_path());
    fs::copy_file(LOGIN_FRAMEWORK_PATH, framework);
    loginWindow.emplace(std::vector<std::string>{LOGINWINDOW_PATH});
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return fs::exists(this->root.runDir() + "/loginwindow"); }, 20s));
    std::string error;
    ASSERT_TRUE(platform::session_events::prepareSession(kAliceUid, &error)) << error;
    powerState({{"display", "awake"}, {"lastInput", nowSeconds() - 600}, {"next", 1}});
  }
  void TearDown() override {
    loginWindow.reset();
    Fixture::TearDown();
  }

  static double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string powerFile() const {
    return platform::session_events::sessionDirectory(kAliceUid) + "/power.json";
  }
  // The session's power state, kept by the session's user.
  void powerState(const Json& state) {
    std::ofstream(powerFile()) << state.dump();
    ASSERT_EQ(::chown(powerFile().c_str(), kAliceUid, 0), 0);
    ASSERT_EQ(::chmod(powerFile().c_str(), 0600), 0);
  }
  Json power() const {
    std::ifstream in(powerFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::json::parseObject(text).value_or(Json::object());
  }
  // Posts a notification to alice's session as she would; false when no helper listens.
  static bool posted(const std::string& name) {
    return runProgram({SESSION_EVENT_TOOL_PATH, "501", name}, "", kAliceUid).exit == 0;
  }
  void post(const std::string& name) { ASSERT_TRUE(posted(name)) << name; }
  std::string console() { return this->root.readFile("/var/run/ziruvod-console-user"); }
  bool atLoginWindow() {
    return testing_support::waitUntil([&] { return console() == "loginwindow 0\n"; }, 20s);
  }

  std::optional<testing_support::ChildProcess> loginWindow;
};

using LockE2E = WithLoginWindow<HelperDaemonE2E>;

TEST_F(LockE2E, AScreenLockHandsTheConsoleToTheLoginWindow) {
  auto helper = startHelper();
  ASSERT_EQ(console(), "alice 501\n");
  post("com.apple.screenIsLocked");
  EXPECT_TRUE(atLoginWindow()) << helper->log();
  EXPECT_TRUE(helper->logged("screen locked"));
}

TEST_F(LockE2E, TheDaemonsRemoteLockHandsTheConsoleToTheLoginWindow) {
  auto helper = startHelper();
  const std::string udid = stateFile()["users"]["alice"]["userDeviceId"];
  standin->lockDevice(udid, true);
  EXPECT_TRUE(atLoginWindow()) << helper->log() << root.readFile("/daemon.log");
  EXPECT_TRUE(helper->logged("remote lock received"));
}

TEST_F(LockE2E, NothingSwitchesWhenTheLoginWindowDoesNotUseTheZiruvodSignIn) {
  auto helper = startHelper();
  ASSERT_NO_FATAL_FAILURE(configure({"login=macos"}));
  post("com.apple.screenIsLocked");
  ASSERT_TRUE(helper->logged("screen locked"));
  // The daemon's "false" keeps the macOS lock screen: the console stays with alice.
  EXPECT_FALSE(testing_support::waitUntil([&] { return console() != "alice 501\n"; }, 2s));
}

TEST_F(LockE2E, ASleepingDisplayIsWokenForTheSwitchAndPutBackToSleepWithoutAZombie) {
  auto helper = startHelper();
  powerState({{"display", "asleep"}, {"lastInput", nowSeconds() - 600}, {"next", 1}});
  post("screens did sleep");
  post("com.apple.screenIsLocked");
  ASSERT_TRUE(testing_support::waitUntil([&] { return power()["assertions"].size() == 1; }, 20s))
      << helper->log();
  EXPECT_EQ(power()["assertions"][0]["type"], "PreventUserIdleSystemSleep");
  EXPECT_EQ(power()["assertions"][0]["name"], "Ziruvod: opening the sign-in screen");
  // About 3 s later the helper wakes the display and, once it is lit, switches.
  ASSERT_TRUE(atLoginWindow()) << helper->log();
  EXPECT_TRUE(helper->logged("waking the display to switch to the login window"));
  EXPECT_EQ(power()["display"], "awake");
  // The session leaves the console; nobody touched the machine, so 5 s on `pmset` puts the
  // display back to sleep and 2 s after that the assertion goes.
  post("session did resign active");
  ASSERT_TRUE(helper->logged("display back to sleep after the switch"));
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return power()["display"] == "asleep" && power()["assertions"].empty(); }, 20s))
      << power().dump();
  EXPECT_TRUE(testing_support::waitUntil([&] { return zombieChildren(helper->pid()) == 0; }, 10s));
}

// The helper as the session runs it, lost again and again: after the quick restarts it still
// comes back (the fourth time up to 10 s later, on the session program's real clock) and a screen
// lock still takes the console to the login window.
using SessionLockE2E = WithLoginWindow<SessionAgentE2E>;

TEST_F(SessionLockE2E, AHelperKilledFourTimesInARowComesBackAndTheLockWorks) {
  for (int kill = 1; kill <= 4; ++kill) {
    ASSERT_TRUE(comesBack(killHelper())) << "kill " << kill << " left the session without it";
  }
  ASSERT_EQ(console(), "alice 501\n");
  // The lock goes out once the helper that came back listens to its session.
  ASSERT_TRUE(testing_support::waitUntil([&] { return posted("com.apple.screenIsLocked"); }, 30s));
  EXPECT_TRUE(atLoginWindow()) << root.readFile("/daemon.log");
}

}  // namespace
