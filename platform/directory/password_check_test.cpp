// The password check root answers for the agent account: the decision with its throttle on the
// manual clock, and the service with its callers admitted by their credentials and served side
// by side. The node hashes quickly here, and counts its hash work.

#include "platform/directory/password_check.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/fd.h"
#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"
#include "testing/support/temp_root.h"

namespace platform::directory {
namespace {

using namespace std::chrono_literals;

// Builds a record for createUser; the password is given to that call on its own and is not part of
// the record.
UserRecord person(std::string name, uint32_t uid, std::vector<std::string> aliases = {}) {
  UserRecord u;
  u.name = std::move(name);
  u.aliases = std::move(aliases);
  u.uid = uid;
  u.gid = 20;
  // Reads `u.name`, because the parameter `name` was moved from above and no longer holds the
  // text.
  u.home = "/Users/" + u.name;
  u.shell = "/bin/zsh";
  return u;
}

// Stands in for the slow hash: the setting's salt part and the password.
std::optional<std::string> quickHash(std::string_view password, const std::string& setting) {
  size_t cut = 0;
  // Finds the '$' that ends the salt, skipping a '$' at position 0 since the search starts at 1.
  // "$a$b$c$old" is cut after "c"; "$a$b$c" has no such '$', so `cut` becomes npos and the whole
  // setting is kept. With the password "pw" both give "$a$b$c$pw", so a stored hash used as the
  // setting reproduces itself for the right password.
  for (int i = 0; i < 3 && cut != std::string::npos; ++i) cut = setting.find('$', cut + 1);
  return setting.substr(0, cut) + "$" + std::string(password);
}

constexpr auto typed = PasswordOrigin::typed;
constexpr auto handedBack = PasswordOrigin::handedBack;

// Members are built in the order they stand: the node's hash function counts in `hashes`, and the
// checker keeps references to the node and the clock, so each must come after what it uses. Every
// test gets a new fixture and so starts with no failures counted.
class PasswordCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.createUser(person("alice", 501, {"Alice.Smith"}), "alice pw").ok());
    ASSERT_TRUE(node.createUser(person("bob", 502), "bob pw").ok());
    // The service tests fork callers with this uid, 92, to be admitted as the agent account.
    ASSERT_TRUE(node.createUser(person(std::string(kAgentAccount), 92), "agent pw").ok());
  }

  testing_support::TempRoot root;
  std::atomic<int> hashes{0};
  LocalDirectoryNode node{LocalDirectoryNode::defaultDirectory(), nullptr,
                          [this](std::string_view password, const std::string& setting) {
                            // Atomic, because in the service tests the hash runs on the server's
                            // connection threads.
                            ++hashes;
                            return quickHash(password, setting);
                          }};
  ManualClock clock;
  PasswordChecker checker{node, clock};
};

TEST_F(PasswordCheckTest, RightAndWrongPasswordsByNameAndAlias) {
  EXPECT_TRUE(checker.check("alice", "alice pw", typed));
  EXPECT_TRUE(checker.check("alice.smith", "alice pw", typed)) << "an alias, in any case";
  EXPECT_FALSE(checker.check("alice", "bob pw", typed));
  EXPECT_FALSE(checker.check("nobody-here", "alice pw", typed));
  EXPECT_FALSE(checker.check("", "", typed));
}

// Traced from t=0: the third failure sets a wait to t=5 s, and the refused checks in it add
// nothing to the count.
TEST_F(PasswordCheckTest, FailuresInARowMakeTheAccountWaitLongerEachTime) {
  for (int i = 0; i < PasswordChecker::kFreeFailures; ++i)
    EXPECT_FALSE(checker.check("alice", "x", typed));
  // Every name of the record shares the count, and the right password waits too.
  EXPECT_FALSE(checker.check("alice", "alice pw", typed));
  EXPECT_FALSE(checker.check("ALICE.SMITH", "alice pw", typed));
  EXPECT_TRUE(checker.check("bob", "bob pw", typed)) << "other accounts do not wait";
  clock.advance(PasswordChecker::kFirstWait - 1s);
  EXPECT_FALSE(checker.check("alice", "alice pw", typed));
  // The wait's end is not part of it: at exactly t=5 s the next typed password is checked again.
  clock.advance(1s);
  // The next failure doubles the wait.
  EXPECT_FALSE(checker.check("alice", "y", typed));
  // The fourth failure came at t=5 s and waits 10 s, to t=15 s. The right password is therefore
  // still refused at t=10 s and accepted at t=15 s.
  clock.advance(PasswordChecker::kFirstWait);
  EXPECT_FALSE(checker.check("alice", "alice pw", typed));
  clock.advance(PasswordChecker::kFirstWait);
  EXPECT_TRUE(checker.check("alice", "alice pw", typed));
  // A right password starts the count afresh.
  for (int i = 0; i < PasswordChecker::kFreeFailures - 1; ++i)
    EXPECT_FALSE(checker.check("alice", "x", typed));
  // Starting this check raises the count to three and sets a wait; the right password then erases
  // both. Had the earlier success not cleared the count, the loop above would have run into a wait
  // and this would be no.
  EXPECT_TRUE(checker.check("alice", "alice pw", typed));
}

// Each step of 300 s outlasts the wait before it, so all twelve failures are counted. Doubling
// without a limit would make the twelfth wait 5 s * 512 = 2560 s, and the right password 300 s
// later would be refused.
TEST_F(PasswordCheckTest, TheWaitStopsGrowingAtItsLongest) {
  for (int i = 0; i < 12; ++i) {
    checker.check("alice", "x", typed);
    clock.advance(PasswordChecker::kLongestWait);
  }
  EXPECT_TRUE(checker.check("alice", "alice pw", typed));
}

TEST_F(PasswordCheckTest, NamesWithoutARecordWaitByTheirLowerCase) {
  // These three failures hold only the made-up name; alice's own count goes to one with her wrong
  // guess below, which is short of a wait.
  for (int i = 0; i < PasswordChecker::kFreeFailures; ++i) checker.check("Ghost", "x", typed);
  EXPECT_FALSE(checker.check("alice", "x", typed));
  EXPECT_TRUE(checker.check("alice", "alice pw", typed))
      << "a made-up name never holds a real account";
}

TEST_F(PasswordCheckTest, AHandedBackPasswordIsNeverHeldAndNeitherCountsNorResets) {
  constexpr int kFree = PasswordChecker::kFreeFailures;
  for (int i = 0; i < kFree; ++i) checker.check("alice", "guess", typed);
  ASSERT_FALSE(checker.check("alice", "alice pw", typed)) << "typed passwords wait";
  EXPECT_TRUE(checker.check("Alice.Smith", "alice pw", handedBack));
  // If these three counted, alice would stand at six failures and wait 40 s, and the check after 5
  // s below would fail.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(checker.check("alice", "stale pw", handedBack));
  EXPECT_FALSE(checker.check("alice", "alice pw", typed)) << "the wait still runs";
  clock.advance(PasswordChecker::kFirstWait);
  EXPECT_TRUE(checker.check("alice", "alice pw", typed)) << "and was made no longer";

  // Failures handed back never make an account wait...
  for (int i = 0; i < kFree - 1; ++i) checker.check("bob", "guess", typed);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(checker.check("bob", "stale pw", handedBack));
  EXPECT_TRUE(checker.check("bob", "bob pw", typed));
  // ...and a right one handed back does not start the typed count afresh.
  for (int i = 0; i < kFree - 1; ++i) checker.check("bob", "guess", typed);
  EXPECT_TRUE(checker.check("bob", "bob pw", handedBack));
  // This is bob's third typed failure since his last typed success, so it starts a wait. Had the
  // handed-back password reset the count, it would be the first, and the right password below
  // would be accepted.
  EXPECT_FALSE(checker.check("bob", "guess", typed));
  EXPECT_FALSE(checker.check("bob", "bob pw", typed)) << "three typed failures in a row";
}

TEST_F(PasswordCheckTest, AFullTableOfUnknownNamesFreesNoWaitingAccount) {
  for (int i = 0; i < PasswordChecker::kFreeFailures; ++i) checker.check("alice", "guess", typed);
  // Runs 4097 times, one name more than the table of unknown names remembers, so the last one
  // pushes another out.
  for (size_t i = 0; i <= PasswordChecker::kRemembered; ++i) {
    checker.check("ghost-" + std::to_string(i), "guess", typed);
  }
  EXPECT_FALSE(checker.check("alice", "alice pw", typed)) << "alice still waits";
  clock.advance(PasswordChecker::kFirstWait);
  EXPECT_TRUE(checker.check("alice", "alice pw", typed));
}

TEST_F(PasswordCheckTest, GuessesSentAtOnceMeetTheWaitAsGuessesInARowDo) {
  // The first guesses' hashes are held until all of them run.
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  bool released = false;
  // A second node on the same directory, so alice's record is there without creating her again;
  // only the hash function differs.
  LocalDirectoryNode held(node.directory(), nullptr,
                          [&](std::string_view password, const std::string& setting) {
                            std::unique_lock lock(mutex);
                            // Only the first three hashes block. Later ones pass straight through,
                            // which lets the main thread run its own checks while the guesses are
                            // held.
                            if (++inside <= PasswordChecker::kFreeFailures) {
                              cv.notify_all();
                              cv.wait(lock, [&] { return released; });
                            }
                            return quickHash(password, setting);
                          });
  PasswordChecker atOnce{held, clock};
  std::vector<std::thread> guesses;
  for (int i = 0; i < PasswordChecker::kFreeFailures; ++i) {
    guesses.emplace_back([&] { EXPECT_FALSE(atOnce.check("alice", "guess", typed)); });
  }
  {
    std::unique_lock lock(mutex);
    // Must come before the main thread's checks: one of those taking a place among the first three
    // hashes would block on a release that only this thread gives.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return inside == PasswordChecker::kFreeFailures; }));
  }
  // No guess has been answered yet, but each was counted when its check began, so the account
  // already waits.
  EXPECT_FALSE(atOnce.check("alice", "alice pw", typed)) << "the guesses in flight count";
  EXPECT_TRUE(atOnce.check("alice", "alice pw", handedBack));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  for (auto& guess : guesses) guess.join();
  // The clock has not moved since the guesses began, so the wait set by the third still runs to
  // t=5 s now that all have failed.
  EXPECT_FALSE(atOnce.check("alice", "alice pw", typed));
  clock.advance(PasswordChecker::kFirstWait);
  EXPECT_TRUE(atOnce.check("alice", "alice pw", typed));
}

// How long an answer takes must not tell whether the name is an account or waits: every answer
// runs the hash once.
TEST_F(PasswordCheckTest, EveryAnswerRunsTheSameHashWork) {
  for (int i = 0; i < PasswordChecker::kFreeFailures; ++i) checker.check("alice", "guess", typed);
  const struct {
    const char* name;
    const char* password;
    PasswordOrigin origin;
  } cases[] = {
      {"alice", "alice pw", typed},  // in a wait
      {"alice", "alice pw", handedBack},   {"bob", "bob pw", typed}, {"bob", "wrong", typed},
      {"no-such-name", "alice pw", typed}, {"", "", typed},
  };
  for (const auto& c : cases) {
    // Set to zero for each case, so that a second hash in one case cannot make up for a missing
    // one in another.
    hashes = 0;
    checker.check(c.name, c.password, c.origin);
    EXPECT_EQ(hashes.load(), 1) << "'" << c.name << "' " << char(c.origin);
  }
}

// `server` is declared in the derived class, so it is destroyed before the checker and the node it
// refers to.
class PasswordCheckServiceTest : public PasswordCheckTest {
 protected:
  void SetUp() override {
    // Only root can take on other uids in askAs(). Skipping here also keeps the test body from
    // running against a server that was not started.
    if (geteuid() != 0) GTEST_SKIP() << "callers are told apart by their uid";
    PasswordCheckTest::SetUp();
    std::string error;
    ASSERT_TRUE(server.start(runDir() + "/" + std::string(kPasswordCheckSocket), &error)) << error;
  }

  // The answer a process running as `uid` gets: 1 yes, 0 no, 2 none.
  int askAs(uid_t uid, const std::string& name, const std::string& password,
            PasswordOrigin origin = typed) {
    pid_t pid = fork();
    if (pid == 0) {
      // The group goes first, since a process that has given up root may no longer change it. Exit
      // code 3 keeps a failed switch apart from the three answers.
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(3);
      auto answer = checkPasswordWithService(name, password, origin, 10s);
      // _exit ends the child without the exit handlers it inherited from the test process.
      _exit(!answer ? 2 : *answer ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which matches no answer.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A caller (root) that connects and says nothing yet.
  UniqueFd silentCaller() {
    // The test runs as root, so the caller is admitted and takes up one of the server's two
    // places.
    UniqueFd fd = unix_socket::connectTo(runDir() + "/" + std::string(kPasswordCheckSocket));
    EXPECT_TRUE(fd.ok());
    return fd;
  }

  // Long enough that no request runs out during a test; two callers served at once.
  PasswordCheckServer server{checker, node, {std::chrono::minutes(1), 2}};
};

TEST_F(PasswordCheckServiceTest, RootAndTheAgentAccountAreAnsweredYesOrNo) {
  EXPECT_EQ(checkPasswordWithService("alice", "alice pw", typed), true);
  EXPECT_EQ(checkPasswordWithService("alice", "wrong", typed), false);
  EXPECT_EQ(askAs(92, "alice", "alice pw"), 1);
  EXPECT_EQ(askAs(92, "bob", "alice pw"), 0);
}

TEST_F(PasswordCheckServiceTest, OtherCallersGetNoAnswerAndCountNoFailure) {
  EXPECT_EQ(askAs(501, "bob", "bob pw"), 2);
  // Five guesses are more than the three that start a wait, so the right password below would be
  // refused if they counted.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(askAs(502, "alice", "guess"), 2);
  EXPECT_EQ(checkPasswordWithService("alice", "alice pw", typed), true);
}

TEST_F(PasswordCheckServiceTest, TheServiceThrottlesFailuresOfItsCallers) {
  for (int i = 0; i < PasswordChecker::kFreeFailures; ++i) {
    EXPECT_EQ(askAs(92, "alice", "guess"), 0);
  }
  // A typed password in a wait gets a plain no, not a missing answer, so the caller cannot tell it
  // from a wrong one.
  EXPECT_EQ(askAs(92, "alice", "alice pw"), 0);
  EXPECT_EQ(askAs(92, "alice", "alice pw", handedBack), 1) << "a handed-back password is answered";
  // The server runs on threads of this process and shares its manual clock; the forked children
  // only ask.
  clock.advance(PasswordChecker::kFirstWait);
  EXPECT_EQ(askAs(92, "alice", "alice pw"), 1);
}

TEST_F(PasswordCheckServiceTest, CallersAreServedSideBySideUpToTheBound) {
  UniqueFd first = silentCaller();
  UniqueFd second = silentCaller();
  // Both served callers wait for their requests; the third is beyond the bound.
  EXPECT_EQ(checkPasswordWithService("alice", "alice pw", typed, 60s), std::nullopt);
  first.reset();
  // The server sees the first caller go in its own time.
  bool answered = false;
  // Runs on real time, unlike the throttle's clock, and asks again whenever a call gets no answer
  // because the place is not free yet.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !answered && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
    answered = checkPasswordWithService("alice", "alice pw", typed, 60s) == true;
  }
  EXPECT_TRUE(answered) << "a freed place serves the next caller";
  pollfd p{second.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "while the silent caller is still waited for";
  // Stopping does not wait out the silent caller's time.
  server.stop();
  ASSERT_EQ(poll(&p, 1, 60'000), 1);
  char byte = 0;
  EXPECT_EQ(read(second.get(), &byte, 1), 0) << "closed unanswered";
}

TEST_F(PasswordCheckServiceTest, ARequestOfAnUnknownOriginIsClosedUnanswered) {
  UniqueFd caller = silentCaller();
  // Apart from the origin 'x' the request is well formed: the lengths are 5 for "alice" and octal
  // 10, which is 8, for "alice pw". The explicit size keeps the zero bytes and drops the literal's
  // terminator.
  const char request[] = "x\0\0\0\5alice\0\0\0\10alice pw";
  ASSERT_TRUE(writeAll(caller.get(), std::string_view(request, sizeof request - 1)));
  pollfd p{caller.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60'000), 1);
  char byte = 0;
  EXPECT_LE(read(caller.get(), &byte, 1), 0) << "closed (reset: the rest went unread), no answer";
}

TEST_F(PasswordCheckServiceTest, AnOverlongPasswordIsNoAndAnUntrustedRunDirectoryNoService) {
  // One byte over the limit is answered no, rather than nullopt as if there were no service.
  EXPECT_EQ(checkPasswordWithService("alice", std::string(kMaxCheckedPassword + 1, 'a'), typed),
            false);
  ASSERT_EQ(chmod(runDir().c_str(), 0777), 0);
  EXPECT_EQ(checkPasswordWithService("alice", "alice pw", typed), std::nullopt);
  // The mode is restored before the server stops, so that the last nullopt comes from the stopped
  // service and not from the directory.
  ASSERT_EQ(chmod(runDir().c_str(), 0755), 0);
  server.stop();
  EXPECT_EQ(checkPasswordWithService("alice", "alice pw", typed), std::nullopt);
}

}  // namespace
}  // namespace platform::directory
