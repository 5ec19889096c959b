// The switch socket on the manual clock: requests read side by side, each whole within its time
// however it trickles, a few connections per uid, who is admitted, what refusing a caller reads,
// and the socket's end. The test's own connections are root's; callers under another uid are
// child processes here, and programs of their own in the end-to-end tests.

#include "platform/loginwindow/switch_server.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/unix_socket.h"
#include "platform/directory/directory_node_mock.h"
#include "platform/loginwindow/login_framework.h"
#include "platform/loginwindow/login_window.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace platform::loginwindow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CountingHandler final : public SwitchServer::Handler {
 public:
  bool switchRequested() override {
    ++switches;
    return taking;
  }
  std::atomic<int> switches{0};
  std::atomic<bool> taking{true};
};

class SwitchServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = root.runDir() + "/loginwindow";
    std::string error;
    ASSERT_TRUE(server.listen(path, &error)) << error;
  }

  UniqueFd connectNow() {
    UniqueFd fd = unix_socket::connectTo(path);
    EXPECT_TRUE(fd.ok()) << std::strerror(errno);
    return fd;
  }
  static bool sendAll(const UniqueFd& fd, std::string_view bytes) {
    return ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  static void put(const UniqueFd& fd, std::string_view bytes) { ASSERT_TRUE(sendAll(fd, bytes)); }
  // What the server said before it closed the connection ("" for nothing); bounded in real time.
  static std::string answerOf(const UniqueFd& fd) {
    std::string answer;
    while (true) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return "<still open>";
      char buffer[16];
      ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return answer;
      answer.append(buffer, static_cast<size_t>(got));
    }
  }
  // The server has not closed `fd` (nor answered it) so far.
  static bool open(const UniqueFd& fd) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // A whole request on a connection of its own. Its answer means the server has taken every
  // connection made before it and has looked at every deadline at the clock's time now.
  // A refused one may be closed before its request is sent: "" then too.
  std::string request() {
    UniqueFd fd = connectNow();
    if (!sendAll(fd, kSwitchRequest)) return "";
    return answerOf(fd);
  }

  // How many of `count` whole requests, made one after another by a process of `uid`, were
  // answered; -1 when that could not be found out.
  int answeredAs(uid_t uid, int count) {
    const sockaddr_un address = *unix_socket::addressOf(path);
    const std::string request(kSwitchRequest);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(255);
      int answered = 0;
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          ::_exit(255);
        }
        // A refused caller may be closed before its request is sent.
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char answer[16];
        size_t got = 0;
        while (true) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20000) != 1) ::_exit(255);
          ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
          if (got == sizeof answer) ::_exit(255);
        }
        if (std::string_view(answer, got) == kSwitchDone) ++answered;
        ::close(fd);
      }
      ::_exit(answered);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255) {
      return -1;
    }
    return WEXITSTATUS(status);
  }

  testing_support::TempRoot root;
  directory::LocalDirectoryNode directory;
  ManualClock clock;
  CountingHandler handler;
  SwitchServer server{clock, directory, handler};
  std::string path;
};

TEST_F(SwitchServerTest, ARequestMustBeWholeWithinItsTimeHoweverItTrickles) {
  UniqueFd slow = connectNow();
  put(slow, "swi");
  ASSERT_EQ(request(), kSwitchDone) << "answered while another request is under way";
  clock.advance(3s);
  put(slow, "tch");  // bytes that come do not give it more time
  ASSERT_EQ(request(), kSwitchDone);
  clock.advance(SwitchServer::kRequestTime - 3s - 1ms);
  ASSERT_EQ(request(), kSwitchDone);
  EXPECT_TRUE(open(slow));
  clock.advance(1ms);
  ASSERT_EQ(request(), kSwitchDone);
  EXPECT_EQ(answerOf(slow), "") << "closed without an answer";
  EXPECT_EQ(handler.switches, 4);
}

TEST_F(SwitchServerTest, IdleConnectionsDoNotHoldARequest) {
  std::vector<UniqueFd> idle;
  for (size_t i = 0; i + 1 < SwitchServer::kConnectionsPerUid; ++i) idle.push_back(connectNow());
  EXPECT_EQ(request(), kSwitchDone);
  EXPECT_EQ(handler.switches, 1);
  for (const auto& fd : idle) EXPECT_TRUE(open(fd));
}

TEST_F(SwitchServerTest, AUidHoldsAFewConnectionsAtMost) {
  std::vector<UniqueFd> held;
  for (size_t i = 0; i + 1 < SwitchServer::kConnectionsPerUid; ++i) held.push_back(connectNow());
  ASSERT_EQ(request(), kSwitchDone);
  held.push_back(connectNow());
  // One more of the same uid: closed at once, its request never read.
  UniqueFd extra = connectNow();
  sendAll(extra, kSwitchRequest);
  EXPECT_EQ(answerOf(extra), "");
  EXPECT_EQ(handler.switches, 1);
  for (const auto& fd : held) EXPECT_TRUE(open(fd));
  // One leaves: the uid may ask again.
  held.pop_back();
  EXPECT_TRUE(testing_support::waitUntil([&] { return request() == kSwitchDone; }, 20s));
}

TEST_F(SwitchServerTest, OnlyTheExactRequestIsAnsweredAndOnlyWhenTheConsoleWasTaken) {
  for (std::string_view wrong : {"SWITCH\n", "switch\r\n", "x"}) {
    UniqueFd fd = connectNow();
    put(fd, wrong);
    EXPECT_EQ(answerOf(fd), "") << wrong;
  }
  EXPECT_EQ(handler.switches, 0);
  handler.taking = false;
  EXPECT_EQ(request(), "") << "the console could not be taken";
  EXPECT_EQ(handler.switches, 1);
}

TEST_F(SwitchServerTest, TheSocketGoesWithTheServer) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "callers are told apart by their credentials";
  UniqueFd held = connectNow();
  server.stop();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(answerOf(held), "");

  // A socket another server put at the path since is left alone.
  SwitchServer second{clock, directory, handler};
  ASSERT_TRUE(second.listen(path));
  std::string error;
  UniqueFd replaced = unix_socket::listenAt(path, 0600, 1, &error);
  ASSERT_TRUE(replaced.ok()) << error;
  second.stop();
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(SwitchServerTest, AdmitsRootTheAgentAccountAndThePersonAtTheConsole) {
  testing_support::addUser(directory, "alice", 501, 20, "alice pw", false);
  testing_support::addUser(directory, "_securityagent", 92, 92, "agent pw", false);
  ASSERT_TRUE(writeConsoleUser("alice", 501));
  const std::pair<uid_t, bool> cases[] = {
      {0, true}, {92, true}, {501, true}, {502, false}, {65534, false}};
  for (const auto& [uid, admitted] : cases) EXPECT_EQ(server.admitted(uid), admitted) << uid;
  ASSERT_TRUE(writeLoginWindowAtConsole());
  EXPECT_FALSE(server.admitted(501)) << "no longer at the console";
  EXPECT_TRUE(server.admitted(92));
}

// A caller under another uid is a child process that takes that uid, which needs root.
class SwitchServerCallersTest : public SwitchServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "callers under other uids need root";
    SwitchServerTest::SetUp();
  }
  static constexpr uid_t kNobody = 65534;

  // Waits until `file` last changed before the clock's current tick. Until then it is read again
  // each time, as a second change in that tick could leave all its stamp shows as it was; after,
  // only a change to it has it read again.
  static void settle(const std::string& file) {
    ASSERT_TRUE(testing_support::waitUntil(
        [&] {
          struct stat st {};
          timespec now{};
          return ::stat(file.c_str(), &st) == 0 &&
                 ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                 std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) <
                     std::pair(now.tv_sec, now.tv_nsec);
        },
        20s))
        << file;
  }
};

TEST_F(SwitchServerCallersTest, RefusingACallerReadsNoRecordsForEachConnection) {
  testing_support::addUser(directory, "alice", 501, 20, "alice pw", false);
  testing_support::addUser(directory, "_securityagent", 92, 92, "agent pw", false);
  ASSERT_TRUE(writeConsoleUser("alice", 501));
  settle(*directory.recordsFile());

  // The local node, each lookup of which reads and parses its records file: the agent account
  // may be looked up once, and any other lookup fails the test; the records are read once, not
  // for each refused caller.
  ::testing::StrictMock<directory::MockDirectoryNode> counted;
  EXPECT_CALL(counted, recordsFile()).WillRepeatedly(::testing::Return(directory.recordsFile()));
  EXPECT_CALL(counted, findUser(::testing::_))
      .Times(::testing::AtMost(1))
      .WillRepeatedly([&](std::string_view name) { return directory.findUser(name); });
  SwitchServer watched{clock, counted, handler};
  path = root.runDir() + "/watched";
  ASSERT_TRUE(watched.listen(path));
  EXPECT_EQ(answeredAs(kNobody, 40), 0);
  EXPECT_EQ(handler.switches, 0);
}

// Who may ask is read again once what says so has changed: neither a refusal nor an admission
// outlives the change.
TEST_F(SwitchServerCallersTest, WhoMayAskIsReadAgainWhenItChanges) {
  EXPECT_EQ(answeredAs(kNobody, 2), 0);
  ASSERT_TRUE(writeConsoleUser("nobody", kNobody));
  settle(consoleUserFile());
  EXPECT_EQ(answeredAs(kNobody, 2), 2) << "at the console";
  ASSERT_TRUE(writeLoginWindowAtConsole());
  settle(consoleUserFile());
  EXPECT_EQ(answeredAs(kNobody, 2), 0) << "no longer at the console";
  testing_support::addUser(directory, "_securityagent", kNobody, kNobody, "agent pw", false);
  settle(*directory.recordsFile());
  EXPECT_EQ(answeredAs(kNobody, 2), 2) << "the agent account";
  EXPECT_EQ(handler.switches, 4);
}

}  // namespace
}  // namespace platform::loginwindow
