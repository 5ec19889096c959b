/*
 * Checks start() against a recording fake installed as the process-wide table. Since start() does
 * not wait, the tests poll with eventually() for the fake's records and for the reaper threads to
 * finish, the latter by looking for zombies in /proc.
 */
#include "platform/tools/start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/tools/fake_tool.h"
#include "platform/tools/tool_table.h"
#include "testing/support/temp_root.h"

namespace platform::tools {
namespace {

// Children of this process that finished and were not reaped.
int zombieChildren() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can vanish between the listing and the open, and many /proc entries are not
    // processes.
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may itself hold ')', so the fields count from the last one: in "12
    // (a) b) Z 34" the state is 2 past it and the parent's pid starts 4 past it.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    char state = line[close + 2];
    long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (ppid == ::getpid() && state == 'Z') ++count;
  }
  return count;
}

// Polls every 5 ms, about 10 seconds of sleeping in all, with one last check after the final
// sleep.
bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

TEST(StartTool, StartsWithoutWaitingAndLeavesNoZombie) {
  testing_support::TempRoot root;
  FakeTool pmset(root.path("/tools/pmset"));
  ToolTable table;
  table.set(kPmset, pmset.path());
  ScopedToolTable scoped(table);

  // A descriptor left inheritable by mistake (a session's socket, a log file) stays here.
  const int stray = ::open("/dev/null", O_RDONLY);
  // At 3 or above it would appear as an extra entry in the fds comparison below.
  ASSERT_GE(stray, 3);
  for (int i = 0; i < 3; ++i) {
    std::string error;
    ASSERT_TRUE(start({std::string(kPmset), "displaysleepnow"}, &error)) << error;
  }
  ::close(stray);
  // The children may not have run yet when the loop ends.
  ASSERT_TRUE(eventually([&] { return pmset.calls().size() == 3; }));
  const auto call = pmset.calls()[0];
  EXPECT_EQ(call.argv, (std::vector<std::string>{std::string(kPmset), "displaysleepnow"}));
  EXPECT_EQ(call.env.at("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(call.env.at("ZIRUVOD_ROOT"), root.root());
  EXPECT_EQ(call.env.count("HOME"), 0u);
  EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(eventually([] { return zombieChildren() == 0; }));
}

TEST(StartTool, RefusesToolsOutsideTheTableOrUnsafeToRun) {
  testing_support::TempRoot root;
  FakeTool pmset(root.path("/tools/pmset"));
  ToolTable table;
  table.set(kPmset, pmset.path());
  ScopedToolTable scoped(table);
  std::string error;
  EXPECT_FALSE(start({"/usr/bin/unknown"}, &error));
  EXPECT_FALSE(start({}, &error));
  ASSERT_EQ(::chmod(pmset.path().c_str(), 0777), 0);
  EXPECT_FALSE(start({std::string(kPmset), "displaysleepnow"}, &error));
  EXPECT_NE(error.find("not safe"), std::string::npos) << error;
  // The good mode is restored so that the next refusal comes from the missing file, not from the
  // write bits.
  ASSERT_EQ(::chmod(pmset.path().c_str(), 0755), 0);
  std::filesystem::remove(pmset.path());
  EXPECT_FALSE(start({std::string(kPmset), "displaysleepnow"}, &error));
  EXPECT_TRUE(pmset.calls().empty());
}

}  // namespace
}  // namespace platform::tools
