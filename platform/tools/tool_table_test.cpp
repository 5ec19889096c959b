/*
 * Checks where toolDir() points for different settings of the root and tool directory variables,
 * which entries the standard table holds, and how scoped tables hide it. EnvGuard and TempRoot set
 * up the environment first, because toolDir() reads it again on each call and nothing is cached.
 */
#include "platform/tools/tool_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/tools/test_env.h"
#include "testing/support/temp_root.h"

namespace platform::tools {
namespace {

// The build supplies this path as a macro.
const std::string kBuiltDir = ZIRUVOD_TEST_BUILD_TOOL_DIR;

// Without ZIRUVOD_TOOL_DIR the tools are the installed ones under the system root: nothing of
// the build tree is named.
TEST(ToolTableTest, EveryToolComesFromTheInstalledToolDirectoryUnderTheRoot) {
  testing_support::TempRoot root;
  // Comes after TempRoot, which by itself leads toolDir() to the built tools, as
  // ATestRootFindsTheToolsBuiltHere shows.
  EnvGuard toolDirEnv("ZIRUVOD_TOOL_DIR", std::nullopt);
  const std::string installed = root.path("/usr/local/libexec/ziruvod");
  EXPECT_EQ(toolDir(), installed);
  ToolTable table = ToolTable::standard();
  const std::pair<std::string_view, const char*> expected[] = {{kSecurity, "/security"},
                                                               {kDefaults, "/defaults"},
                                                               {kCreateHomeDir, "/createhomedir"},
                                                               {kPmset, "/pmset"},
                                                               {kPs, "/ps"},
                                                               {kPkill, "/pkill"}};
  // The size check catches an entry added to the standard table but not listed here.
  EXPECT_EQ(table.entries().size(), std::size(expected));
  for (const auto& [tool, file] : expected) {
    EXPECT_EQ(table.resolve(tool), installed + file) << tool;
  }
  EXPECT_FALSE(table.resolve("/bin/sh"));
}

TEST(ToolTableTest, OnTheRealRootTheToolsAreTheInstalledStandIns) {
  // With "/" as the root the installed directory gets no prefix, so the expected paths can be
  // written out.
  EnvGuard rootEnv("ZIRUVOD_ROOT", "/");
  EnvGuard toolDirEnv("ZIRUVOD_TOOL_DIR", std::nullopt);
  ToolTable table = ToolTable::standard();
  EXPECT_EQ(table.resolve(kPs), "/usr/local/libexec/ziruvod/ps");
  EXPECT_EQ(table.resolve(kPkill), "/usr/local/libexec/ziruvod/pkill");
  EXPECT_EQ(table.resolve(kPmset), "/usr/local/libexec/ziruvod/pmset");
}

TEST(ToolTableTest, AnAbsoluteToolDirectoryIsTaken) {
  EnvGuard rootEnv("ZIRUVOD_ROOT", "/");
  // The trailing slash is part of the test: left in place it would give "/opt/ziruvod/tools//ps".
  EnvGuard toolDirEnv("ZIRUVOD_TOOL_DIR", "/opt/ziruvod/tools/");
  ToolTable table = ToolTable::standard();
  EXPECT_EQ(table.resolve(kPs), "/opt/ziruvod/tools/ps");
  EXPECT_EQ(table.resolve(kDefaults), "/opt/ziruvod/tools/defaults");
  EXPECT_EQ(table.resolve(kSecurity), "/opt/ziruvod/tools/security");
}

TEST(ToolTableTest, RelativeToolDirectoryIsIgnored) {
  testing_support::TempRoot root;
  // The value does not start with '/', so it counts as unset.
  EnvGuard toolDirEnv("ZIRUVOD_TOOL_DIR", "tools");
  EXPECT_EQ(toolDir(), root.path("/usr/local/libexec/ziruvod"));
}

// A test root points the programs built here at the tools built beside them.
TEST(ToolTableTest, ATestRootFindsTheToolsBuiltHere) {
  testing_support::TempRoot root;
  EXPECT_EQ(toolDir(), kBuiltDir);
  for (const char* tool :
       {"/defaults", "/createhomedir", "/security", "/pmset", "/ps", "/pkill", "/SecurityAgent"}) {
    // SecurityAgent is checked for too, though the standard table has no entry for it: it must lie
    // in the same directory.
    EXPECT_EQ(access((kBuiltDir + tool).c_str(), X_OK), 0) << tool;
  }
}

TEST(ToolTableTest, ScopedTablesNestAndRestore) {
  testing_support::TempRoot root;
  EnvGuard toolDirEnv("ZIRUVOD_TOOL_DIR", std::nullopt);
  ToolTable outer, inner;
  outer.set(kPs, "/fake/outer-ps");
  inner.set(kPs, "/fake/inner-ps");
  {
    ScopedToolTable a(outer);
    EXPECT_EQ(currentTable().resolve(kPs), "/fake/outer-ps");
    // A scoped table replaces the standard one whole; a tool it lacks is not looked up there.
    EXPECT_FALSE(currentTable().resolve(kDefaults));
    {
      ScopedToolTable b(inner);
      EXPECT_EQ(currentTable().resolve(kPs), "/fake/inner-ps");
    }
    EXPECT_EQ(currentTable().resolve(kPs), "/fake/outer-ps");
  }
  // With both scopes gone the standard table answers again, built from the environment as it is
  // now.
  EXPECT_EQ(currentTable().resolve(kPs), root.path("/usr/local/libexec/ziruvod/ps"));
}

}  // namespace
}  // namespace platform::tools
