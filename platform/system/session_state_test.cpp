// The desktop marker and the window-server file as readers see them: only what root wrote in
// this boot, for a process that still runs, is believed.

#include "platform/system/session_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/support/temp_root.h"

namespace platform::system {
namespace {

// One way to change a valid file, and whether readers should still believe it. Both parameterized
// tests run the same table, one on the desktop marker and one on the window-server file.
struct Case {
  const char* name;
  std::function<void(const testing_support::TempRoot&, const std::string& file)> spoil;
  bool believed;
};

void setTime(const std::string& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// OlderThanTheProcessItNames dates the file one second after boot: writtenThisBoot accepts that,
// but processStartedBy then allows only processes started up to two seconds after boot. The case
// relies on the test process having started later.
const Case kCases[] = {
    {"AsWritten", [](const auto&, const auto&) {}, true},
    {"OwnedByAUser", [](const auto&, const auto& f) { ASSERT_EQ(lchown(f.c_str(), 501, 0), 0); },
     false},
    {"GroupWritable", [](const auto&, const auto& f) { ASSERT_EQ(chmod(f.c_str(), 0664), 0); },
     false},
    {"ALink",
     [](const auto& r, const auto& f) {
       std::string real = f + ".real";
       // Renaming keeps the content, owner, mode and times, so the link is the only difference
       // from the believed file.
       ASSERT_EQ(rename(f.c_str(), real.c_str()), 0);
       ASSERT_EQ(symlink(real.c_str(), f.c_str()), 0);
       (void)r;
     },
     false},
    {"FromAnEarlierBoot", [](const auto&, const auto& f) { setTime(f, 1000); }, false},
    // Written after boot but before this process started: the id names another process now.
    {"OlderThanTheProcessItNames",
     [](const auto&, const auto& f) { setTime(f, static_cast<time_t>(*bootTime()) + 1); }, false},
    {"Malformed",
     [](const auto&, const auto& f) {
       // For the desktop marker the "x" after the digits is at fault; the window-server file is
       // refused already because its key must be "pid". Truncating and rewriting in place keeps
       // the owner and mode valid.
       std::string text = "sid=12x\n";
       ASSERT_EQ(truncate(f.c_str(), 0), 0);
       int fd = open(f.c_str(), O_WRONLY);
       ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
       close(fd);
     },
     false},
    {"Missing", [](const auto&, const auto& f) { ASSERT_EQ(unlink(f.c_str()), 0); }, false},
};

class SessionStateTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the files are root-owned";
  }
  testing_support::TempRoot root;
};

TEST_P(SessionStateTest, DesktopMarker) {
  // This process stands in for the session leader: it runs, and started before the marker.
  const std::string marker = std::string(kDesktopMarkerDir) + "/501";
  root.writeFile(marker, "sid=" + std::to_string(getpid()) + "\n", 0644);
  GetParam().spoil(root, root.path(marker));
  EXPECT_EQ(desktopLoaded(501), GetParam().believed);
  // No case creates a marker for 502, so this holds whatever `spoil` did to the one for 501.
  EXPECT_FALSE(desktopLoaded(502)) << "another person's desktop is not up";
}

TEST_P(SessionStateTest, WindowServerSession) {
  // The test's own pid stands for the login window: it is alive and started before the file was
  // written.
  root.writeFile(std::string(kWindowServerFile), "pid=" + std::to_string(getpid()) + "\n", 0644);
  GetParam().spoil(root, root.path(std::string(kWindowServerFile)));
  EXPECT_EQ(windowServerSessionPresent(), GetParam().believed);
}

INSTANTIATE_TEST_SUITE_P(Files, SessionStateTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionStateProcessTest, AMarkerOfAnEndedSessionIsNotBelieved) {
  if (geteuid() != 0) GTEST_SKIP() << "the files are root-owned";
  testing_support::TempRoot root;
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Waiting reaps the child; until then it would remain as a zombie that still has its pid. The
  // marker written afterwards is valid in every other respect, so the refusal must come from
  // processStartedBy.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  root.writeFile(std::string(kDesktopMarkerDir) + "/501", "sid=" + std::to_string(child) + "\n",
                 0644);
  EXPECT_FALSE(desktopLoaded(501));
}

}  // namespace
}  // namespace platform::system
