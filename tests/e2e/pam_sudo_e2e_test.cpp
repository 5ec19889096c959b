// `sudo` approved end to end: the daemon's configuration writes the sudo right and sudo_local, a
// program named `sudo` authenticates through the PAM stack as a set-uid `sudo` would, the module
// asks the real authd, which runs the approval mechanism in the agent host (a stand-in plug-in
// that answers with a user name and password) and checks them against the local directory.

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

struct Approval {
  const char* name;
  const char* password;  // what the prompt answers for alice
  const char* sudoFallback;
  int result;
  size_t prompts;  // how often the mechanism ran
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
    root.writeFile("/etc/pam.d/sudo",
                   "auth       include        " + root.path("/etc/pam.d/sudo_local") +
                       "\n"
                       "auth       required       pam_debug.so auth=cred_insufficient\n");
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
                 std::string("username=alice\npassword=") + a.password + "\n");
  testing_support::AuthdProcess authd(AUTHD_PATH);
  ASSERT_TRUE(authd.ready());

  // alice's `sudo` in her graphical login session: real uid hers, effective uid root.
  auto sudo = testing_support::startInGraphicalSession(
      {root.path("/usr/bin/sudo"), "--session", "--confdir", root.path("/etc/pam.d"), "--user",
       "alice", "--ruid", "501", "authenticate"},
      {"ZIRUVOD_LOG_STDERR=1"}, std::nullopt, 501, "go");
  std::optional<int> result;
  std::vector<std::string> logs;
  while (auto line = sudo->readLine(std::chrono::seconds(60))) {
    if (line->rfind("authenticate=", 0) == 0) result = std::stoi(line->substr(13));
    if (line->rfind("pam ", 0) == 0) logs.push_back(*line);
  }
  EXPECT_EQ(sudo->wait(), 0);

  EXPECT_EQ(result, a.result);
  EXPECT_EQ(logs, a.logs);
  // The approval ran as root for this right, naming `sudo` as the asking program.
  std::string invoke =
      "invoke right=com.ziruvod.identity.sudo client=" + root.path("/usr/bin/sudo") + " euid=0";
  EXPECT_EQ(prompts(), std::vector<std::string>(a.prompts, invoke));
  EXPECT_EQ(authd.stop(), 0);
}

const char* kApproved = "pam [default] sudo approved with Ziruvod Identity";
const char* kDenied = "pam [default] Ziruvod approval not given (-60005)";
const char* kGateRefused =
    "pam [default] Ziruvod approval not given; password fallback is turned off";

INSTANTIATE_TEST_SUITE_P(
    Approvals, PamSudoEndToEnd,
    ::testing::Values(
        Approval{"Approved", "alice pw", "false", PAM_SUCCESS, 1, {kApproved}},
        // The privileged check refuses each answer; after the rule's tries the gate stops sudo.
        Approval{"WrongPasswordWithoutFallback",
                 "not alice pw",
                 "false",
                 PAM_AUTH_ERR,
                 3,
                 {kDenied, kGateRefused}},
        Approval{"WrongPasswordWithFallback",
                 "not alice pw",
                 "true",
                 PAM_CRED_INSUFFICIENT,
                 3,
                 {kDenied}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
