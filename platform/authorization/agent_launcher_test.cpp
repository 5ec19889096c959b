/*
 * Exercises the turn queue for interactive evaluations and the loading of scripted answers. The
 * lane tests hold a turn on the test thread, block a second acquire on another thread, and poll
 * waiting() until it is queued before they go on. The answer tests put a file with a given
 * content, mode and owner under a temporary root, load it, and look at the result. Because they
 * set the file's owner, they have to run as root.
 */
#include "platform/authorization/agent_launcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace platform::authorization {
namespace {

using testing_support::waitUntil;

using Lane = InteractiveSlot::Lane;
using Turn = InteractiveSlot::Turn;

// kRoot and kLoginWindow share uid 0 and differ only in the flag, so a queue keyed by uid alone
// would make them one lane.
const Lane kRoot{false, 0};
const Lane kAlice{false, 501};
const Lane kLoginWindow{true, 0};

TEST(InteractiveSlot, OneWaitsPerLaneAndGetsTheTurnNext) {
  InteractiveSlot slot;
  ASSERT_EQ(slot.acquire(kRoot, -1), Turn::Taken);
  std::promise<void> secondIn;
  std::thread second([&] {
    EXPECT_EQ(slot.acquire(kRoot, -1), Turn::Taken);
    secondIn.set_value();
  });
  // Without this wait the call below could queue first and block this thread, which is the one
  // that has to release the turn.
  ASSERT_TRUE(waitUntil([&] { return slot.waiting(kRoot) == 1; }));
  EXPECT_EQ(slot.acquire(kRoot, -1), Turn::Busy) << "no second one waits";

  slot.release(kRoot);
  secondIn.get_future().wait();
  second.join();
  EXPECT_EQ(slot.waiting(kRoot), 0u);
  // This gives back the turn that the second thread took: a turn belongs to the lane, so another
  // thread may release it.
  slot.release(kRoot);
  EXPECT_EQ(slot.acquire(kRoot, -1), Turn::Taken) << "free again";
  slot.release(kRoot);
}

TEST(InteractiveSlot, LanesDoNotWaitForEachOther) {
  InteractiveSlot slot;
  ASSERT_EQ(slot.acquire(kAlice, -1), Turn::Taken);
  // Alice's turn and her waiting evaluation hold neither root nor the login window.
  auto aliceWaits = std::async(std::launch::async, [&] { return slot.acquire(kAlice, -1); });
  ASSERT_TRUE(waitUntil([&] { return slot.waiting(kAlice) == 1; }));
  EXPECT_EQ(slot.acquire(kRoot, -1), Turn::Taken);
  EXPECT_EQ(slot.acquire(kLoginWindow, -1), Turn::Taken) << "the login window is not root's turn";
  EXPECT_EQ(slot.acquire(kAlice, -1), Turn::Busy);

  slot.release(kAlice);
  EXPECT_EQ(aliceWaits.get(), Turn::Taken);
  slot.release(kAlice);
  slot.release(kRoot);
  slot.release(kLoginWindow);
  // Alice's lane was taken twice and released twice, the others once each. A lane still held would
  // make acquire wait here instead of returning.
  for (const Lane& lane : {kAlice, kRoot, kLoginWindow}) {
    EXPECT_EQ(slot.acquire(lane, -1), Turn::Taken);
    slot.release(lane);
  }
}

TEST(InteractiveSlot, WaiterWhoseClientLeavesGivesUp) {
  InteractiveSlot slot;
  ASSERT_EQ(slot.acquire(kRoot, -1), Turn::Taken);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto waiter = std::async(std::launch::async, [&] { return slot.acquire(kRoot, pair[0]); });
  ASSERT_TRUE(waitUntil([&] { return slot.waiting(kRoot) == 1; }));
  // The turn is still held, so the lost peer is the only thing that can end the wait.
  close(pair[1]);
  EXPECT_EQ(waiter.get(), Turn::ClientGone);
  EXPECT_EQ(slot.waiting(kRoot), 0u);
  close(pair[0]);
  slot.release(kRoot);
  EXPECT_EQ(slot.acquire(kRoot, -1), Turn::Taken);
}

TEST(InteractiveSlot, TurnHandedToAGoneWaiterIsFreeAgain) {
  InteractiveSlot slot;
  ASSERT_EQ(slot.acquire(kRoot, -1), Turn::Taken);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto gone = std::async(std::launch::async, [&] { return slot.acquire(kRoot, pair[0]); });
  ASSERT_TRUE(waitUntil([&] { return slot.waiting(kRoot) == 1; }));
  // Whichever the waiter notices first, the turn ends free.
  close(pair[1]);
  slot.release(kRoot);
  EXPECT_EQ(gone.get(), Turn::ClientGone);
  close(pair[0]);
  // Nothing is released on the waiter's behalf: after ClientGone its caller holds no turn, so one
  // already handed to it must be given back inside acquire, or this call would block.
  EXPECT_EQ(slot.acquire(kRoot, -1), Turn::Taken);
}

struct AnswerFile {
  const char* name;
  std::string content;
  mode_t mode;
  uid_t owner;
  bool link;
  bool loads;
};
// gtest finds this by argument-dependent lookup, so it must stay in AnswerFile's namespace; it
// shows a case by name instead of as raw bytes.
void PrintTo(const AnswerFile& value, std::ostream* os) { *os << value.name; }

class ResponderFiles : public ::testing::TestWithParam<AnswerFile> {};

TEST_P(ResponderFiles, OnlyRootOnlyFilesArmAnswers) {
  testing_support::TempRoot root;
  const AnswerFile& file = GetParam();
  root.writeFile("/etc/answers.json", file.content, 0600);
  std::string path = root.path("/etc/answers.json");
  // chmod ignores the umask, so modes such as 0620 are set exactly as the case gives them.
  ASSERT_EQ(chmod(path.c_str(), file.mode), 0);
  ASSERT_EQ(chown(path.c_str(), file.owner, 0), 0);
  if (file.link) {
    ASSERT_EQ(symlink(path.c_str(), root.path("/etc/link.json").c_str()), 0);
    path = root.path("/etc/link.json");
  }
  std::string error;
  auto responder = Responder::load(path, &error);
  EXPECT_EQ(responder != nullptr, file.loads) << error;
  if (!file.loads) {
    EXPECT_FALSE(error.empty());
  }
}

const std::string kAnswers =
    R"({"answers": [{"action": "ok", "user": "alice", "password": "pw"}, {"action": "cancel"}]})";

// Each refused case departs from RootOnly in one respect (mode, owner, link or content), so its
// refusal points at that one check.
INSTANTIATE_TEST_SUITE_P(
    Files, ResponderFiles,
    ::testing::Values(AnswerFile{"RootOnly", kAnswers, 0600, 0, false, true},
                      AnswerFile{"RootReadOnly", kAnswers, 0400, 0, false, true},
                      AnswerFile{"OthersRead", kAnswers, 0604, 0, false, false},
                      AnswerFile{"GroupWrites", kAnswers, 0620, 0, false, false},
                      AnswerFile{"NotRoots", kAnswers, 0600, 65534, false, false},
                      AnswerFile{"ThroughALink", kAnswers, 0600, 0, true, false},
                      AnswerFile{"NotJson", "answers", 0600, 0, false, false},
                      AnswerFile{"NoList", R"({"answer": []})", 0600, 0, false, false},
                      AnswerFile{"UnknownAction", R"({"answers": [{"action": "maybe"}]})", 0600, 0,
                                 false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Responder, AnswersComeInOrderUntilUsedUp) {
  testing_support::TempRoot root;
  root.writeFile("/etc/answers.json", kAnswers, 0600);
  auto responder = Responder::load(root.path("/etc/answers.json"), nullptr);
  ASSERT_NE(responder, nullptr);
  auto first = responder->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->user, "alice");
  EXPECT_EQ(first->password, "pw");
  auto second = responder->next();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->ok);
  // The file lists two answers, so the third call finds none.
  EXPECT_FALSE(responder->next().has_value());
}

}  // namespace
}  // namespace platform::authorization
