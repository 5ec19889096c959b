// The password check root answers for the agent account: the decision with its throttle on the
// manual clock, and the service with its callers admitted by their credentials.

#include "platform/directory/password_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/base/paths.h"
#include "testing/temp_root.h"

namespace platform::directory {
namespace {

using namespace std::chrono_literals;

UserRecord person(std::string name, uint32_t uid, std::vector<std::string> aliases = {}) {
  UserRecord u;
  u.name = std::move(name);
  u.aliases = std::move(aliases);
  u.uid = uid;
  u.gid = 20;
  u.home = "/Users/" + u.name;
  u.shell = "/bin/zsh";
  return u;
}

class PasswordCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.createUser(person("alice", 501, {"Alice.Smith"}), "alice pw").ok());
    ASSERT_TRUE(node.createUser(person("bob", 502), "bob pw").ok());
    ASSERT_TRUE(node.createUser(person(std::string(kAgentAccount), 92), "agent pw").ok());
  }

  testing_support::TempRoot root;
  LocalDirectoryNode node;
  ManualClock clock;
  PasswordChecker checker{node, clock};
};

TEST_F(PasswordCheckTest, RightAndWrongPasswordsByNameAndAlias) {
  EXPECT_TRUE(checker.check("alice", "alice pw"));
  EXPECT_TRUE(checker.check("alice.smith", "alice pw")) << "an alias, in any case";
  EXPECT_FALSE(checker.check("alice", "bob pw"));
  EXPECT_FALSE(checker.check("nobody-here", "alice pw"));
  EXPECT_FALSE(checker.check("", ""));
}

TEST_F(PasswordCheckTest, FailuresInARowMakeTheAccountWaitLongerEachTime) {
  for (int i = 0; i < PasswordChecker::kFreeFailures; ++i)
    EXPECT_FALSE(checker.check("alice", "x"));
  // Every name of the record shares the count, and the right password waits too.
  EXPECT_FALSE(checker.check("alice", "alice pw"));
  EXPECT_FALSE(checker.check("ALICE.SMITH", "alice pw"));
  EXPECT_TRUE(checker.check("bob", "bob pw")) << "other accounts do not wait";
  clock.advance(PasswordChecker::kFirstWait - 1s);
  EXPECT_FALSE(checker.check("alice", "alice pw"));
  clock.advance(1s);
  // The next failure doubles the wait.
  EXPECT_FALSE(checker.check("alice", "y"));
  clock.advance(PasswordChecker::kFirstWait);
  EXPECT_FALSE(checker.check("alice", "alice pw"));
  clock.advance(PasswordChecker::kFirstWait);
  EXPECT_TRUE(checker.check("alice", "alice pw"));
  // A right password starts the count afresh.
  for (int i = 0; i < PasswordChecker::kFreeFailures - 1; ++i)
    EXPECT_FALSE(checker.check("alice", "x"));
  EXPECT_TRUE(checker.check("alice", "alice pw"));
}

TEST_F(PasswordCheckTest, TheWaitStopsGrowingAtItsLongest) {
  for (int i = 0; i < 12; ++i) {
    checker.check("alice", "x");
    clock.advance(PasswordChecker::kLongestWait);
  }
  EXPECT_TRUE(checker.check("alice", "alice pw"));
}

TEST_F(PasswordCheckTest, NamesWithoutARecordWaitByTheirLowerCase) {
  for (int i = 0; i < PasswordChecker::kFreeFailures; ++i) checker.check("Ghost", "x");
  EXPECT_FALSE(checker.check("alice", "x"));
  EXPECT_TRUE(checker.check("alice", "alice pw")) << "a made-up name never holds a real account";
}

class PasswordCheckServiceTest : public PasswordCheckTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "callers are told apart by their uid";
    PasswordCheckTest::SetUp();
    std::string error;
    ASSERT_TRUE(server.start(runDir() + "/" + std::string(kPasswordCheckSocket), &error)) << error;
  }

  // The answer a process running as `uid` gets: 1 yes, 0 no, 2 none.
  int askAs(uid_t uid, const std::string& name, const std::string& password) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
      auto answer = checkPasswordWithService(name, password, 10s);
      _exit(!answer ? 2 : *answer ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  PasswordCheckServer server{checker, node};
};

TEST_F(PasswordCheckServiceTest, RootAndTheAgentAccountAreAnsweredYesOrNo) {
  EXPECT_EQ(checkPasswordWithService("alice", "alice pw"), true);
  EXPECT_EQ(checkPasswordWithService("alice", "wrong"), false);
  EXPECT_EQ(askAs(92, "alice", "alice pw"), 1);
  EXPECT_EQ(askAs(92, "bob", "alice pw"), 0);
}

TEST_F(PasswordCheckServiceTest, OtherCallersGetNoAnswerAndCountNoFailure) {
  EXPECT_EQ(askAs(501, "bob", "bob pw"), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(askAs(502, "alice", "guess"), 2);
  EXPECT_EQ(checkPasswordWithService("alice", "alice pw"), true);
}

TEST_F(PasswordCheckServiceTest, TheServiceThrottlesFailuresOfItsCallers) {
  for (int i = 0; i < PasswordChecker::kFreeFailures; ++i) {
    EXPECT_EQ(askAs(92, "alice", "guess"), 0);
  }
  EXPECT_EQ(askAs(92, "alice", "alice pw"), 0);
  clock.advance(PasswordChecker::kFirstWait);
  EXPECT_EQ(askAs(92, "alice", "alice pw"), 1);
}

TEST_F(PasswordCheckServiceTest, AnOverlongPasswordIsNoAndAnUntrustedRunDirectoryNoService) {
  EXPECT_EQ(checkPasswordWithService("alice", std::string(kMaxCheckedPassword + 1, 'a')), false);
  ASSERT_EQ(chmod(runDir().c_str(), 0777), 0);
  EXPECT_EQ(checkPasswordWithService("alice", "alice pw"), std::nullopt);
  ASSERT_EQ(chmod(runDir().c_str(), 0755), 0);
  server.stop();
  EXPECT_EQ(checkPasswordWithService("alice", "alice pw"), std::nullopt);
}

}  // namespace
}  // namespace platform::directory
