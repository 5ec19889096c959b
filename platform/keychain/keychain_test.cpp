/*
 * Exercises the on-disk store through its public calls and then checks the directory itself: which
 * entries exist, their types and their modes. Each test gets a fresh fixture, so it works on a
 * store under its own temporary root. Later tests bring in symbolic links, a forced write failure,
 * and competing threads and processes. Forked children report through their exit status and leave
 * with _exit, so they do not run the fixture's teardown that belongs to the parent.
 */
#include "platform/keychain/keychain.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "testing/support/temp_root.h"

namespace platform::keychain {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kService = "com.ziruvod.identity-agent";

// Dot files are included, so counts cover the lock file and any leftover temporary; "." and ".."
// are not listed, and the order is unspecified.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// lstat looks at the entry itself, so a symbolic link would not pass off its target's mode as its
// own. The mask drops the file type and keeps the permission and special bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileKeychainTest : public ::testing::Test {
 protected:
  std::string dir() const { return root_.path(std::string(FileKeychain::kSystemDirectory)); }

  testing_support::TempRoot root_;
  FileKeychain keychain_;  // the system store, under the temporary root
};

TEST_F(FileKeychainTest, MissingItemReadsAndDeletesAsNotFound) {
  // Opening the session creates a store directory that does not exist yet, so even the first read
  // answers not found and not an I/O error.
  auto result = keychain_.read(kService, "pw:bob");
  EXPECT_EQ(result.status, kErrItemNotFound);
  EXPECT_FALSE(result.data);
  EXPECT_EQ(keychain_.remove(kService, "pw:bob"), kErrItemNotFound);

  ASSERT_EQ(keychain_.add(kService, "pw:bob", "x"), kSuccess);
  EXPECT_EQ(keychain_.remove(kService, "pw:bob"), kSuccess);
  EXPECT_EQ(keychain_.read(kService, "pw:bob").status, kErrItemNotFound);
  EXPECT_EQ(keychain_.remove(kService, "pw:bob"), kErrItemNotFound);
}

TEST_F(FileKeychainTest, StoresUnderTheSystemRoot) {
  ASSERT_EQ(keychain_.add(kService, "configData", "{}"), kSuccess);
  EXPECT_EQ(keychain_.directory(), dir());
  EXPECT_EQ(entries(dir()).size(), 2u);  // the item and the lock file
}

TEST_F(FileKeychainTest, EmptyValueReadsBackAsEmptyBytes) {
  ASSERT_EQ(keychain_.add(kService, "otp:bob", ""), kSuccess);
  auto result = keychain_.read(kService, "otp:bob");
  EXPECT_EQ(result.status, kSuccess);
  // An empty value must stay distinct from no data: the optional holds a string of length zero.
  ASSERT_TRUE(result.data);
  EXPECT_EQ(*result.data, "");
}

TEST_F(FileKeychainTest, DuplicateAddKeepsTheOldValue) {
  ASSERT_EQ(keychain_.add(kService, "pw:bob", "first"), kSuccess);
  EXPECT_EQ(keychain_.add(kService, "pw:bob", "second"), kErrDuplicateItem);
  EXPECT_EQ(keychain_.read(kService, "pw:bob").data, "first");
}

TEST_F(FileKeychainTest, ReplaceCreatesAndSwapsTheValue) {
  ASSERT_EQ(keychain_.replace(kService, "ds:bob", "one"), kSuccess);
  EXPECT_EQ(keychain_.read(kService, "ds:bob").data, "one");
  // The explicit length 9 (3 + 1 + 5) carries the zero byte along; built from the plain literal,
  // the string would end after "two".
  ASSERT_EQ(keychain_.replace(kService, "ds:bob", std::string("two\0bytes", 9)), kSuccess);
  EXPECT_EQ(keychain_.read(kService, "ds:bob").data, std::string("two\0bytes", 9));
  EXPECT_EQ(entries(dir()).size(), 2u);  // no temporary file left behind
}

TEST_F(FileKeychainTest, ServicesKeepTheirItemsApart) {
  ASSERT_EQ(keychain_.add(kService, "configData", "mine"), kSuccess);
  ASSERT_EQ(keychain_.add("other.service", "configData", "theirs"), kSuccess);
  EXPECT_EQ(keychain_.read(kService, "configData").data, "mine");
  EXPECT_EQ(keychain_.read("other.service", "configData").data, "theirs");
  // The split between service and account is part of the name: ("a.b", "c") is not ("a", "b.c").
  ASSERT_EQ(keychain_.add("a.b", "c", "1"), kSuccess);
  // The two file names are "item-YS5i.Yw" and "item-YQ.Yi5j"; joined without encoding, both pairs
  // would read "a.b.c".
  EXPECT_EQ(keychain_.read("a", "b.c").status, kErrItemNotFound);
}

TEST_F(FileKeychainTest, HostileAccountsMapToDistinctFilesInsideTheStore) {
  // Path separators, dot names, a zero byte, an empty name, case pairs and invalid UTF-8 must all
  // survive the encoding. If two of them encoded alike, the later add would return
  // kErrDuplicateItem. For example "/" becomes "Lw" and the bytes 0xff 0xfe become "__4".
  const std::vector<std::string> accounts = {"pw:../../x", "../../../etc/passwd",
                                             "/",          "..",
                                             ".",          "",
                                             "pw:",        std::string("a\0b", 3),
                                             "a",          "A",
                                             "pw:Älice",   "pw:älice",
                                             "pw:a/b",     ".lock",
                                             "item-",      "\xff\xfe",
                                             "pw:\n"};
  for (size_t i = 0; i < accounts.size(); ++i) {
    ASSERT_EQ(keychain_.add(kService, accounts[i], "value-" + std::to_string(i)), kSuccess) << i;
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    EXPECT_EQ(keychain_.read(kService, accounts[i]).data, "value-" + std::to_string(i)) << i;
  }

  EXPECT_EQ(modeOf(dir()), 0700u);
  // Either part may be empty: the empty account yields a name that ends in the dot.
  const std::regex itemName("item-[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]*");
  std::set<std::string> items;
  for (const auto& name : entries(dir())) {
    if (name == ".lock") continue;
    EXPECT_TRUE(std::regex_match(name, itemName)) << name;
    EXPECT_EQ(modeOf(dir() + "/" + name), 0600u) << name;
    struct stat st {};
    ASSERT_EQ(lstat((dir() + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    items.insert(name);
  }
  EXPECT_EQ(items.size(), accounts.size());

  // Nothing was written anywhere else under the root.
  for (const auto& entry : fs::recursive_directory_iterator(root_.root())) {
    std::string path = entry.path();
    // rfind with position 0 matches only at the start, so it serves as a prefix test here and
    // below.
    if (entry.is_directory() || path.rfind(root_.runDir(), 0) == 0) continue;
    EXPECT_EQ(path.rfind(dir() + "/", 0), 0u) << path;
  }
}

TEST_F(FileKeychainTest, NamesTooLongForOneFileAreRefused) {
  // 300 bytes encode to 400 characters, over a NAME_MAX of 255. With 150 the name fits: 5 for the
  // prefix, 35 for the service, 1 for the dot and 200 for the account make 241.
  std::string account(300, 'a');
  EXPECT_EQ(keychain_.add(kService, account, "x"), kErrParam);
  EXPECT_EQ(keychain_.replace(kService, account, "x"), kErrParam);
  EXPECT_EQ(keychain_.read(kService, account).status, kErrParam);
  EXPECT_FALSE(FileKeychain::itemFileName(kService, account));
  EXPECT_TRUE(FileKeychain::itemFileName(kService, std::string(150, 'a')));
}

TEST_F(FileKeychainTest, LooseDirectoryIsMadeRootOnly) {
  fs::create_directories(dir());
  // Set by chmod because the umask affects what create_directories yields. Session refuses a
  // directory with group or other bits (0755 & 077 is 055), so the add can succeed only once the
  // mode has been tightened.
  ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
  ASSERT_EQ(keychain_.add(kService, "pw:bob", "x"), kSuccess);
  EXPECT_EQ(modeOf(dir()), 0700u);
}

TEST_F(FileKeychainTest, LinkInPlaceOfAnItemIsNeverFollowed) {
  // Creates the store directory, which must exist before the link can be placed in it.
  ASSERT_EQ(keychain_.add(kService, "warm-up", "x"), kSuccess);
  std::string outside = root_.path("/outside-secret");
  root_.writeFile("/outside-secret", "outside", 0600);
  std::string item = dir() + "/" + *FileKeychain::itemFileName(kService, "pw:bob");
  ASSERT_EQ(symlink(outside.c_str(), item.c_str()), 0);

  auto result = keychain_.read(kService, "pw:bob");
  EXPECT_NE(result.status, kSuccess);
  EXPECT_FALSE(result.data);

  // The rename puts the new file where the link was, so the link's target keeps its contents and
  // the next read finds a regular file.
  ASSERT_EQ(keychain_.replace(kService, "pw:bob", "new"), kSuccess);
  EXPECT_EQ(root_.readFile("/outside-secret"), "outside");
  EXPECT_EQ(keychain_.read(kService, "pw:bob").data, "new");
}

// A write cut short (here by the file-size limit, in a child process) must leave the item as it
// was and no temporary file behind.
TEST_F(FileKeychainTest, InterruptedWritesKeepTheOldState) {
  ASSERT_EQ(keychain_.add(kService, "pw:bob", "old password"), kSuccess);
  struct Case {
    const char* name;
    bool replace;
    const char* account;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"replace", true, "pw:bob", "old password"},
                        {"add", false, "pw:carol", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
      // child, so the store's own cleanup gets to run.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {
        // Soft and hard limit of 64 bytes per file: the 4096-byte value cannot be completed, while
        // the lock file, which stays empty, is not affected.
        64, 64
      };
      setrlimit(RLIMIT_FSIZE, &limit);
      std::string big(4096, 'n');
      int32_t status = c.replace ? keychain_.replace(kService, c.account, big)
                                 : keychain_.add(kService, c.account, big);
      _exit(status == kErrIO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // For the add case no item may have appeared, so the read carries no data and equals nullopt.
    EXPECT_EQ(keychain_.read(kService, c.account).data, c.expected);
    for (const auto& name : entries(dir())) EXPECT_EQ(name.rfind(".tmp", 0), std::string::npos);
  }
}

TEST_F(FileKeychainTest, ConcurrentAddsAcrossThreadsHaveOneWinner) {
  constexpr int kThreads = 8;
  // Sized up front so each thread writes only its own slot; the slots are read after the joins, so
  // no lock is needed.
  std::vector<int32_t> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      FileKeychain own;  // each thread with its own handle, as separate callers would
      results[i] = own.add(kService, "pw:race", "thread-" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  int winner = -1, duplicates = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i] == kSuccess) {
      // Fails on a second success, because winner is then already set.
      EXPECT_EQ(winner, -1);
      winner = i;
    } else {
      EXPECT_EQ(results[i], kErrDuplicateItem);
      ++duplicates;
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(duplicates, kThreads - 1);
  EXPECT_EQ(keychain_.read(kService, "pw:race").data, "thread-" + std::to_string(winner));
}

TEST_F(FileKeychainTest, ConcurrentAddsAcrossProcessesHaveOneWinner) {
  constexpr int kChildren = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int32_t status = keychain_.add(kService, "pw:race", "child-" + std::to_string(i));
      // Children share no memory with the parent, so the outcome travels as an exit code: 0 for
      // the winner, 1 for a duplicate, 2 for anything else.
      _exit(status == kSuccess ? 0 : status == kErrDuplicateItem ? 1 : 2);
    }
    // Waiting starts only after all the children have been forked, so that their adds can overlap.
    pids.push_back(pid);
  }
  int winner = -1, duplicates = 0;
  for (int i = 0; i < kChildren; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) {
      EXPECT_EQ(winner, -1);
      winner = i;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      ++duplicates;
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(duplicates, kChildren - 1);
  EXPECT_EQ(keychain_.read(kService, "pw:race").data, "child-" + std::to_string(winner));
}

TEST_F(FileKeychainTest, ReadersNeverSeeAHalfReplacedValue) {
  // 5000 bytes exceed the store's 4096-byte read buffer, so one value takes more than one read
  // call and a swap in between would show as a mix of both letters.
  const std::string a(5000, 'a'), b(5000, 'b');
  ASSERT_EQ(keychain_.add(kService, "pw:bob", a), kSuccess);
  std::thread writer([&] {
    FileKeychain own;
    // Starts with b because the store holds a, then alternates, so each replace changes the value.
    for (int i = 0; i < 60; ++i) own.replace(kService, "pw:bob", i % 2 ? a : b);
  });
  FileKeychain reader;
  for (int i = 0; i < 60; ++i) {
    auto result = reader.read(kService, "pw:bob");
    ASSERT_EQ(result.status, kSuccess);
    ASSERT_TRUE(result.data == a || result.data == b);
  }
  writer.join();
}

}  // namespace
}  // namespace platform::keychain
