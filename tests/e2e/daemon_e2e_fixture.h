#pragma once

// The fixture of the end-to-end tests that run the real daemon against the identity-service
// stand-in under a temporary system root: the daemon configured against the stand-in, this test
// listed as the system's sign-in agent (plus whatever programs a suite adds), and helpers that
// walk people through the agent service as the authorization plug-in does and read what the
// daemon keeps.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "platform/directory/directory_node.h"
#include "platform/keychain/keychain.h"
#include "protocol/daemon_client.h"
#include "protocol/requirements.h"
#include "protocol/services.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/rorezov_standin/rorezov_standin.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace daemon_e2e {

using testing_support::Outcome;
using testing_support::runProgram;

namespace fs = std::filesystem;
namespace dir = platform::directory;
using platform::json::Json;
using testing_support::RorezovStandin;
using testing_support::TempRoot;
using Dict = std::map<std::string, std::string>;
using Endpoint = RorezovStandin::Endpoint;

inline constexpr char kAgentService[] = "com.ziruvod.identity.agent";
inline constexpr char kCliService[] = "com.ziruvod.identity.cli";
inline constexpr char kKeychainService[] = "com.ziruvod.identity-agent";
inline constexpr char kStateFile[] = "/Library/Application Support/Ziruvod/Identity/state.json";
inline constexpr char kAuditQueue[] =
    "/Library/Application Support/Ziruvod/Identity/audit-queue.jsonl";

// The Mac the stand-in expects to hear about, and the programs the daemon knows: itself, this test
// as the sign-in agent, and `more`.
inline void prepareSystem(const TempRoot& root,
                          std::vector<testing_support::ProgramIdentity> more = {}) {
  root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>ProductVersion</key><string>14.2</string></dict></plist>\n");
  root.writeFile("/etc/ziruvod/computer-name", "Test Mac\n");
  fs::create_directories(root.path("/etc/pam.d"));
  std::vector<testing_support::ProgramIdentity> programs = {
      testing_support::daemonIdentity(ZUZUDAZ_PATH),
      {testing_support::selfPath(), "com.apple.SecurityAgent", "", "apple"}};
  for (auto& p : more) programs.push_back(std::move(p));
  root.writeFile("/etc/ziruvod/code-identities.json", testing_support::identityTable(programs));
}

// The plug-in module installed where its install rule puts it, under the test's system root.
inline void installVarovuruz(const TempRoot& root, const std::string& cmake,
                             const std::string& buildDir) {
  auto installed = testing_support::runProgram(
      {cmake, "--install", buildDir, "--prefix", root.root(), "--component", "varovuruz"});
  ASSERT_EQ(installed.exit, 0) << installed.out;
}

// What the login window's sessions need under the root: the folders its stand-ins look in (not
// writable by others), the test plug-ins' record folder, and the test agent installed as
// /usr/libexec/test-agent and listed as a session agent that reports into the home folder.
inline void prepareLoginWindow(const TempRoot& root, const std::string& testAgent) {
  for (const char* dir :
       {"/usr", "/usr/libexec", "/etc", "/etc/ziruvod", "/etc/ziruvod/session-agents",
        "/etc/ziruvod/loginwindow-agents", "/var", "/var/tmp"}) {
    fs::create_directories(root.path(dir));
    ASSERT_EQ(chmod(root.path(dir).c_str(), 0755), 0);
  }
  ASSERT_NO_FATAL_FAILURE(testing_support::makeRecordFolder());
  fs::copy_file(testAgent, root.path("/usr/libexec/test-agent"));
  chmod(root.path("/usr/libexec/test-agent").c_str(), 0755);
  root.writeFile("/etc/ziruvod/session-agents/probe",
                 "program=/usr/libexec/test-agent\nargument=report\n");
}

// Base32 (RFC 4648 alphabet, no padding), written here from the standard so that the daemon's own
// implementation is not what checks it.
inline std::string base32Decode(const std::string& text) {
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

// One request on a fresh connection, as the plug-in sends it; none when no reply came.
inline std::optional<Dict> agent(const Dict& request) {
  return protocol::DaemonClient::call(protocol::Services::agent, request, std::chrono::seconds(30));
}

// One request through the peer program, as the client that the suite lists it as sends it: the
// daemon pinned, `request` on the program's argument list and `hidden` on its standard input, so
// that a value such as an authorization never shows in the argument list. None when no reply came.
inline std::optional<Dict> peerRequest(const std::string& service, const Dict& request,
                                       const Dict& hidden = {}) {
  std::vector<std::string> args = {XPC_PEER_PATH, "request", service,
                                   protocol::Requirements::cli()};
  for (const auto& [key, value] : request) args.push_back(key + "=" + value);
  std::string input;
  if (!hidden.empty()) {
    args.push_back("-");
    for (const auto& [key, value] : hidden) input += key + "=" + value + "\n";
  }
  Outcome o = runProgram(args, input);
  if (o.exit != 0) return std::nullopt;
  Dict reply;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) reply[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return reply;
}

class DaemonE2E : public ::testing::Test {
 protected:
  // Programs besides the daemon and this test that the suite's daemon admits.
  virtual std::vector<testing_support::ProgramIdentity> programs() const { return {}; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
    standin.emplace();
    standin->trustUnder(root.root());
    prepareSystem(root, programs());
    daemon.emplace(ZUZUDAZ_PATH, root.path("/daemon.log"));
    ASSERT_TRUE(daemon->awaitServices(root.runDir())) << root.readFile("/daemon.log");
    const auto& o = standin->options();
    Outcome configured =
        runProgram({ZUZUDAZ_PATH, "--configure", "url=" + standin->accountURL(), "key=" + o.appId,
                    "secret=-", "tenant=" + o.tenantId, "mode=ziruvod"},
                   o.appKey + "\n");
    ASSERT_EQ(configured.exit, 0) << configured.out;
  }

  // Changes settings ("key=value") through the root command line, as an administrator would; the
  // others keep their values.
  void configure(const std::vector<std::string>& settings) {
    std::vector<std::string> args{ZUZUDAZ_PATH, "--configure"};
    args.insert(args.end(), settings.begin(), settings.end());
    Outcome configured = runProgram(args);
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
    return testing_support::auditEvents(root.path(kAuditQueue), standin->auditTypes(),
                                        standin->auditEntries());
  }
  bool audited(const std::string& event) const {
    auto all = auditEvents();
    return std::find(all.begin(), all.end(), event) != all.end();
  }

  TempRoot root;
  std::optional<RorezovStandin> standin;
  std::optional<testing_support::DaemonProcess> daemon;
};

}  // namespace daemon_e2e
