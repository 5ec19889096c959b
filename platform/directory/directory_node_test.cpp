/*
 * Exercises LocalDirectoryNode on real files below a temporary root, through its public methods
 * and, where those cannot tell, through the raw JSON. The fixture gives each test a fresh root, a
 * node on it and alice, a record not yet stored. Some tests swap the writer or the hasher to make
 * a write fail or to count hash runs, and some open further nodes on the same directory to act as
 * other threads or processes. Snapshots taken before and after a refused change show that the file
 * contents stayed the same.
 */
#include "platform/directory/directory_node.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/base/files.h"
#include "platform/directory/directory_node_mock.h"  // kept compiling with the seam
#include "testing/support/temp_root.h"

namespace platform::directory {
namespace {

namespace fs = std::filesystem;

// Builds the derived fields from u.name, because `name` has been moved from by then: "bob" gives
// "Person bob" and "/Users/bob". The guid is the same for every user made here, so tests that
// store several rely on the node accepting a repeated guid.
UserRecord makeUser(std::string name, uint32_t uid, std::vector<std::string> aliases = {}) {
  UserRecord u;
  u.name = std::move(name);
  u.aliases = std::move(aliases);
  u.uid = uid;
  u.gid = 20;
  u.realName = "Person " + u.name;
  u.home = "/Users/" + u.name;
  u.shell = "/bin/zsh";
  u.guid = "6F1E2A4C-0B7D-4E39-9A51-2C8D3F7B6E10";
  return u;
}

// The mask drops the file type, so a regular file's 0100600 becomes 0600. A missing file gives 0,
// which fails the comparisons with 0600 and 0644.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Kills and reaps a forked helper on every path out of a test.
struct ChildGuard {
  pid_t pid = -1;
  // Forgetting the pid after reaping keeps the destructor from signalling a process that has since
  // been given the same number.
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~ChildGuard() {
    // The test for a positive pid matters: kill(-1) would signal every process the caller may
    // signal, and kill(0) its whole process group. The pid is -1 after wait() and 0 in the forked
    // child.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

class DirectoryNodeTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return node.directory() + "/" + name; }

  // Every file of the node except its lock, by name.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    // With the error code, a directory that does not exist yet gives an empty map instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(node.directory(), ec)) {
      std::string name = entry.path().filename();
      if (name != "lock") out[name] = readFile(entry.path()).value_or("<unreadable>");
    }
    return out;
  }

  // Must be declared before `node`, whose default constructor takes its directory from the system
  // root in force at that moment.
  testing_support::TempRoot root;
  LocalDirectoryNode node;
  // The aliases hold a space, capitals and an @; a space is allowed there but refused in a short
  // name.
  UserRecord alice = makeUser("alice", 501, {"Alice Smith", "alice@example.com"});
};

TEST_F(DirectoryNodeTest, FreshNodeHoldsTheSystemRecordsWithoutWritingThem) {
  EXPECT_EQ(node.directory(), root.path("/var/db/ziruvod-directory"));
  auto rootUser = node.findUser("root");
  ASSERT_TRUE(rootUser);
  EXPECT_EQ(rootUser->uid, 0u);
  auto admin = node.findGroup("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->gid, 80u);
  EXPECT_EQ(admin->members, std::vector<std::string>{"root"});
  // root has no password, and an empty one must not count as a match for that.
  EXPECT_FALSE(node.verifyPassword("root", ""));
  // Neither the lookups nor the verification may create the directory, not even for a lock file.
  EXPECT_FALSE(fs::exists(node.directory()));
}

// The cost part of a hash or setting ("$y$j9T$" of "$y$j9T$salt$digest"): the same cost means the
// same hash work.
std::string costOf(const std::string& setting) {
  // The inner search starts at 1 to skip the leading '$'. For "$y$j9T$salt$digest" it finds index
  // 2, the outer one finds 6, and the first 7 characters are "$y$j9T$". With just two '$' the
  // outer search gives npos, npos + 1 wraps to 0 and the result is empty.
  size_t third = setting.find('$', setting.find('$', 1) + 1);
  return setting.substr(0, third + 1);
}

TEST_F(DirectoryNodeTest, EveryVerificationRunsOneHashOfTheAccountsCost) {
  std::vector<std::string> runs;
  LocalDirectoryNode counted(node.directory(), nullptr,
                             [&](std::string_view password, const std::string& setting) {
                               runs.push_back(costOf(setting));
                               return LocalDirectoryNode::crypt(password, setting);
                             });
  ASSERT_TRUE(counted.createUser(alice, "s3cret pass"));
  // Creating a user hashes once, and the cost of that run is the yardstick for the verifications
  // below.
  ASSERT_EQ(runs.size(), 1u);
  const std::string cost = runs.front();
  EXPECT_EQ(cost.rfind("$y$", 0), 0u) << cost;
  // A right and a wrong password, a name without a record, a record without a password and the
  // empty name: one hash each, at the accounts' cost.
  const struct {
    const char* name;
    const char* password;
    bool verified;
  } cases[] = {{"alice", "s3cret pass", true},
               {"Alice Smith", "wrong", false},
               {"ghost", "s3cret pass", false},
               {"nobody", "", false},
               {"", "x", false}};
  for (const auto& c : cases) {
    runs.clear();
    EXPECT_EQ(counted.verifyPassword(c.name, c.password), c.verified) << c.name;
    // Comparing with a one-element vector checks the number of runs and their cost together. A
    // skipped hash would let response time tell which names exist.
    EXPECT_EQ(runs, std::vector<std::string>{cost}) << c.name;
  }
}

TEST_F(DirectoryNodeTest, CreatedUserIsFoundByNameAliasAndCaseVariant) {
  ASSERT_TRUE(node.createUser(alice, "s3cret pass"));
  for (const char* name : {"alice", "ALICE", "Alice Smith", "alice@EXAMPLE.com"}) {
    auto found = node.findUser(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->name, "alice");
    EXPECT_EQ(found->uid, 501u);
    EXPECT_EQ(found->aliases, alice.aliases);
    EXPECT_EQ(found->guid, alice.guid);
  }
  // Names match whole: neither a prefix nor a name with a leading space finds the record.
  EXPECT_FALSE(node.findUser("alic"));
  EXPECT_FALSE(node.findUser(" alice"));

  // A second node on the same directory must read alice from the files, not from anything `node`
  // holds in memory.
  auto pw = LocalDirectoryNode(node.directory()).getpwnam("Alice Smith");
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->name, "alice");
  EXPECT_EQ(pw->uid, 501u);
  EXPECT_EQ(pw->gid, 20u);
  EXPECT_EQ(pw->realName, "Person alice");
  EXPECT_EQ(pw->home, "/Users/alice");
  EXPECT_EQ(pw->shell, "/bin/zsh");

  auto all = node.allUsers();
  ASSERT_TRUE(all);
  std::vector<uint32_t> uids;
  for (const auto& u : *all) uids.push_back(u.uid);
  // The three stock records come first and a created user is appended. 4294967294 is 2^32 - 2,
  // which is -2 stored in a uint32_t.
  EXPECT_EQ(uids, (std::vector<uint32_t>{0, 1, 4294967294u, 501}));
}

// LocalDirectoryNode does not override getpwuid, so this runs the default search through
// allUsers().
TEST_F(DirectoryNodeTest, GetpwuidGivesTheEntryOfTheUidOrNothing) {
  ASSERT_TRUE(node.createUser(alice, "pw"));
  struct Case {
    uint32_t uid;
    std::optional<std::string> name;
  };
  const Case cases[] = {{501, "alice"}, {0, "root"}, {4294967294u, "nobody"}, {502, std::nullopt}};
  for (const Case& c : cases) {
    auto pw = node.getpwuid(c.uid);
    EXPECT_EQ(pw ? std::optional<std::string>(pw->name) : std::nullopt, c.name) << c.uid;
    // Without an entry this compares c.uid with itself and passes; the line above has already
    // judged whether an entry was due.
    EXPECT_EQ(pw ? pw->uid : c.uid, c.uid);
  }
  auto pw = node.getpwuid(501);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->gid, 20u);
  EXPECT_EQ(pw->realName, "Person alice");
  EXPECT_EQ(pw->home, "/Users/alice");
  EXPECT_EQ(pw->shell, "/bin/zsh");

  // Records that cannot be read name nobody.
  root.writeFile("/var/db/ziruvod-directory/records.json", "{\"users\": [", 0644);
  // Uid 0 was found earlier in this test, so the answer must follow the file as it is now. A
  // damaged file does not fall back to the stock records as a missing one does.
  EXPECT_FALSE(node.getpwuid(0));
}

struct RefusedCase {
  const char* label;
  UserRecord user;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class CreateRefusedTest : public DirectoryNodeTest,
                          public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CreateRefusedTest, ChangesNothing) {
  ASSERT_TRUE(node.createUser(alice, "first"));
  // Taken after alice is stored, as several cases collide with her. It includes passwords.json, so
  // a refused call may not leave a hash behind either.
  auto before = snapshot();
  Status status = node.createUser(GetParam().user, "second");
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.error().empty());
  EXPECT_EQ(snapshot(), before);
}

// Each case has one reason to be refused: those about names use the free uid 600, those about uids
// the free name "bob". Labels become test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateRefusedTest,
    ::testing::Values(RefusedCase{"SystemAccount", makeUser("root", 600)},
                      RefusedCase{"SystemAccountOtherCase", makeUser("Daemon", 600)},
                      RefusedCase{"SystemNameAsAlias", makeUser("bob", 600, {"nobody"})},
                      RefusedCase{"ExistingAliasAsName", makeUser("alice@example.com", 600)},
                      RefusedCase{"ExistingNameAsAlias", makeUser("bob", 600, {"ALICE"})},
                      RefusedCase{"ExistingAliasAsAlias", makeUser("bob", 600, {"alice smith"})},
                      RefusedCase{"OwnAliasRepeatsName", makeUser("bob", 600, {"BOB"})},
                      RefusedCase{"UidOfUser", makeUser("bob", 501)},
                      RefusedCase{"UidOfSystemAccount", makeUser("bob", 0)},
                      RefusedCase{"EmptyName", makeUser("", 600)},
                      RefusedCase{"PathInName", makeUser("../etc", 600)},
                      RefusedCase{"ColonInName", makeUser("a:b", 600)},
                      RefusedCase{"OptionLikeName", makeUser("-bob", 600)},
                      RefusedCase{"SpaceInName", makeUser("bo b", 600)},
                      RefusedCase{"LineBreakInAlias", makeUser("bob", 600, {"x\ny"})}),
    [](const auto& info) { return std::string(info.param.label); });

struct FailingWrite {
  const char* label;
  const char* file;
};
void PrintTo(const FailingWrite& c, std::ostream* os) { *os << c.label; }

class CreateRollbackTest : public DirectoryNodeTest,
                           public ::testing::WithParamInterface<FailingWrite> {};

TEST_P(CreateRollbackTest, FailedWriteLeavesNeitherRecordNorPassword) {
  ASSERT_TRUE(node.createUser(alice, "alice pw"));
  std::string failing = GetParam().file;
  // Shares the directory with `node` but fails each write of the chosen file, while the other file
  // is really replaced. Running once per file covers a failure on either side, whichever is
  // written first.
  LocalDirectoryNode faulty(
      node.directory(), [&](const std::string& dir, const std::string& name, std::string_view data,
                            mode_t mode, std::string* error) {
        if (name == failing) {
          *error = "disk full";
          return false;
        }
        AtomicWriteOptions options;
        options.mode = mode;
        return writeFileAtomic(dir + "/" + name, data, options, error);
      });
  Status status = faulty.createUser(makeUser("bob", 502), "bob pw");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "disk full");

  EXPECT_FALSE(node.findUser("bob"));
  EXPECT_FALSE(node.verifyPassword("bob", "bob pw"));
  // Looks into the raw file because verifyPassword also says no when the record is missing, which
  // would hide a leftover hash.
  EXPECT_EQ(readFile(file("passwords.json")).value_or("").find("bob"), std::string::npos);
  EXPECT_TRUE(node.verifyPassword("alice", "alice pw"));
  // Nothing half-made blocks the name afterwards.
  EXPECT_TRUE(node.createUser(makeUser("bob", 502), "bob pw"));
  EXPECT_TRUE(node.verifyPassword("bob", "bob pw"));
}

INSTANTIATE_TEST_SUITE_P(Files, CreateRollbackTest,
                         ::testing::Values(FailingWrite{"Passwords", "passwords.json"},
                                           FailingWrite{"Records", "records.json"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DirectoryNodeTest, VerifyAndChangePassword) {
  ASSERT_TRUE(node.createUser(alice, "correct horse"));
  EXPECT_TRUE(node.verifyPassword("alice", "correct horse"));
  EXPECT_TRUE(node.verifyPassword("Alice Smith", "correct horse"));
  EXPECT_FALSE(node.verifyPassword("alice", "correct horsE"));
  EXPECT_FALSE(node.verifyPassword("alice", ""));
  EXPECT_FALSE(node.verifyPassword("bob", "correct horse"));
  // crypt(3) stops at a NUL; a password with one must not pass as its prefix.
  EXPECT_FALSE(node.verifyPassword("alice", std::string("correct horse\0x", 15)));

  Status wrongOld = node.changePassword("alice", std::string_view("nope"), "new one");
  EXPECT_FALSE(wrongOld.ok());
  EXPECT_TRUE(node.verifyPassword("alice", "correct horse"));

  EXPECT_TRUE(node.changePassword("ALICE", std::string_view("correct horse"), "new one"));
  EXPECT_TRUE(node.verifyPassword("alice", "new one"));
  EXPECT_FALSE(node.verifyPassword("alice", "correct horse"));

  // nullopt skips the check of the old password, whereas an empty string is an old password that
  // has to verify.
  EXPECT_TRUE(node.changePassword("alice", std::nullopt, "third"));
  EXPECT_TRUE(node.verifyPassword("alice", "third"));
  EXPECT_FALSE(node.verifyPassword("alice", "new one"));

  EXPECT_FALSE(node.changePassword("ghost", std::nullopt, "x").ok());
  // An account without a password gets one only without an old password.
  EXPECT_FALSE(node.changePassword("daemon", std::string_view(""), "x").ok());
  EXPECT_TRUE(node.changePassword("daemon", std::nullopt, "x"));
  EXPECT_TRUE(node.verifyPassword("daemon", "x"));
}

TEST_F(DirectoryNodeTest, PasswordsAreYescryptInARootOnlyFile) {
  ASSERT_TRUE(node.createUser(alice, "plain-Secret-1"));
  // Both ways of storing a password are used, and the search below for their common part
  // "plain-Secret" catches either one left in clear text.
  ASSERT_TRUE(node.changePassword("alice", std::nullopt, "plain-Secret-2"));
  EXPECT_EQ(modeOf(file("passwords.json")), 0600u);
  EXPECT_EQ(modeOf(file("records.json")), 0644u);
  EXPECT_EQ(modeOf(file("lock")), 0600u);
  for (const auto& [name, content] : snapshot()) {
    EXPECT_EQ(content.find("plain-Secret"), std::string::npos) << name;
  }
  // Hashes are keyed by short name. The match includes the space after the colon, so it also
  // depends on how the JSON is laid out.
  EXPECT_NE(readFile(file("passwords.json")).value_or("").find("\"alice\": \"$y$"),
            std::string::npos);
}

TEST_F(DirectoryNodeTest, OtherUsersReadRecordsButNotPasswords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ASSERT_TRUE(node.createUser(alice, "pw"));
  ChildGuard child{fork()};
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    // The group goes first, because a process that has given up uid 0 may no longer change its
    // gid. Exit code 2 tells a failed drop from a failed check, which gives 1. _exit keeps the
    // child from running the fixture's destructors and the rest of the test program.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    LocalDirectoryNode asNobody(node.directory());
    bool ok = asNobody.findUser("alice") && !asNobody.verifyPassword("alice", "pw") &&
              !asNobody.changePassword("alice", std::nullopt, "mine").ok();
    _exit(ok ? 0 : 1);
  }
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(node.verifyPassword("alice", "pw"));
}

TEST_F(DirectoryNodeTest, AdminGroupMembership) {
  ASSERT_TRUE(node.createUser(alice, "pw"));
  EXPECT_FALSE(node.isMember(kAdminGroup, "alice"));

  EXPECT_TRUE(node.addMember(kAdminGroup, "Alice Smith"));  // stored by short name
  EXPECT_TRUE(node.isMember(kAdminGroup, "alice"));
  EXPECT_FALSE(node.isMember(kAdminGroup, "Alice"));  // membership is case-sensitive
  EXPECT_TRUE(node.addMember(kAdminGroup, "alice"));
  // Group names match without regard to case, and the second add has not listed alice twice.
  EXPECT_EQ(node.findGroup("ADMIN")->members, (std::vector<std::string>{"root", "alice"}));

  auto before = snapshot();
  EXPECT_FALSE(node.addMember(kAdminGroup, "ghost").ok());
  EXPECT_FALSE(node.addMember("nosuchgroup", "alice").ok());
  EXPECT_FALSE(node.removeMember("nosuchgroup", "alice").ok());
  EXPECT_EQ(snapshot(), before);

  EXPECT_TRUE(node.removeMember(kAdminGroup, "alice"));
  EXPECT_FALSE(node.isMember(kAdminGroup, "alice"));
  EXPECT_TRUE(node.isMember(kAdminGroup, "root"));
  EXPECT_TRUE(node.removeMember(kAdminGroup, "alice"));
  EXPECT_EQ(node.findGroup(kAdminGroup)->members, std::vector<std::string>{"root"});
}

TEST_F(DirectoryNodeTest, DamagedRecordsAreNeverOverwritten) {
  root.writeFile("/var/db/ziruvod-directory/records.json", "{\"users\": [", 0644);
  auto before = snapshot();
  // Even a stock record is not found: unreadable records are an error, not an empty node that the
  // next change could write over.
  EXPECT_FALSE(node.findUser("root"));
  EXPECT_FALSE(node.allUsers());
  EXPECT_FALSE(node.createUser(alice, "pw").ok());
  EXPECT_FALSE(node.addMember(kAdminGroup, "root").ok());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DirectoryNodeTest, ConcurrentWritersLoseNothing) {
  // Creates in parallel threads, two of them racing for one uid.
  constexpr int kUsers = 8;
  std::atomic<int> raceWins{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kUsers; ++i) {
      threads.emplace_back([&, i] {
        // Each thread has its own node object, so nothing in memory is shared and the exclusion
        // has to come from the lock file.
        LocalDirectoryNode own(node.directory());
        EXPECT_TRUE(own.createUser(makeUser("u" + std::to_string(i), 600 + i), "pw"));
      });
    }
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        LocalDirectoryNode own(node.directory());
        // The two names differ, so only the shared uid 700 can make one of them fail.
        if (own.createUser(makeUser("race" + std::to_string(i), 700), "pw")) ++raceWins;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(raceWins.load(), 1);
  // Three stock records, eight users and one winner of the race: 12.
  ASSERT_EQ(node.allUsers()->size(), 3u + kUsers + 1);

  // Then many membership changes from a second process and from threads of this one; each
  // writer toggles its own users and ends with them added.
  auto toggle = [dir = node.directory()](int first, int last) {
    LocalDirectoryNode own(dir);
    bool ok = true;
    for (int round = 0; round < 25; ++round) {
      for (int i = first; i < last; ++i) {
        std::string name = "u" + std::to_string(i);
        // The call stands left of && so that it runs even after an earlier failure.
        ok = own.addMember("staff", name).ok() && ok;
        // The last round, 24, skips the removal, so each user is added 25 times, removed 24 times
        // and ends as a member.
        if (round + 1 < 25) ok = own.removeMember("staff", name).ok() && ok;
      }
    }
    return ok;
  };
  // Forked after the creating threads are joined and before the next ones start: the child gets
  // only the calling thread, and a mutex held by another would stay locked in it.
  ChildGuard child{fork()};
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) _exit(toggle(4, 8) ? 0 : 1);
  std::thread a([&] { EXPECT_TRUE(toggle(0, 2)); });
  std::thread b([&] { EXPECT_TRUE(toggle(2, 4)); });
  a.join();
  b.join();
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto members = node.findGroup("staff")->members;
  // The stored order depends on how the writers interleaved, so it is sorted away before
  // comparing.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members,
            (std::vector<std::string>{"root", "u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7"}));
  for (int i = 0; i < kUsers; ++i) {
    // The hashes share one file as well, so a lost update there would show as a password that
    // fails.
    EXPECT_TRUE(node.verifyPassword("u" + std::to_string(i), "pw")) << i;
  }
}

}  // namespace
}  // namespace platform::directory
