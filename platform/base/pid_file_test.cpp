#include "platform/base/pid_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/files.h"
#include "testing/support/temp_root.h"

namespace {

using platform::PidFile;
using testing_support::TempRoot;

std::string ownPid() { return std::to_string(getpid()) + "\n"; }

TEST(PidFile, SecondOwnerIsRefusedWhileTheFirstHoldsIt) {
  TempRoot root;
  const std::string path = root.path("/daemon.pid");
  std::string error;
  auto first = PidFile::acquire(path, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(platform::readFile(path), ownPid());

  // A lock is held per open file, so a second open in this very process is refused like
  // another process would be, and the first owner's pid stays in the file.
  auto second = PidFile::acquire(path, &error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, "another instance is running (pid " + std::to_string(getpid()) + ")");
  EXPECT_EQ(platform::readFile(path), ownPid());

  first.reset();
  EXPECT_TRUE(PidFile::acquire(path, &error)) << error;
}

// Who holds the lock is read from the kernel, not from the file: what the file says, a file
// nobody holds and a file others could change name nobody.
TEST(PidFile, HolderIsTheProcessThatHoldsTheLockNow) {
  TempRoot root;
  const std::string path = root.path("/daemon.pid");
  ASSERT_TRUE(platform::writeFileAtomic(path, "1\n"));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  std::string error;
  EXPECT_FALSE(PidFile::holder(path, &error));
  EXPECT_EQ(error, "nobody holds " + path);
  {
    auto held = PidFile::acquire(path, &error);
    ASSERT_TRUE(held) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "nobody else may open it, to lock it";
    EXPECT_EQ(PidFile::holder(path, &error), getpid()) << error;
    ASSERT_EQ(chmod(path.c_str(), 0620), 0);
    EXPECT_FALSE(PidFile::holder(path, &error));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_FALSE(PidFile::holder(root.path("/other.pid"), &error));
  }
  EXPECT_FALSE(PidFile::holder(path, &error));
}

TEST(PidFile, FileLeftByADeadOwnerIsTakenOver) {
  TempRoot root;
  const std::string path = root.path("/daemon.pid");
  ASSERT_TRUE(platform::writeFileAtomic(path, "4194303123\nleftover text\n"));
  std::string error;
  auto pidFile = PidFile::acquire(path, &error);
  ASSERT_TRUE(pidFile) << error;
  EXPECT_EQ(platform::readFile(path), ownPid());
}

TEST(PidFile, NeverFollowsALinkOrOpensADirectory) {
  TempRoot root;
  const std::string target = root.path("/elsewhere");
  ASSERT_TRUE(platform::writeFileAtomic(target, "keep"));
  const std::string link = root.path("/link.pid");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string error;
  EXPECT_FALSE(PidFile::acquire(link, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(platform::readFile(target), "keep");

  const std::string dir = root.path("/dir.pid");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_FALSE(PidFile::acquire(dir, &error));
}

}  // namespace
