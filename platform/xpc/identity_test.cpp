/*
 * Checks when the identity resolver names a process and when it turns one away, with the test
 * process itself or a spawned child as the peer. A case puts a one-entry JSON table below a
 * temporary root, hands the resolver credentials and a connection time, and reads the outcome. The
 * fixture keeps one resolver for the whole test, so later calls also show that changes to the
 * table or the executable are noticed. Cases that give files to another owner assert on chown, so
 * they need the privilege to do that.
 */
#include "platform/xpc/identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "platform/xpc/support.h"
#include "testing/support/temp_root.h"

namespace platform::xpc {
namespace {

const char* kTable = "/etc/ziruvod/code-identities.json";

// Empty when the link cannot be read. readlink adds no terminating NUL, so the string is built
// from the returned length.
std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string tableFor(const std::string& path, const std::string& identifier,
                     const std::string& team = "D8AV2IZU4D",
                     const std::string& anchor = "developer") {
  return "{\"" + path + "\": {\"identifier\": \"" + identifier + "\", \"teamOU\": \"" + team +
         "\", \"anchor\": \"" + anchor + "\"}}";
}

// A child running a copy of a small program, stopped on every path. posix_spawn returns once
// the child runs the new program.
class Child {
 public:
  explicit Child(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
    // posix_spawn reports failure by its return value, and pid_ is then reset to -1 for the
    // destructor and for callers that check pid().
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() {
    // kill(-1) would signal every process this one may signal, so a failed spawn must not get
    // here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the killed child, which would otherwise stay a zombie until the test process ends.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class IdentityTest : public ::testing::Test {
 protected:
  // The connection time is now, later than this process's start, so the start time gives no cause
  // to refuse.
  IdentityCheck resolveSelf() {
    PeerCredentials self{getpid(), getuid(), getgid()};
    return resolver->resolve(self, bootTimeNow());
  }
  void writeTable(const std::string& content, int mode = 0644) {
    root.writeFile(kTable, content, mode);
  }

  // Declared before the resolver: the temporary root is set up first and outlives it.
  testing_support::TempRoot root;
  std::shared_ptr<IdentityResolver> resolver = systemIdentityResolver();
};

TEST_F(IdentityTest, IdentifiesAListedExecutable) {
  writeTable(tableFor(selfExe(), "com.ziruvod.zuzudaz"));
  IdentityCheck check = resolveSelf();
  ASSERT_EQ(check.outcome, IdentityCheck::Outcome::Identified) << check.reason;
  EXPECT_EQ(check.identity.identifier, "com.ziruvod.zuzudaz");
  EXPECT_EQ(check.identity.teamOU, "D8AV2IZU4D");
  EXPECT_EQ(check.identity.anchor, "developer");

  // A changed table is read again.
  writeTable(tableFor(selfExe(), "com.ziruvod.diruzivaz.changed", "", "apple"));
  check = resolveSelf();
  ASSERT_EQ(check.outcome, IdentityCheck::Outcome::Identified) << check.reason;
  EXPECT_EQ(check.identity.identifier, "com.ziruvod.diruzivaz.changed");
  EXPECT_EQ(check.identity.teamOU, "");
}

TEST_F(IdentityTest, RefusesWhenTheTableCannotBeTrustedOrDoesNotListThePeer) {
  struct Case {
    const char* what;
    std::string table;
    int mode;
    uid_t owner;
  };
  const std::string listed = tableFor(selfExe(), "com.ziruvod.zuzudaz");
  // Each row spoils one thing in an otherwise good table: 0646 is 0644 plus write for others, 0664
  // is 0644 plus write for the group. The JSON row stops after the colon, and the relative path is
  // the real one without its leading slash.
  const Case cases[] = {
      {"writable by others", listed, 0646, 0},
      {"writable by the group", listed, 0664, 0},
      {"owned by another user", listed, 0644, 65534},
      {"executable not listed", tableFor("/usr/bin/true", "com.ziruvod.zuzudaz"), 0644, 0},
      {"not JSON", "{\"" + selfExe() + "\": ", 0644, 0},
      {"unknown anchor", tableFor(selfExe(), "com.ziruvod.zuzudaz", "D8AV2IZU4D", "self"), 0644, 0},
      {"relative path", tableFor(selfExe().substr(1), "com.ziruvod.zuzudaz"), 0644, 0},
  };
  for (const auto& c : cases) {
    writeTable(c.table, c.mode);
    // Set in each round, so the owner 65534 of one row does not carry over to the next.
    ASSERT_EQ(chown(root.path(kTable).c_str(), c.owner, 0), 0);
    IdentityCheck check = resolveSelf();
    EXPECT_EQ(check.outcome, IdentityCheck::Outcome::Refused) << c.what;
  }
}

TEST_F(IdentityTest, TableThatIsALinkIsRefusedAndAMissingOneIsUnreadable) {
  // Nothing has been written yet: a missing table has an outcome of its own, apart from Refused.
  EXPECT_EQ(resolveSelf().outcome, IdentityCheck::Outcome::Unreadable);
  // The link's target is a good table that lists this process, so only the link itself can cause
  // the refusal.
  root.writeFile("/etc/ziruvod/real.json", tableFor(selfExe(), "com.ziruvod.zuzudaz"));
  ASSERT_EQ(symlink(root.path("/etc/ziruvod/real.json").c_str(), root.path(kTable).c_str()), 0);
  EXPECT_EQ(resolveSelf().outcome, IdentityCheck::Outcome::Refused);
}

TEST_F(IdentityTest, RefusesAPidThatStartedAfterTheConnection) {
  writeTable(tableFor(selfExe(), "com.ziruvod.zuzudaz"));
  PeerCredentials self{getpid(), getuid(), getgid()};
  // A connection made before this process started cannot have been made by it.
  EXPECT_EQ(resolver->resolve(self, std::chrono::nanoseconds(0)).outcome,
            IdentityCheck::Outcome::Refused);
  // The time is now, so here the refusal comes from pid 0, which names no process to look up.
  EXPECT_EQ(resolver->resolve(PeerCredentials{0, 0, 0}, bootTimeNow()).outcome,
            IdentityCheck::Outcome::Refused);
}

TEST_F(IdentityTest, ExecutableMustBeRootOwnedAndClosedToOthersAndStillInstalled) {
  const std::string program = root.path("/usr/local/bin/sleeper");
  std::filesystem::create_directories(root.path("/usr/local/bin"));
  // A private copy, so that its mode, owner and name can be changed without touching the system's
  // own program.
  std::filesystem::copy_file("/usr/bin/sleep", program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  writeTable(tableFor(program, "com.ziruvod.sleeper"));
  // A local, so the child is killed and reaped before the fixture removes the temporary root.
  Child child(program);
  ASSERT_GT(child.pid(), 0);
  PeerCredentials peer{child.pid(), 0, 0};

  IdentityCheck check = resolver->resolve(peer, bootTimeNow());
  ASSERT_EQ(check.outcome, IdentityCheck::Outcome::Identified) << check.reason;
  EXPECT_EQ(check.identity.identifier, "com.ziruvod.sleeper");

  ASSERT_EQ(chmod(program.c_str(), 0775), 0);
  EXPECT_EQ(resolver->resolve(peer, bootTimeNow()).outcome, IdentityCheck::Outcome::Refused);
  // chmod replaces the whole mode: 0757 drops the group's write bit again, leaving write for
  // others as the only fault.
  ASSERT_EQ(chmod(program.c_str(), 0757), 0);
  EXPECT_EQ(resolver->resolve(peer, bootTimeNow()).outcome, IdentityCheck::Outcome::Refused);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(chown(program.c_str(), 65534, 0), 0);
  EXPECT_EQ(resolver->resolve(peer, bootTimeNow()).outcome, IdentityCheck::Outcome::Refused);
  ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
  // The same running child is accepted again, so a refusal does not stick to the pid once the file
  // is put right.
  ASSERT_EQ(resolver->resolve(peer, bootTimeNow()).outcome, IdentityCheck::Outcome::Identified);

  // Another file installed at the listed path: the running program is no longer the listed one.
  const std::string moved = program + ".old";
  // rename keeps the inode, so the child goes on running the moved file. The fresh copy has the
  // same bytes, owner and mode: only being a different file sets it apart.
  ASSERT_EQ(rename(program.c_str(), moved.c_str()), 0);
  std::filesystem::copy_file("/usr/bin/sleep", program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  EXPECT_EQ(resolver->resolve(peer, bootTimeNow()).outcome, IdentityCheck::Outcome::Refused);
}

}  // namespace
}  // namespace platform::xpc
