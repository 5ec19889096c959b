/*
 * Exercises the log in three ways: format() on its own, Logger lines read back from memory through
 * Capture, and the per-user file written by a separate program run under other user ids. That last
 * part starts a new process for each attempt, because a process looks for its user file only once,
 * at its first line. Captured messages are already formatted and escaped, whereas format() leaves
 * control characters as they are. The file tests need root, to change owners and ids, and are
 * skipped without it.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using platform::log::Capture;
using platform::log::format;
using platform::log::Level;
using platform::log::Logger;

TEST(LogFormat, RedactsPrivateValues) {
  const std::string service = "com.ziruvod.identity.agent";
  EXPECT_EQ(format("listening on %{public}s", {service}), "listening on " + service);
  EXPECT_EQ(format("user %s", {"alice"}), "user <private>");
  EXPECT_EQ(format("user %{private}s", {"alice"}), "user <private>");
  EXPECT_EQ(format("count %d", {42}), "count 42");
  EXPECT_EQ(format("count %{private}d", {42}), "count <private>");
  // The conversion letter does not choose the type; what the Arg holds does, so text prints for %@
  // just as for %s.
  EXPECT_EQ(format("100%% of %{public}@", {service}), "100% of " + service);
  EXPECT_EQ(format("%{public}s/%lu/%{public}s", {"a", size_t{7}, std::string("b")}), "a/7/b");
  // A missing argument is noticed before redaction is considered, so even %s gives <missing> here
  // and not <private>.
  EXPECT_EQ(format("%s and %d", {}), "<missing> and <missing>");
  unsigned int uid = 501;
  EXPECT_EQ(format("uid %u", {uid}), "uid 501");
  EXPECT_EQ(format("status %d", {-25300}), "status -25300");
}

TEST(LogFormat, BoolAnnotationPrintsTrueOrFalse) {
  EXPECT_EQ(format("removed: %{bool,public}d", {true}), "removed: true");
  EXPECT_EQ(format("removed: %{bool,public}d", {false}), "removed: false");
  // The words may come in either order, and any nonzero integer counts as true, so 2 prints as
  // true.
  EXPECT_EQ(format("removed: %{public,bool}d", {2}), "removed: true");
  EXPECT_EQ(format("removed: %{bool}d", {0}), "removed: false");
  // Redaction is decided before the value is rendered, so bool reveals nothing of a private one.
  EXPECT_EQ(format("removed: %{bool,private}d", {true}), "removed: <private>");
  // Without the annotation a Boolean stays a number.
  EXPECT_EQ(format("removed: %d", {true}), "removed: 1");
}

TEST(Logger, CaptureSeesLinesFromAnyThread) {
  Capture capture;
  Logger daemon("daemon");
  daemon.info("Ziruvod Identity daemon starting");
  // Joined before lines() is read, so this line is sure to be there, and to be the second.
  std::thread([] { Logger("xpc").error("rejected %{public}s", {"peer"}); }).join();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].subsystem, "com.ziruvod.identity");
  EXPECT_EQ(lines[0].category, "daemon");
  EXPECT_TRUE(capture.has(Level::Info, "Ziruvod Identity daemon starting", "daemon"));
  // An empty category matches any, so the level alone makes this false.
  EXPECT_FALSE(capture.has(Level::Error, "Ziruvod Identity daemon starting"));
  EXPECT_TRUE(capture.has(Level::Error, "rejected peer", "xpc"));
  EXPECT_TRUE(capture.contains("rejected"));
  capture.clear();
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Logger, SecretsMarkedPrivateNeverReachALine) {
  Capture capture;
  Logger("daemon").error("password check for %s failed with %{private}s", {"alice", "hunter2"});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "password check for <private> failed with <private>");
}

// Whatever a format or a value holds, a line stays one line and sends nothing a terminal would
// act on; text that is plain UTF-8 is kept as it is.
struct EscapeCase {
  const char* name;
  std::string fmt;
  // A std::string because a value may hold a NUL; that case passes its length, 3, since a plain
  // literal would end at the NUL.
  std::string arg;
  std::string expected;
};

TEST(Logger, EscapesControlCharactersInTheFormatAndEveryValue) {
  const EscapeCase cases[] = {
      {"NewlineInAPublicValue", "asked for %{public}s", "a\nauthd [error] uid 0 FORGED LINE",
       "asked for a\\nauthd [error] uid 0 FORGED LINE"},
      {"EscapeSequenceInAPublicValue", "asked for %{public}s", "\x1b[2J\x1b]0;title\x07",
       "asked for \\x1b[2J\\x1b]0;title\\x07"},
      {"CarriageReturnTabAndDelete", "%{public}s", "a\rb\tc\x7f", "a\\rb\\tc\\x7f"},
      {"ControlsInTheFormat", "line one\nline two\x1b[1m %{public}s", "x",
       "line one\\nline two\\x1b[1m x"},
      {"ControlsInAPrivateValueAreRedacted", "asked for %s", "a\nb", "asked for <private>"},
      {"NulInsideAValue", "%{public}s", std::string("a\0b", 3), "a\\x00b"},
      {"C1ControlsAsUtf8", "%{public}s",
       "\xc2\x9b"
       "31m\xc2\x85",
       "\\u009b31m\\u0085"},
      {"BytesThatAreNotUtf8", "%{public}s",
       "\x9b"
       "31m\xff\xc3",
       "\\x9b31m\\xff\\xc3"},
      {"PlainUtf8IsKept", "%{public}s",
       "Caf\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d \xf0\x9f\x94\x91 \xc2\xa0",
       "Caf\xc3\xa9 \xe2\x80\x9cquoted\xe2\x80\x9d \xf0\x9f\x94\x91 \xc2\xa0"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One Capture per case: the last to be destroyed clears the shared lines, so each count starts
    // from zero.
    Capture capture;
    Logger("authd").error(c.fmt, {c.arg});
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, c.expected);
  }
}

// A process of a user other than root holds the null device as its standard error: with
// ZIRUVOD_USER_LOG_DIR it appends its lines to a file of its own user's in that folder. The folder
// here is like /tmp: anyone may put something in it, nobody may take away what another put there.
class UserLogFile : public ::testing::Test {
 protected:
  static constexpr uid_t kUser = 4242;
  static constexpr uid_t kOther = 4343;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the line program as other users";
    char name[] = "/tmp/ziruvod-log-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    top = name;
    // mkdtemp makes the folder 0700; other users must be able to pass through it to reach the one
    // inside.
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    folder = top + "/users";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Set by chmod because the umask cuts the mode given to mkdir. The sticky bit keeps users from
    // removing each other's entries.
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    file = folder + "/" + std::to_string(kUser) + ".log";
  }
  void TearDown() override {
    // Runs after a skipped SetUp too, when top is still empty.
    if (!top.empty()) fs::remove_all(top);
  }

  // Runs the line program as `uid` (as root without one) with the folder named: its exit status,
  // -1 when it did not end within a minute and was killed.
  int logAs(std::optional<uid_t> uid, const std::string& text) const {
    setenv("ZIRUVOD_USER_LOG_DIR", folder.c_str(), 1);
    const int status = testing_support::runProgram({LOG_LINE_PATH, text}, "", uid).exit;
    unsetenv("ZIRUVOD_USER_LOG_DIR");
    return status;
  }

  // A file of the user's own outside the folder, empty.
  std::string ownFile(const std::string& name) const {
    const std::string path = top + "/" + name;
    // Opening truncates, so a file left from an earlier case is empty again.
    std::ofstream{path};
    EXPECT_EQ(chown(path.c_str(), kUser, kUser), 0);
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    return path;
  }

  // Gives an empty string for a file that cannot be opened, as for an empty one.
  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string top, folder, file;
};

TEST_F(UserLogFile, LinesGoIntoAFileOfTheUsersOwnAndAreAppended) {
  ASSERT_EQ(logAs(kUser, "first host"), 0);
  ASSERT_EQ(logAs(kUser, "second host"), 0);
  // notice() logs at Level::Default, hence the word in brackets.
  EXPECT_EQ(contents(file), "test [default] first host\ntest [default] second host\n");
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UserLogFile, RootOpensNone) {
  ASSERT_EQ(logAs(std::nullopt, "a line of root's"), 0);
  EXPECT_TRUE(fs::is_empty(folder));
}

// What another user put where the file goes is neither followed, nor waited on, nor written
// through; the program logs on and ends.
TEST_F(UserLogFile, WhatAnotherUserPutThereIsRefused) {
  enum class Plant {
    // The target would pass every check made after opening; only O_NOFOLLOW refuses it.
    LinkToOwnFile,
    LinkToNothing,
    // O_NONBLOCK makes opening it for writing fail at once instead of waiting for a reader.
    FifoNobodyReads,
    FifoSomeoneReads,
    OthersFile,
    // A regular file with the right owner: only its link count, 2, tells it apart.
    HardLinkToOwnFile
  };
  const struct {
    const char* name;
    Plant plant;
  } cases[] = {
      {"LinkToAFileOfTheUsersOwn", Plant::LinkToOwnFile},
      {"LinkToWhereTheUserCouldMakeOne", Plant::LinkToNothing},
      {"FifoNobodyReads", Plant::FifoNobodyReads},
      {"FifoSomeoneReads", Plant::FifoSomeoneReads},
      {"AnotherUsersFileOpenToAll", Plant::OthersFile},
      {"HardLinkToAFileOfTheUsersOwn", Plant::HardLinkToOwnFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's entry itself, not a link's target; symlink, mkfifo and link fail
    // if the name exists.
    fs::remove(file);
    const std::string own = ownFile("own.log");
    const std::string ownFolder = top + "/own";
    fs::create_directories(ownFolder);
    // The user must be able to create a file here, or the absence of made.log would prove nothing.
    ASSERT_EQ(chown(ownFolder.c_str(), kUser, kUser), 0);
    const std::string wouldBeMade = ownFolder + "/made.log";
    int reader = -1;
    switch (c.plant) {
      case Plant::LinkToOwnFile:
        ASSERT_EQ(symlink(own.c_str(), file.c_str()), 0);
        break;
      case Plant::LinkToNothing:
        ASSERT_EQ(symlink(wouldBeMade.c_str(), file.c_str()), 0);
        break;
      case Plant::FifoNobodyReads:
      case Plant::FifoSomeoneReads:
        ASSERT_EQ(mkfifo(file.c_str(), 0666), 0);
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        if (c.plant == Plant::FifoSomeoneReads) {
          // Without O_NONBLOCK this open would wait for a writer.
          reader = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(reader, 0);
        }
        break;
      case Plant::OthersFile:
        std::ofstream{file};
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        break;
      case Plant::HardLinkToOwnFile:
        ASSERT_EQ(link(own.c_str(), file.c_str()), 0);
        break;
    }
    // A hard link shares its inode with own.log, so changing the owner would change that file's
    // too and turn this into the case of another user's file.
    if (c.plant != Plant::HardLinkToOwnFile) {
      ASSERT_EQ(lchown(file.c_str(), kOther, kOther), 0);
    }
    struct stat before {};
    ASSERT_EQ(lstat(file.c_str(), &before), 0);

    EXPECT_EQ(logAs(kUser, "a line"), 0) << "the program ends";

    struct stat after {};
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    // Same inode and size: the entry was neither replaced nor written to.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(contents(own), "");
    EXPECT_FALSE(fs::exists(wouldBeMade));
    if (reader >= 0) {
      char byte = 0;
      // With no writer left, an empty FIFO reads as 0; a logged line would give 1.
      EXPECT_LE(read(reader, &byte, 1), 0) << "a line came through the FIFO";
      close(reader);
    }
  }
}

}  // namespace
