// `sudo` approved end to end: the daemon's configuration writes the sudo right and sudo_local, a
// program named `sudo` authenticates through the PAM stack as a set-uid `sudo` would (its three
// tries on one handle included), the module asks the real authd, which runs the approval
// mechanism in the agent host (a stand-in plug-in that answers with a user name and password, or
// cancels) and checks them against the local directory. After the approval comes a password step
// that stands in for the account password `sudo` asks for.

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/core/app_config.h"
#include "daemon/core/auth_setup.h"
#include "daemon/core/store.h"
#include "platform/directory/directory_node.h"
#include "platform/tools/tool_table.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

constexpr const char* kModule = "/usr/local/lib/pam/pam_ziruvod.so.2";

constexpr const char* kPasswordStep = "/usr/local/lib/pam/pam_test_password.so";
// alice's password, as her `sudo`'s password step knows it.
constexpr const char* kTypedPassword = "alice-typed-pw";

struct Approval {
  const char* name;
  const char* answer;  // what the prompt answers for alice: her password, or "cancel"
  const char* sudoFallback;
  const char* typed;         // what she types at `sudo`'s password prompt
  std::vector<int> results;  // of each try
  size_t prompts;            // how often the mechanism ran
  size_t passwordPrompts;    // how often `sudo` asked for her password
  std::vector<std::string> logs;
};
void PrintTo(const Approval& a, std::ostream* os) { *os << a.name; }

class PamSudoEndToEnd : public ::testing::TestWithParam<Approval> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "authd and sudo run as root";
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (const char* dir : {"/usr", "/usr/bin", "/usr/local", "/usr/local/lib",
                            "/usr/local/lib/pam", "/etc", "/etc/pam.d", "/var", "/var/log",
                            "/var/run", "/var/run/ziruvod-audit", "/Library/Preferences"}) {
      directory(dir, 0755);
    }
    directory("/Library/Application Support/Ziruvod/Identity", 0700);
    directory(std::string(zuzudaz::Paths::authdbBackupDir), 0700);
    root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ProductVersion</key><string>14.5</string></dict></plist>\n");
    install(PAM_MODULE_PATH, kModule, 0444);
    install(PAM_SUDO_DRIVER_PATH, "/usr/bin/sudo", 0755);
    testing_support::installPlugin("Varovuruz", PAM_TEST_PLUGIN_PATH);

    testing_support::addUser(users, "alice", 501, 20, "alice pw", true);
    root.writeFile("/var/run/ziruvod-console-user", "alice 501\n");
    install(PAM_TEST_PASSWORD_PATH, kPasswordStep, 0444);
    root.writeFile("/etc/pam.d/sudo",
                   "auth       include        " + root.path("/etc/pam.d/sudo_local") +
                       "\n"
                       "auth       required       " +
                       root.path(kPasswordStep) + " password=" + kTypedPassword + "\n");
  }

  void directory(const std::string& path, mode_t mode) {
    fs::create_directories(root.path(path));
    ASSERT_EQ(chmod(root.path(path).c_str(), mode), 0);
  }
  void install(const std::string& from, const std::string& to, mode_t mode) {
    fs::copy_file(from, root.path(to), fs::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(root.path(to).c_str(), mode), 0);
  }

  // The daemon applying a configuration with prompts on the Ziruvod approval.
  void configure(const std::string& sudoFallback) {
    platform::tools::ToolTable tools;
    tools.set(platform::tools::kSecurity, SECURITY_PATH);
    tools.set(platform::tools::kDefaults, DEFAULTS_PATH);
    platform::tools::ScopedToolTable scope(tools);
    zuzudaz::AppConfig config;
    config.AccountURL = "https://tenant.example.com";
    config.AppId = "app";
    config.AppKey = "key";
    config.AuthMode = "ziruvod";
    config.SudoFallback = sudoFallback;
    zuzudaz::AuthSetup::apply(config);
  }

  std::vector<std::string> prompts() const {
    std::vector<std::string> lines;
    std::ifstream in(root.path("/var/log/pam-test-plugin.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing_support::TempRoot root;
  platform::directory::LocalDirectoryNode users;
};

TEST_P(PamSudoEndToEnd, SudoIsApprovedOrRefusedByTheApprovalRight) {
  const Approval& a = GetParam();
  configure(a.sudoFallback);
  ASSERT_NE(root.readFile("/etc/pam.d/sudo_local").find(root.path(kModule)), std::string::npos)
      << root.readFile("/etc/pam.d/sudo_local");
  root.writeFile("/etc/ziruvod/pam-test-plugin",
                 std::string(a.answer) == "cancel"
                     ? std::string("result=cancel\n")
                     : std::string("username=alice\npassword=") + a.answer + "\n");
  testing_support::AuthdProcess authd(AUTHD_PATH);
  ASSERT_TRUE(authd.ready());

  // alice's `sudo` in her graphical login session: real uid hers, effective uid root; it tries
  // three times, as `sudo` does by default.
  auto sudo = testing_support::startInGraphicalSession(
      {root.path("/usr/bin/sudo"), "--session", "--confdir", root.path("/etc/pam.d"), "--user",
       "alice", "--ruid", "501", "--tries", "3", "--password", a.typed},
      {"ZIRUVOD_LOG_STDERR=1"}, std::nullopt, 501, "go");
  std::vector<int> results;
  std::vector<std::string> logs;
  size_t passwordPrompts = 0;
  size_t sorry = 0;
  size_t incorrect = 0;
  while (auto line = sudo->readLine(std::chrono::seconds(60))) {
    if (line->rfind("authenticate=", 0) == 0) results.push_back(std::stoi(line->substr(13)));
    if (line->rfind("pam ", 0) == 0) logs.push_back(*line);
    if (*line == "prompt=Password: ") ++passwordPrompts;
    if (*line == "Sorry, try again.") ++sorry;
    if (*line == "sudo: 3 incorrect password attempts") ++incorrect;
  }
  const bool approved = !results.empty() && results.back() == PAM_SUCCESS;
  EXPECT_EQ(sudo->wait(), approved ? 0 : 1);

  EXPECT_EQ(results, a.results);
  EXPECT_EQ(logs, a.logs);
  EXPECT_EQ(passwordPrompts, a.passwordPrompts);
  // What `sudo` says between two tries, and after the last one when all were refused.
  EXPECT_EQ(sorry, results.empty() ? 0 : results.size() - 1);
  EXPECT_EQ(incorrect, approved ? 0u : 1u);
  // The approval ran as root for this right, naming `sudo` as the asking program; a decline is
  // asked on the first try only.
  std::string invoke =
      "invoke right=com.ziruvod.identity.sudo client=" + root.path("/usr/bin/sudo") + " euid=0";
  EXPECT_EQ(prompts(), std::vector<std::string>(a.prompts, invoke));
  EXPECT_EQ(authd.stop(), 0);
}

const char* kApproved = "pam [default] sudo approved with Ziruvod Identity";
const char* kDenied = "pam [default] Ziruvod approval not given (-60005)";
const char* kCancelled = "pam [default] Ziruvod approval not given (-60006)";
const char* kGateRefused =
    "pam [default] Ziruvod approval not given; password fallback is turned off";
const std::vector<int> kThreeRefused{PAM_AUTH_ERR, PAM_AUTH_ERR, PAM_AUTH_ERR};

// The mechanism runs up to three times within one request when the prompt's password is wrong:
// the rule's own tries, after which the right is denied.
INSTANTIATE_TEST_SUITE_P(
    Approvals, PamSudoEndToEnd,
    ::testing::Values(
        Approval{"Approved", "alice pw", "false", "wrong", {PAM_SUCCESS}, 1, 0, {kApproved}},
        // Without the fallback the gate refuses every try; the prompt came once.
        Approval{"RefusedWithoutFallback",
                 "not alice pw",
                 "false",
                 "wrong",
                 kThreeRefused,
                 3,
                 0,
                 {kDenied, kGateRefused, kGateRefused, kGateRefused}},
        Approval{"CancelledWithoutFallback",
                 "cancel",
                 "false",
                 "wrong",
                 kThreeRefused,
                 1,
                 0,
                 {kCancelled, kGateRefused, kGateRefused, kGateRefused}},
        // With the fallback each try goes on to her password, without the prompt again.
        Approval{"RefusedWithFallbackThenAWrongPassword",
                 "not alice pw",
                 "true",
                 "wrong",
                 kThreeRefused,
                 3,
                 3,
                 {kDenied}},
        Approval{"CancelledWithFallbackThenAWrongPassword",
                 "cancel",
                 "true",
                 "wrong",
                 kThreeRefused,
                 1,
                 3,
                 {kCancelled}},
        Approval{"CancelledWithFallbackThenHerPassword",
                 "cancel",
                 "true",
                 kTypedPassword,
                 {PAM_SUCCESS},
                 1,
                 1,
                 {kCancelled}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
