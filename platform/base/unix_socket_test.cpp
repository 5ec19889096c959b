/*
 * Exercises the socket helpers on real files below a temporary root: which directories are
 * trusted, which paths fit, and what listenAt does with something already at its path. One test
 * passes data through a connected pair, and the last covers UniqueFd, on which the helpers rely to
 * close their sockets.
 */
#include "platform/base/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/support/temp_root.h"

namespace platform::unix_socket {
namespace {

TEST(UnixSocket, UntrustedDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can own a root directory";
  testing_support::TempRoot root;
  const std::string base = root.path("/dirs");
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool trusted;
  } cases[] = {
      {"ok", 0755, 0, true},
      {"group-writable", 0775, 0, false},
      {"world-writable", 0757, 0, false},
      {"not-root", 0755, 65534, false},
  };
  for (const Case& c : cases) {
    const std::string dir = base + "/" + c.name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, which could drop the very write bits under test; chmod
    // sets them exactly.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, 0), 0);
    EXPECT_EQ(!untrustedDirectory(dir).has_value(), c.trusted) << c.name;
  }
  EXPECT_TRUE(untrustedDirectory(base + "/missing"));
  root.writeFile("/dirs/file", "x");
  EXPECT_TRUE(untrustedDirectory(base + "/file"));
  ASSERT_EQ(::symlink((base + "/ok").c_str(), (base + "/link").c_str()), 0);
  EXPECT_TRUE(untrustedDirectory(base + "/link"));  // never followed
}

TEST(UnixSocket, AddressesMustFit) {
  EXPECT_TRUE(addressOf("/run/x"));
  EXPECT_FALSE(addressOf(""));
  // One character more than sun_path holds, even before the terminating NUL.
  EXPECT_FALSE(addressOf("/" + std::string(sizeof(sockaddr_un{}.sun_path), 'a')));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(UnixSocket, ListensWithItsModeReplacesAnOldSocketAndAcceptsAConnection) {
  testing_support::TempRoot root;
  const std::string path = root.runDir() + "/svc";
  std::string error;
  {
    // Closing a listener does not remove its socket file, so the end of this block leaves the old
    // socket the next call must replace.
    UniqueFd first = listenAt(path, 0600, 4, &error);
    ASSERT_TRUE(first.ok()) << error;
  }
  // The socket file of the closed listener is still there: a new one takes its place.
  UniqueFd listener = listenAt(path, 0666, 4, &error);
  ASSERT_TRUE(listener.ok()) << error;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Exact whatever the umask is, because listenAt sets the mode with chmod after the bind.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // The connection waits in the listener's backlog, so one thread can connect first and accept
  // afterwards.
  UniqueFd client = connectTo(path);
  ASSERT_TRUE(client.ok());
  UniqueFd served(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(writeAll(client.get(), "ping"));
  char buffer[4];
  ASSERT_EQ(::read(served.get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST(UnixSocket, NeverReplacesSomethingThatIsNotASocket) {
  testing_support::TempRoot root;
  root.writeFile("/data", "keep");
  std::string error;
  EXPECT_FALSE(listenAt(root.path("/data"), 0666, 4, &error).ok());
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  // The refusal must come before any unlink, so the file keeps its content.
  EXPECT_EQ(root.readFile("/data"), "keep");
  EXPECT_FALSE(connectTo(root.path("/nobody-listens")).ok());
}

TEST(UniqueFdTest, ClosesOnceAndMovesOwnership) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Declared outside the block so that it outlives the read end.
  UniqueFd writer(pipeFds[1]);
  {
    UniqueFd reader(pipeFds[0]);
    UniqueFd moved(std::move(reader));
    // The moved-from owner must hold nothing, or both destructors would close the same number.
    EXPECT_FALSE(reader.ok());
    EXPECT_EQ(moved.get(), pipeFds[0]);
  }
  // The read end is closed: writing now fails with EPIPE instead of blocking.
  signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE at its default action, this write would end the test process before it could
  // return EPIPE.
  EXPECT_FALSE(writeAll(writer.get(), "x"));
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace platform::unix_socket
