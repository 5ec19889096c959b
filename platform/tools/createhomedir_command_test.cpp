/*
 * Runs the createhomedir tool through the tool table against a temporary root and a local
 * directory node holding the user alice. The tests look at the exit status and at what the command
 * left in the file system. They cover a home created as root, a link standing in its place, and
 * arguments or records that must be refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/directory/directory_node.h"
#include "platform/tools/run.h"
#include "testing/support/temp_root.h"

namespace platform::tools {
namespace {

directory::UserRecord user(std::string name, uint32_t uid, std::string home) {
  directory::UserRecord u;
  u.name = std::move(name);
  // The creation test looks the user up by this alias as well as by name.
  u.aliases = {"Full " + u.name};
  u.uid = uid;
  u.gid = 20;
  u.realName = "Full " + u.name;
  u.home = std::move(home);
  u.shell = "/bin/zsh";
  return u;
}

class CreateHomeDirTest : public ::testing::Test {
 protected:
  // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so a
  // failed createUser is recorded and the test goes on.
  CreateHomeDirTest() {
    table.set(kCreateHomeDir, ZIRUVOD_TEST_CREATEHOMEDIR);
    EXPECT_TRUE(node.createUser(user("alice", 501, "/Users/alice"), "pw"));
  }

  RunResult createhomedir(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(kCreateHomeDir));
    return run(table, args);
  }
  // Uses lstat so that a link is reported as itself, which the link test relies on. On failure the
  // caller gets a zeroed struct and the test is marked failed.
  struct stat stat(const std::string& absolutePath) const {
    struct stat st {};
    EXPECT_EQ(lstat(root.path(absolutePath).c_str(), &st), 0) << absolutePath;
    return st;
  }

  // Members are constructed in this order and destroyed in reverse, so the temporary root exists
  // before the directory node and outlives it.
  testing_support::TempRoot root;
  directory::LocalDirectoryNode node;
  ToolTable table;
};

TEST_F(CreateHomeDirTest, CreatesTheHomeOwnedByTheUser) {
  // Giving a directory to uid 501 needs privilege. The other tests run without it, because their
  // commands fail before ownership is changed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the home away";
  RunResult result = createhomedir({"-c", "-u", "alice"});
  ASSERT_EQ(result.status, 0) << result.output;
  struct stat st = stat("/Users/alice");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 20u);
  EXPECT_EQ(stat("/Users").st_uid, 0u);

  // Found by alias as well; an existing home stays as it is.
  ASSERT_EQ(chmod(root.path("/Users/alice").c_str(), 0700), 0);
  // The mode was set to 0700, not the command's own 0750, so a second run that touched the home
  // would show.
  EXPECT_EQ(createhomedir({"-c", "-u", "Full alice"}).status, 0);
  EXPECT_EQ(stat("/Users/alice").st_mode & 07777, 0700u);
}

TEST_F(CreateHomeDirTest, ALinkInPlaceOfTheHomeIsNotFollowed) {
  root.writeFile("/elsewhere/keep", "x");
  ASSERT_EQ(mkdir(root.path("/Users").c_str(), 0755), 0);
  // The link leads to a real directory, so a check that followed it would report an existing home
  // and return 0.
  ASSERT_EQ(symlink(root.path("/elsewhere").c_str(), root.path("/Users/alice").c_str()), 0);
  EXPECT_EQ(createhomedir({"-c", "-u", "alice"}).status, 1);
  EXPECT_TRUE(S_ISLNK(stat("/Users/alice").st_mode));
  EXPECT_EQ(stat("/elsewhere").st_uid, geteuid());
}

TEST_F(CreateHomeDirTest, RefusesWhatItCannotDoSafely) {
  // These two records are accepted by the node but have homes the command refuses: one steps
  // through "..", the other is relative.
  ASSERT_TRUE(node.createUser(user("bob", 502, "/Users/../etc"), "pw"));
  ASSERT_TRUE(node.createUser(user("carol", 503, "Users/carol"), "pw"));
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-c"},
      {"-u", "alice"},
      {"-c", "-u"},
      {"-c", "-u", "alice", "extra"},
      {"-c", "-u", "ghost"},
      {"-c", "-u", "bob"},
      {"-c", "-u", "carol"},
  };
  for (const auto& args : cases) {
    RunResult result = createhomedir(args);
    EXPECT_EQ(result.status, 1) << (args.empty() ? "" : args.back());
    EXPECT_FALSE(result.output.empty());
  }
  // No refused case may leave anything behind, neither alice's home nor the "/etc" that bob's path
  // would resolve to.
  struct stat st {};
  EXPECT_NE(lstat(root.path("/Users/alice").c_str(), &st), 0);
  EXPECT_NE(lstat(root.path("/etc").c_str(), &st), 0);
}

}  // namespace
}  // namespace platform::tools
