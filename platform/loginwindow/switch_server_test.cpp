// The switch socket on the manual clock: requests read side by side, each whole within its time
// however it trickles, a few connections per uid, who is admitted, and the socket's end. The
// test's connections are root's; callers under other uids are in the end-to-end tests.

#include "platform/loginwindow/switch_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/unix_socket.h"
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

}  // namespace
}  // namespace platform::loginwindow
