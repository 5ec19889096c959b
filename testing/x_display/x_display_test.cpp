// The virtual display's cookie against real X servers the test starts itself (Xvfb on a local
// socket only): only a process that can read the cookie gets in, and only the users it was given
// to can read it.

#include "testing/x_display/x_display.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/support/temp_root.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kAgent = 92;
constexpr uid_t kPerson = 501;

class DisplayCookie : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "other users' processes are started as root";
    ASSERT_EQ(::access("/usr/bin/Xvfb", X_OK), 0) << "Xvfb is missing: run scripts/setup";
  }
  // Whether a process of `uid` (this one's when none) with the cookie file `cookie` (none: no
  // XAUTHORITY) connects to `display`.
  bool connects(const std::string& display, const std::string& cookie,
                std::optional<uid_t> uid = std::nullopt) {
    Outcome o = xInput(X_INPUT_PATH, {"connect"}, display, cookie, uid);
    EXPECT_TRUE(o.exit == 0 || o.exit == 1) << o.exit << " " << o.out;
    return o.exit == 0 && o.out == "connected\n";
  }

  TempRoot dir;
};

TEST_F(DisplayCookie, OnlyProcessesThatCanReadTheCookieGetIn) {
  const std::string cookie = dir.path("/display-cookie");
  std::string error;
  ASSERT_TRUE(writeDisplayCookie(cookie, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(cookie.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(st.st_size, 2 + 2 + 2 + 2 + 18 + 2 + 16);

  VirtualDisplay display(cookie);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  EXPECT_TRUE(connects(display.name(), cookie));
  EXPECT_FALSE(connects(display.name(), "")) << "root without the cookie";
  EXPECT_FALSE(connects(display.name(), "", kNobody)) << "another user without the cookie";
  EXPECT_FALSE(connects(display.name(), cookie, kNobody)) << "another user cannot read it";
  EXPECT_FALSE(connects(display.name(), cookie, kAgent)) << "not given to the agent yet";

  // The run's accounts are let read it, one by one; nobody else is.
  ASSERT_TRUE(letReadDisplayCookie(cookie, kAgent, &error)) << error;
  EXPECT_TRUE(connects(display.name(), cookie, kAgent));
  EXPECT_FALSE(connects(display.name(), cookie, kPerson));
  EXPECT_FALSE(connects(display.name(), cookie, kNobody));
  ASSERT_TRUE(letReadDisplayCookie(cookie, kPerson, &error)) << error;
  ASSERT_TRUE(letReadDisplayCookie(cookie, kPerson, &error)) << "a second time: " << error;
  EXPECT_TRUE(connects(display.name(), cookie, kPerson));
  EXPECT_TRUE(connects(display.name(), cookie, kAgent));
  EXPECT_FALSE(connects(display.name(), cookie, kNobody));
  ASSERT_EQ(::stat(cookie.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0) << "others may not read it";

  // A cookie of its own, readable by the other user, is not the display's.
  const std::string other = dir.path("/other-cookie");
  ASSERT_TRUE(writeDisplayCookie(other, &error)) << error;
  ASSERT_EQ(::chown(other.c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(connects(display.name(), other, kNobody)) << "a cookie of its own making";
}

// What the display was before it asked for a cookie: anyone on this machine got in.
TEST_F(DisplayCookie, WithoutACookieAnyUserGetsIn) {
  VirtualDisplay display("");
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  EXPECT_TRUE(connects(display.name(), "", kNobody));
}

// Root writes and changes the cookie file: never through what another user put in its place.
TEST_F(DisplayCookie, TheCookieFileIsNeverOneSomeoneElsePutThere) {
  const std::string secret = dir.path("/secret");
  std::ofstream(secret) << "root's secret\n";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string planted = dir.path("/cookie");
  ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
  EXPECT_FALSE(writeDisplayCookie(planted));
  EXPECT_FALSE(letReadDisplayCookie(planted, kNobody));
  std::ifstream in(secret);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "root's secret\n");

  fs::remove(planted);
  std::ofstream(planted) << "someone's\n";
  ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(writeDisplayCookie(planted)) << "a file already there";
  EXPECT_FALSE(letReadDisplayCookie(planted, kAgent)) << "another user's file";
}

}  // namespace
}  // namespace testing_support
