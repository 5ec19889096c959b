#include "platform/tools/tool_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/tools/test_env.h"
#include "testing/support/temp_root.h"

namespace platform::tools {
namespace {

const std::string kBuiltDir = ZIRUVOD_TEST_TOOL_DIR_DEFAULT;

TEST(ToolTableTest, UnderATestRootEveryToolComesFromTheToolDirectory) {
  testing_support::TempRoot root;
  EnvGuard toolDirEnv("ZIRUVOD_TOOL_DIR", std::nullopt);
  ToolTable table = ToolTable::standard();
  const std::pair<std::string_view, const char*> expected[] = {{kSecurity, "/security"},
                                                               {kDefaults, "/defaults"},
                                                               {kCreateHomeDir, "/createhomedir"},
                                                               {kPmset, "/pmset"},
                                                               {kPs, "/ps"},
                                                               {kPkill, "/pkill"}};
  EXPECT_EQ(table.entries().size(), std::size(expected));
  for (const auto& [tool, file] : expected) {
    EXPECT_EQ(table.resolve(tool), kBuiltDir + file) << tool;
  }
  // The stand-ins built here are where the table looks for them.
  EXPECT_EQ(access((kBuiltDir + "/defaults").c_str(), X_OK), 0);
  EXPECT_EQ(access((kBuiltDir + "/createhomedir").c_str(), X_OK), 0);
  EXPECT_FALSE(table.resolve("/bin/sh"));
}

TEST(ToolTableTest, OnTheRealRootProcessToolsAreStillTheStandIns) {
  EnvGuard rootEnv("ZIRUVOD_ROOT", "/");
  EnvGuard toolDirEnv("ZIRUVOD_TOOL_DIR", "/opt/ziruvod/tools/");
  ToolTable table = ToolTable::standard();
  EXPECT_EQ(table.resolve(kPs), "/opt/ziruvod/tools/ps");
  EXPECT_EQ(table.resolve(kPkill), "/opt/ziruvod/tools/pkill");
  EXPECT_EQ(table.resolve(kDefaults), "/opt/ziruvod/tools/defaults");
  EXPECT_EQ(table.resolve(kSecurity), "/opt/ziruvod/tools/security");
}

TEST(ToolTableTest, RelativeToolDirectoryIsIgnored) {
  EnvGuard toolDirEnv("ZIRUVOD_TOOL_DIR", "tools");
  EXPECT_EQ(toolDir(), kBuiltDir);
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
    EXPECT_FALSE(currentTable().resolve(kDefaults));
    {
      ScopedToolTable b(inner);
      EXPECT_EQ(currentTable().resolve(kPs), "/fake/inner-ps");
    }
    EXPECT_EQ(currentTable().resolve(kPs), "/fake/outer-ps");
  }
  EXPECT_EQ(currentTable().resolve(kPs), kBuiltDir + "/ps");
}

}  // namespace
}  // namespace platform::tools
