#include "platform/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempRoot;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicWrite, WritesWholeFileWithMode) {
  TempRoot root;
  std::string path = root.path("/state.json");
  ASSERT_TRUE(platform::writeFileAtomic(path, "first"));
  EXPECT_EQ(platform::readFile(path), "first");
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(platform::writeFileAtomic(
      path, "second", {.mode = 0444, .owner = std::nullopt, .group = std::nullopt}));
  EXPECT_EQ(platform::readFile(path), "second");
  EXPECT_EQ(modeOf(path), 0444u);
  EXPECT_EQ(entriesIn(root.root()), 2u);  // the file and the run directory: no temporary left
}

// A write that fails half-way (here: the file-size limit, as a full disk would) keeps the old file
// and leaves no temporary file behind.
TEST(AtomicWrite, InterruptedWriteKeepsOldFile) {
  TempRoot root;
  std::string path = root.path("/data.json");
  ASSERT_TRUE(platform::writeFileAtomic(path, "old content"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    bool ok = platform::writeFileAtomic(path, std::string(1 << 20, 'x'), {}, &error);
    _exit(ok ? 1 : (error.empty() ? 2 : 0));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(platform::readFile(path), "old content");
  EXPECT_EQ(entriesIn(root.root()), 2u);
}

// A process killed in the middle of a write leaves the old file intact.
TEST(AtomicWrite, KilledWriterKeepsOldFile) {
  TempRoot root;
  std::string path = root.path("/data.json");
  ASSERT_TRUE(platform::writeFileAtomic(path, "old content"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    // Endless big writes: the parent kills us at some point during one of them.
    std::string big(8 << 20, 'y');
    (void)!write(ready[1], "x", 1);
    while (true) platform::writeFileAtomic(path, big);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  auto content = platform::readFile(path, 64u << 20);
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(*content == "old content" || *content == std::string(8 << 20, 'y'));
}

TEST(AtomicWrite, FailsCleanlyWithoutDirectory) {
  TempRoot root;
  std::string error;
  EXPECT_FALSE(platform::writeFileAtomic(root.path("/missing/file"), "x", {}, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST(ReadFile, RefusesLinksDirectoriesAndOversize) {
  TempRoot root;
  root.writeFile("/target", "secret");
  ASSERT_EQ(symlink(root.path("/target").c_str(), root.path("/link").c_str()), 0);
  EXPECT_EQ(platform::readFile(root.path("/target")), "secret");
  EXPECT_FALSE(platform::readFile(root.path("/link")).has_value());
  EXPECT_FALSE(platform::readFile(root.root()).has_value());
  EXPECT_FALSE(platform::readFile(root.path("/target"), 3).has_value());
  EXPECT_FALSE(platform::readFile(root.path("/none")).has_value());
}

TEST(ReadFileNoLinks, FollowsNoLinkAnywhereAndNeverWaitsForAWriter) {
  TempRoot root;
  root.writeFile("/real/Info.plist", "inside");
  root.writeFile("/elsewhere/Info.plist", "outside");
  ASSERT_EQ(symlink(root.path("/elsewhere").c_str(), root.path("/linked").c_str()), 0);
  ASSERT_EQ(symlink(root.path("/elsewhere/Info.plist").c_str(), root.path("/real/link").c_str()),
            0);
  ASSERT_EQ(mkfifo(root.path("/real/fifo").c_str(), 0644), 0);
  EXPECT_EQ(platform::readFileNoLinks(root.path("/real/Info.plist")), "inside");
  EXPECT_FALSE(platform::readFileNoLinks(root.path("/linked/Info.plist")).has_value());
  EXPECT_FALSE(platform::readFileNoLinks(root.path("/real/link")).has_value());
  // A FIFO without a writer: the open must not wait for one, and it is no regular file.
  EXPECT_FALSE(platform::readFileNoLinks(root.path("/real/fifo")).has_value());
  EXPECT_FALSE(platform::readFileNoLinks(root.path("/real/Info.plist"), 3).has_value());
  EXPECT_FALSE(platform::readFileNoLinks(root.path("/real")).has_value());
}

TEST(EnsureDirectory, CreatesParentsAndFixesMode) {
  TempRoot root;
  std::string dir = root.path("/Library/Application Support/Ziruvod/Identity");
  ASSERT_TRUE(platform::ensureDirectory(dir, 0700));
  EXPECT_EQ(modeOf(dir), 0700u);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(platform::ensureDirectory(dir, 0700));
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST(EnsureDirectory, ReplacesLinkInsteadOfFollowingIt) {
  TempRoot root;
  fs::create_directories(root.path("/elsewhere"));
  chmod(root.path("/elsewhere").c_str(), 0755);
  fs::create_directories(root.path("/usr/local/var"));
  ASSERT_EQ(symlink(root.path("/elsewhere").c_str(), root.path("/usr/local/var/ziruvod").c_str()),
            0);
  ASSERT_TRUE(platform::ensureDirectory(root.path("/usr/local/var/ziruvod"), 0700));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root.path("/usr/local/var/ziruvod"))));
  EXPECT_EQ(modeOf(root.path("/elsewhere")), 0755u);  // the link's target was not touched
}

TEST(SafeDir, NeverFollowsLinks) {
  TempRoot root;
  root.writeFile("/outside", "keep", 0644);
  fs::create_directories(root.path("/box"));
  auto dir = platform::SafeDir::open(root.path("/box"));
  ASSERT_TRUE(dir.has_value());
  ASSERT_EQ(symlink(root.path("/outside").c_str(), root.path("/box/link").c_str()), 0);

  EXPECT_FALSE(dir->chmod("link", 0600));
  EXPECT_EQ(modeOf(root.path("/outside")), 0644u);
  EXPECT_FALSE(dir->exists("link"));  // the link was removed

  ASSERT_EQ(symlink(root.path("/outside").c_str(), root.path("/box/link").c_str()), 0);
  EXPECT_FALSE(dir->chown("link", 1, 1));
  EXPECT_FALSE(dir->exists("link"));

  ASSERT_EQ(symlink(root.path("/outside").c_str(), root.path("/box/link").c_str()), 0);
  EXPECT_FALSE(dir->read("link").has_value());
  ASSERT_TRUE(dir->writeAtomic("link", "new"));  // replaces the link itself
  EXPECT_EQ(root.readFile("/outside"), "keep");
  EXPECT_EQ(dir->read("link"), "new");

  ASSERT_EQ(symlink(root.path("/").c_str(), root.path("/box/tree").c_str()), 0);
  EXPECT_TRUE(dir->remove("tree", /*recursive=*/true));
  EXPECT_TRUE(fs::exists(root.path("/outside")));
  EXPECT_FALSE(dir->remove("../outside"));
  EXPECT_TRUE(fs::exists(root.path("/outside")));
}

TEST(SafeDir, ChmodChownAndRecursiveRemove) {
  TempRoot root;
  fs::create_directories(root.path("/box/sub/deeper"));
  root.writeFile("/box/sub/deeper/f", "x");
  root.writeFile("/box/file", "x", 0666);
  auto dir = platform::SafeDir::open(root.path("/box"));
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->chmod("file", 0600));
  EXPECT_EQ(modeOf(root.path("/box/file")), 0600u);
  EXPECT_TRUE(dir->chown("file", 0, 0));
  EXPECT_TRUE(dir->remove("sub", true));
  EXPECT_FALSE(fs::exists(root.path("/box/sub")));
  EXPECT_TRUE(dir->remove("absent"));
  auto sub = dir->subdir("images", 0755);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->path(), root.path("/box/images"));
  EXPECT_FALSE(platform::SafeDir::open(root.path("/box/file")).has_value());
}

// What another user may have put at a name before root makes it: each is refused, named, and left
// as it was; nothing reaches what a link names.
TEST(FreshDirectory, RefusesWhatStandsAtTheName) {
  TempRoot root;
  root.writeFile("/target", "keep", 0644);
  fs::create_directories(root.path("/shared/folder"));
  root.writeFile("/shared/file", "x");
  ASSERT_EQ(symlink(root.path("/target").c_str(), root.path("/shared/link").c_str()), 0);
  ASSERT_EQ(symlink(root.path("/nowhere").c_str(), root.path("/shared/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(root.path("/shared/fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* said;
  } cases[] = {{"folder", "a folder of uid"},
               {"file", "a file of uid"},
               {"link", "a link of uid"},
               {"dangling", "a link of uid"},
               {"fifo", "a special file of uid"}};
  for (const auto& c : cases) {
    const std::string path = root.path("/shared/") + c.name;
    std::string error;
    EXPECT_FALSE(platform::makeFreshDirectory(path, 0700, std::nullopt, std::nullopt, &error))
        << c.name;
    EXPECT_NE(error.find(path + ": " + c.said), std::string::npos) << error;
  }
  EXPECT_EQ(root.readFile("/target"), "keep");
  EXPECT_EQ(modeOf(root.path("/target")), 0644u);
  EXPECT_FALSE(fs::exists(root.path("/nowhere")));
}

TEST(FreshDirectory, MakesItWithModeAndOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "gives the folder to another uid";
  TempRoot root;
  std::string error;
  auto made = platform::makeFreshDirectory(root.path("/logs"), 01750, 92, 93, &error);
  ASSERT_TRUE(made) << error;
  EXPECT_EQ(made->path(), root.path("/logs"));
  struct stat st {};
  ASSERT_EQ(lstat(root.path("/logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01750u);
  EXPECT_EQ(st.st_uid, 92u);
  EXPECT_EQ(st.st_gid, 93u);
  // Inside it, as an entry of the open folder.
  auto sub = made->makeFreshSubdir("day", 0700, std::nullopt, std::nullopt, &error);
  ASSERT_TRUE(sub) << error;
  EXPECT_EQ(sub->path(), root.path("/logs/day"));
  EXPECT_FALSE(made->makeFreshSubdir("day", 0700, std::nullopt, std::nullopt, &error));
  EXPECT_EQ(error, root.path("/logs/day") + ": a folder of uid 0 is there already");
  EXPECT_FALSE(made->makeFreshSubdir("..", 0700));
  // A parent that is a link is not followed either.
  ASSERT_EQ(symlink(root.path("/logs").c_str(), root.path("/alias").c_str()), 0);
  EXPECT_FALSE(platform::makeFreshDirectory(root.path("/alias/other"), 0700));
  EXPECT_FALSE(fs::exists(root.path("/logs/other")));
}

// A file root opens only when it is the owner's own regular file with one name; a link, a FIFO
// (never waited on), a hard link to another file or a file of someone else is refused and named.
TEST(OwnFile, OpensOnlyTheOwnersOwnFile) {
  if (geteuid() != 0) GTEST_SKIP() << "plants a file of another uid";
  TempRoot root;
  root.writeFile("/target", "keep", 0644);
  fs::create_directories(root.path("/box"));
  const std::string box = root.path("/box");
  ASSERT_EQ(symlink(root.path("/target").c_str(), (box + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((box + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(link(root.path("/target").c_str(), (box + "/hard").c_str()), 0);
  root.writeFile("/box/theirs", "theirs", 0644);
  ASSERT_EQ(chown((box + "/theirs").c_str(), 65534, 65534), 0);
  root.writeFile("/box/mine", "mine\n", 0600);
  const struct {
    const char* name;
    int flags;
    const char* said;
  } refused[] = {
      {"link", O_WRONLY | O_APPEND | O_CREAT, "a link of uid 0 is there already"},
      {"link", O_WRONLY | O_CREAT | O_EXCL, "a link of uid 0 is there already"},
      {"fifo", O_WRONLY | O_APPEND, "No such device or address"},
      {"fifo", O_RDONLY, "not a file of uid 0's own"},
      {"hard", O_WRONLY | O_APPEND, "not a file of uid 0's own with one name (uid 0, 2 names)"},
      {"theirs", O_WRONLY | O_APPEND, "not a file of uid 0's own with one name (uid 65534"},
      {"mine", O_WRONLY | O_CREAT | O_EXCL, "a file of uid 0 is there already"},
  };
  for (const auto& c : refused) {
    const std::string path = box + "/" + c.name;
    std::string error;
    EXPECT_FALSE(platform::openOwnFile(path, c.flags, 0600, 0, &error).ok()) << c.name;
    EXPECT_NE(error.find(path + ": " + c.said), std::string::npos) << error;
  }
  EXPECT_EQ(root.readFile("/target"), "keep");

  std::string error;
  auto mine = platform::openOwnFile(box + "/mine", O_WRONLY | O_APPEND, 0600, 0, &error);
  ASSERT_TRUE(mine.ok()) << error;
  ASSERT_TRUE(platform::writeAll(mine.get(), "more\n"));
  EXPECT_EQ(root.readFile("/box/mine"), "mine\nmore\n");
  EXPECT_EQ(fcntl(mine.get(), F_GETFL) & O_NONBLOCK, 0);
  auto dir = platform::SafeDir::open(box);
  ASSERT_TRUE(dir);
  auto fresh = dir->openOwnFile("fresh", O_WRONLY | O_CREAT | O_EXCL, 0640, 0, &error);
  ASSERT_TRUE(fresh.ok()) << error;
  EXPECT_EQ(modeOf(box + "/fresh"), 0640u & ~umask(umask(0)));
  EXPECT_FALSE(dir->openOwnFile("../target", O_RDONLY, 0, 0).ok());
}

}  // namespace
