/*
 * Runs the notification channel end to end: the posting tool is started as a separate process
 * under different users, and a source listening for user 501 shows what gets through and in which
 * order. Handlers on the queue add names to a Seen record while the test waits on it. The other
 * tests give the session directory a wrong mode and then a wrong owner, and check the source that
 * works without a socket.
 */
#include "platform/session_events/session_events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <vector>

#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace platform::session_events {
namespace {

using testing_support::runProgram;

constexpr uid_t kUid = 501;

// What arrived on the queue, in order; waited for a bounded real time.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> names;
  void add(std::string name) {
    std::lock_guard<std::mutex> guard(mutex);
    names.push_back(std::move(name));
    cv.notify_all();
  }
  // True as soon as at least `n` names have arrived, including those that came before the call;
  // false after ten seconds.
  bool wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return names.size() >= n; });
  }
};

class SessionEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the session directory is made by root";
  }
  testing_support::TempRoot root;
  dispatch::SerialQueue queue{"main"};
};

TEST_F(SessionEventsTest, ToolPostsEveryNotificationByItsNameToTheSession) {
  std::string error;
  SocketEventSource source(kUid, queue);
  // A failed start leaves the source usable: the same object starts successfully below, once the
  // directory exists.
  EXPECT_FALSE(source.start(&error)) << "no session directory yet";
  ASSERT_TRUE(prepareSession(kUid, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(sessionDirectory(kUid).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUid);
  // The mask takes in the set-id and sticky bits as well, so the mode must be 0700 with nothing
  // extra.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(source.start(&error)) << error;

  Seen seen;
  const std::vector<std::string> names = {"com.apple.screenIsLocked",
                                          "com.apple.screenIsUnlocked",
                                          "screens did sleep",
                                          "screens did wake",
                                          "session did resign active",
                                          "will sleep",
                                          "did wake"};
  for (const auto& name : names) {
    auto event = parseEventName(name);
    ASSERT_TRUE(event) << name;
    EXPECT_EQ(eventName(*event), name);
    source.addObserver(*event, [&seen, name, &q = queue] {
      EXPECT_TRUE(q.isCurrent());
      seen.add(name);
    });
  }
  // Each run has given its exit code before the next begins, so the datagrams are sent in the
  // order of the list and the arrivals can be compared with it.
  for (const auto& name : names) {
    auto posted = runProgram({SESSION_EVENT_TOOL_PATH, "501", name}, "", kUid);
    EXPECT_EQ(posted.exit, 0) << name;
  }
  ASSERT_TRUE(seen.wait(names.size()));
  EXPECT_EQ(seen.names, names);

  // Root may post too; unknown names and other users are refused.
  EXPECT_EQ(runProgram({SESSION_EVENT_TOOL_PATH, "501", "did wake"}).exit, 0);
  // An unknown name fails while the arguments are parsed, so nothing is sent and the tool exits
  // with its usage code.
  EXPECT_EQ(runProgram({SESSION_EVENT_TOOL_PATH, "501", "screen is locked"}).exit, 64);
  // User 502 cannot pass through the 0700 directory of user 501, so sending fails and the tool
  // exits with 1.
  EXPECT_EQ(runProgram({SESSION_EVENT_TOOL_PATH, "501", "did wake"}, "", 502).exit, 1);
  EXPECT_EQ(runProgram({SESSION_EVENT_TOOL_PATH, "502", "did wake"}).exit, 1) << "nobody listens";
  // Seven names plus the one from root make eight. The count is what shows that root's post
  // arrived, since the seventh name was "did wake" too.
  ASSERT_TRUE(seen.wait(names.size() + 1));
  EXPECT_EQ(seen.names.back(), "did wake");
}

TEST_F(SessionEventsTest, ADirectoryOthersCanReachIsRefused) {
  ASSERT_TRUE(prepareSession(kUid));
  ASSERT_EQ(::chmod(sessionDirectory(kUid).c_str(), 0755), 0);
  SocketEventSource source(kUid, queue);
  EXPECT_FALSE(source.start());
  // The mode is put right again, so that the next refusal can only come from the changed owner.
  ASSERT_EQ(::chmod(sessionDirectory(kUid).c_str(), 0700), 0);
  ASSERT_EQ(::chown(sessionDirectory(kUid).c_str(), 502, 0), 0);
  EXPECT_FALSE(source.start());
}

TEST(DirectEventSource, DeliversToEveryObserverOfTheEventOnTheQueue) {
  dispatch::SerialQueue queue("main");
  DirectEventSource source(queue);
  Seen seen;
  source.addObserver(SessionEvent::screenIsLocked, [&] { seen.add("first"); });
  source.addObserver(SessionEvent::screenIsLocked, [&] { seen.add("second"); });
  source.addObserver(SessionEvent::didWake, [&] { seen.add("wake"); });
  source.deliver(SessionEvent::screenIsLocked);
  ASSERT_TRUE(seen.wait(2));
  // An empty block run synchronously on the serial queue returns after the work queued before it,
  // so a handler queued by mistake would already have added its name.
  queue.sync([] {});
  EXPECT_EQ(seen.names, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace platform::session_events
