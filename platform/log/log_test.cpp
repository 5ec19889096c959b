#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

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
  EXPECT_EQ(format("100%% of %{public}@", {service}), "100% of " + service);
  EXPECT_EQ(format("%{public}s/%lu/%{public}s", {"a", size_t{7}, std::string("b")}), "a/7/b");
  EXPECT_EQ(format("%s and %d", {}), "<missing> and <missing>");
  unsigned int uid = 501;
  EXPECT_EQ(format("uid %u", {uid}), "uid 501");
  EXPECT_EQ(format("status %d", {-25300}), "status -25300");
}

TEST(LogFormat, BoolAnnotationPrintsTrueOrFalse) {
  EXPECT_EQ(format("removed: %{bool,public}d", {true}), "removed: true");
  EXPECT_EQ(format("removed: %{bool,public}d", {false}), "removed: false");
  EXPECT_EQ(format("removed: %{public,bool}d", {2}), "removed: true");
  EXPECT_EQ(format("removed: %{bool}d", {0}), "removed: false");
  EXPECT_EQ(format("removed: %{bool,private}d", {true}), "removed: <private>");
  // Without the annotation a Boolean stays a number.
  EXPECT_EQ(format("removed: %d", {true}), "removed: 1");
}

TEST(Logger, CaptureSeesLinesFromAnyThread) {
  Capture capture;
  Logger daemon("daemon");
  daemon.info("Ziruvod Identity daemon starting");
  std::thread([] { Logger("xpc").error("rejected %{public}s", {"peer"}); }).join();
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].subsystem, "com.ziruvod.identity");
  EXPECT_EQ(lines[0].category, "daemon");
  EXPECT_TRUE(capture.has(Level::Info, "Ziruvod Identity daemon starting", "daemon"));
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
    Capture capture;
    Logger("authd").error(c.fmt, {c.arg});
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, c.expected);
  }
}

}  // namespace
