// Starts the real daemon under a temporary system root and drives it through its own command
// line, as an administrator would: every printed text and exit status, as root and as an ordinary
// user, and without a daemon to talk to.

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/app_config.h"
#include "platform/base/json.h"
#include "platform/keychain/keychain.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace {

using testing_support::Outcome;
using testing_support::runProgram;

namespace fs = std::filesystem;
using testing_support::TempRoot;

constexpr char kKeychainService[] = "com.ziruvod.identity-agent";
constexpr char kCliService[] = "com.ziruvod.identity.cli";
constexpr char kCliRequirement[] =
    "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and identifier "
    "\"com.ziruvod.zuzudaz\"";
constexpr char kNotRunning[] =
    "The Ziruvod Identity daemon is not running. Start it with: sudo launchctl bootstrap system "
    "/Library/LaunchDaemons/com.ziruvod.zuzudaz.plist\n";
// The test key of the one-time password standard: 20 bytes, "12345678901234567890".
constexpr char kOfflineSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr char kOfflineKey[] = "12345678901234567890";

// What the daemon expects of the system, and the programs it knows: the daemon itself, and the
// peer program standing in for a client of the command-line service.
void prepareSystem(const TempRoot& root) {
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>ProductVersion</key><string>14.5</string></dict></plist>\n");
  fs::create_directories(root.path("/etc/pam.d"));
  root.writeFile("/etc/ziruvod/code-identities.json",
                 testing_support::identityTable({testing_support::daemonIdentity(ZUZUDAZ_PATH),
                                                 testing_support::daemonIdentity(XPC_PEER_PATH)}));
}

Outcome zuzudaz(std::vector<std::string> args, const std::string& input = "",
                std::optional<uid_t> uid = std::nullopt) {
  args.insert(args.begin(), ZUZUDAZ_PATH);
  return runProgram(std::move(args), input, uid);
}

using testing_support::currentStep;
using testing_support::oneTimeCode;

std::optional<zuzudaz::AppConfig> storedConfig() {
  auto item = platform::keychain::FileKeychain().read(kKeychainService, "configData");
  if (!item.data) return std::nullopt;
  return zuzudaz::AppConfig::decode(*item.data);
}

TEST(DaemonCommandLine, WithoutADaemonEveryCommandSaysItIsNotRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "the command line runs as root";
  TempRoot root;
  prepareSystem(root);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--status"}, {"--configure", "mode=ziruvod"}, {"--check-offline", "alice", "1"}}) {
    Outcome outcome = zuzudaz(args);
    EXPECT_EQ(outcome.out, kNotRunning) << args[0];
    EXPECT_EQ(outcome.exit, 1) << args[0];
  }
}

TEST(DaemonCommandLine, CommandsReachTheRunningDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  TempRoot root;
  prepareSystem(root);
  testing_support::DaemonProcess daemon(ZUZUDAZ_PATH, root.path("/daemon.log"));
  ASSERT_TRUE(daemon.awaitServices(root.runDir())) << root.readFile("/daemon.log");

  // Nothing configured yet.
  Outcome status = zuzudaz({"--status"});
  EXPECT_EQ(status.exit, 0);
  auto report = platform::json::parseObject(status.out);
  ASSERT_TRUE(report) << status.out;
  EXPECT_EQ((*report)["configured"], false);
  EXPECT_EQ((*report)["accountURL"], "");
  EXPECT_EQ((*report)["authMode"], "");
  EXPECT_EQ((*report)["users"], platform::json::Json::array());
  // Pretty-printed, keys in alphabetical order, followed by one line break.
  EXPECT_EQ(status.out, report->dump(2) + "\n");

  struct Run {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    int exit;
  };
  const Run runs[] = {
      {{"--configure", "url=http://tenant.example.com", "key=app"}, "", "url must be https\n", 1},
      {{"--configure", "url=https://tenant.example.com", "key=app"},
       "",
       // An incomplete configuration leaves the login window on the macOS sign-in.
       "saved (login macos, prompts and sudo default)\nThe configuration is not complete yet "
       "(url, key, secret and tenant are needed); Ziruvod stays off until it is.\n",
       0},
      // The application key comes from standard input, never from the argument list.
      {{"--configure", "secret=-", "mode=ziruvod"},
       "s3cret-from-stdin\n",
       "saved (login ziruvod, prompts and sudo ziruvod)\n",
       0},
      {{"--configure", "colour=blue", "tenant=t1"}, "", "unknown setting: colour\n", 1},
      {{"--check-offline", "alice", "123456"}, "", "no offline secret saved for alice\n", 1},
  };
  for (const Run& run : runs) {
    Outcome outcome = zuzudaz(run.args, run.input);
    EXPECT_EQ(outcome.out, run.out) << run.args[1];
    EXPECT_EQ(outcome.exit, run.exit) << run.args[1];
  }
  auto config = storedConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->AccountURL, "https://tenant.example.com");
  EXPECT_EQ(config->AppId, "app");
  EXPECT_EQ(config->AppKey, "s3cret-from-stdin");
  EXPECT_EQ(config->AuthMode, "ziruvod");
  EXPECT_EQ(config->TenantId, "");  // the refused change saved nothing

  status = zuzudaz({"--status"});
  EXPECT_EQ(status.exit, 0);
  report = platform::json::parseObject(status.out);
  ASSERT_TRUE(report) << status.out;
  EXPECT_EQ((*report)["configured"], true);
  EXPECT_EQ((*report)["authMode"], "ziruvod");
  EXPECT_EQ((*report)["deviceId"].get<std::string>().size(), 36u);
  EXPECT_NE(status.out.find("\"accountURL\": \"https://tenant.example.com\""), std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("s3cret"), std::string::npos);

  // Offline codes: the secret's own code two steps back, one with no digits, a secret that is not
  // Base32.
  platform::keychain::FileKeychain keychain;
  ASSERT_EQ(keychain.replace(kKeychainService, "otp:alice", kOfflineSecret), 0);
  ASSERT_EQ(keychain.replace(kKeychainService, "otp:bob", "not base32!"), 0);
  const int64_t before = currentStep();
  Outcome match = zuzudaz({"--check-offline", "Alice", oneTimeCode(kOfflineKey, before - 2)});
  const int64_t after = currentStep();
  EXPECT_EQ(match.exit, 0);
  // The daemon reads the time between `before` and `after`; they differ only at a step boundary.
  std::vector<std::string> expected;
  for (int64_t step = before; step <= after; ++step) {
    expected.push_back("code matches at offset " + std::to_string((before - 2 - step) * 30) +
                       " s (accepted window is -60...+60 s)\n");
  }
  EXPECT_NE(std::find(expected.begin(), expected.end(), match.out), expected.end()) << match.out;

  const Run offline[] = {
      {{"--check-offline", "alice", "no-digits"},
       "",
       "code does not match this Mac's offline secret within one hour (secret length 32, key 20 "
       "bytes)\n",
       0},
      {{"--check-offline", "bob", "123456"},
       "",
       "saved offline secret is not valid base32 (length 11)\n",
       1},
  };
  for (const Run& run : offline) {
    Outcome outcome = zuzudaz(run.args, run.input);
    EXPECT_EQ(outcome.out, run.out) << run.args[1];
    EXPECT_EQ(outcome.exit, run.exit) << run.args[1];
  }

  EXPECT_EQ(root.readFile("/daemon.log").find("s3cret"), std::string::npos);
  EXPECT_NE(root.readFile("/daemon.log").find("listening on com.ziruvod.identity.cli"),
            std::string::npos);
}

TEST(DaemonCommandLine, OnlyRootIsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  TempRoot root;
  prepareSystem(root);
  testing_support::DaemonProcess daemon(ZUZUDAZ_PATH, root.path("/daemon.log"));
  ASSERT_TRUE(daemon.awaitServices(root.runDir())) << root.readFile("/daemon.log");

  // The command line refuses before it asks the daemon anything.
  Outcome refused = zuzudaz({"--status"}, "", 65534);
  EXPECT_EQ(refused.out, "Run as root.\n");
  EXPECT_EQ(refused.exit, 1);

  // The daemon's service itself answers a non-root client the same, whatever it asks; a root
  // client gets the answer to what it asked.
  struct Case {
    std::optional<uid_t> uid;
    std::string cmd;
    std::string out;
  };
  const Case cases[] = {
      {65534, "cmd=status", "exit=1\noutput=Run as root.\n"},
      {65534, "cmd=configure", "exit=1\noutput=Run as root.\n"},
      {std::nullopt, "cmd=reboot", "exit=1\noutput=unknown command\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome =
        runProgram({XPC_PEER_PATH, "request", kCliService, kCliRequirement, c.cmd}, "", c.uid);
    EXPECT_EQ(outcome.out, c.out) << c.cmd;
    EXPECT_EQ(outcome.exit, 0) << c.cmd;
  }
  EXPECT_FALSE(storedConfig());
}

}  // namespace
