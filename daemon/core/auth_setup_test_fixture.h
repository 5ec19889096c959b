#pragma once

// Test fixture of AuthSetup: a temporary system root with the daemon's backup directory,
// /etc/pam.d and a macOS version, the real `security` and `defaults` stand-ins in the tool table,
// and a log capture.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/auth_setup.h"
#include "daemon/core/store.h"
#include "platform/authorization/property_list.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/clock.h"
#include "platform/base/files.h"
#include "platform/log/log.h"
#include "platform/tools/fake_tool.h"
#include "platform/tools/tool_table.h"
#include "testing/support/temp_root.h"

namespace zuzudaz::auth_test {

namespace authz = platform::authorization;
namespace tools = platform::tools;

struct FileInfo {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t inode = 0;
};

inline std::optional<FileInfo> infoOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileInfo{st.st_mode & 07777, st.st_uid, st.st_gid, st.st_ino};
}

inline tools::ToolTable standIns() {
  tools::ToolTable table;
  table.set(tools::kSecurity, ZIRUVOD_TEST_SECURITY);
  table.set(tools::kDefaults, ZIRUVOD_TEST_DEFAULTS);
  return table;
}

// An XML property list of a dictionary with the given body.
inline std::string plistXml(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + dictBody +
         "</dict></plist>\n";
}

// The body of a rule of class evaluate-mechanisms.
inline std::string mechanismsXml(const std::vector<std::string>& mechanisms) {
  std::string xml =
      "<key>class</key><string>evaluate-mechanisms</string><key>mechanisms</key><array>";
  for (const std::string& m : mechanisms) xml += "<string>" + m + "</string>";
  return xml + "</array>";
}

class AuthSetupFixture : public ::testing::Test {
 protected:
  AuthSetupFixture() {
    ensure("/Library/Application Support/Ziruvod/Identity", 0700);
    ensure(std::string(Paths::authdbBackupDir), 0700);
    ensure("/etc/pam.d", 0755);
    ensure("/Library/Preferences", 0755);
    setMacOS("14.2");
  }

  void ensure(const std::string& absolutePath, mode_t mode) {
    ASSERT_TRUE(platform::ensureDirectory(root.path(absolutePath), mode, 0, 0));
  }

  void setMacOS(const std::string& version) {
    root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ProductName</key><string>macOS</string>"
                   "<key>ProductVersion</key><string>" +
                       version + "</string></dict></plist>\n");
  }

  // The PAM module as an installer would leave it: root-owned, read-only, in root-owned
  // directories that only root can write.
  void installModule() {
    for (const char* dir : {"/usr", "/usr/local", "/usr/local/lib", "/usr/local/lib/pam"}) {
      ensure(dir, 0755);
    }
    root.writeFile(std::string(AuthSetup::kModulePath), "module", 0444);
  }

  authz::RightsDatabase db() const {
    return authz::RightsDatabase(root.path("/var/db/auth.db"), platform::Clock::real());
  }

  // The rule stored in the rights database; null when there is none.
  authz::Plist storedRule(std::string_view right) const {
    authz::Plist rule;
    if (db().read(right, rule) != authz::DbStatus::Ok) return nullptr;
    return rule;
  }

  std::vector<std::string> storedMechanisms(std::string_view right) const {
    auto rule = storedRule(right);
    return authz::stringList(rule.get(), "mechanisms").value_or(std::vector<std::string>{});
  }

  void storeRule(std::string_view right, const std::string& xmlDict) {
    ASSERT_EQ(db().writeXml(right, plistXml(xmlDict)), authz::DbStatus::Ok);
  }

  std::string backupPath(std::string_view right) const {
    return root.path(std::string(Paths::authdbBackupDir) + "/" + std::string(right) + ".plist");
  }

  authz::Plist backup(std::string_view right) const {
    auto text = platform::readFile(backupPath(right));
    return text ? authz::parseXml(*text) : nullptr;
  }

  std::string pamPath(const std::string& name) const { return root.path("/etc/pam.d/" + name); }

  std::optional<std::string> pamFile(const std::string& name) const {
    return platform::readFile(pamPath(name));
  }

  // A recording fake installed under the root and put in the tool table for `toolPath`, with
  // the other tools still the real stand-ins.
  struct Fake {
    tools::FakeTool tool;
    tools::ScopedToolTable scope;
  };
  std::unique_ptr<Fake> fake(std::string_view toolPath, std::string_view output = {},
                             int status = 0) {
    tools::FakeTool tool(root.path("/fakes" + std::string(toolPath)));
    tool.script(output, status);
    tools::ToolTable table = standIns();
    table.set(toolPath, tool.path());
    return std::unique_ptr<Fake>(new Fake{tool, tools::ScopedToolTable(table)});
  }

  testing_support::TempRoot root;
  tools::ScopedToolTable toolScope{standIns()};
  platform::log::Capture logs;
};

}  // namespace zuzudaz::auth_test
