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

TEST(InteractiveSlot, WaitersGetTheSlotInTheOrderTheyCame) {
  InteractiveSlot slot;
  ASSERT_TRUE(slot.acquire(-1));
  std::promise<void> secondIn, thirdIn;
  std::thread second([&] {
    EXPECT_TRUE(slot.acquire(-1));
    secondIn.set_value();
  });
  ASSERT_TRUE(waitUntil([&] { return slot.waiting() == 1; }));
  std::thread third([&] {
    EXPECT_TRUE(slot.acquire(-1));
    thirdIn.set_value();
  });
  ASSERT_TRUE(waitUntil([&] { return slot.waiting() == 2; }));

  slot.release();
  secondIn.get_future().wait();
  EXPECT_EQ(slot.waiting(), 1u) << "the third still waits";
  slot.release();
  thirdIn.get_future().wait();
  second.join();
  third.join();
  slot.release();
  EXPECT_TRUE(slot.acquire(-1)) << "free again";
}

TEST(InteractiveSlot, WaiterWhoseClientLeavesGivesUp) {
  InteractiveSlot slot;
  ASSERT_TRUE(slot.acquire(-1));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto waiter = std::async(std::launch::async, [&] { return slot.acquire(pair[0]); });
  ASSERT_TRUE(waitUntil([&] { return slot.waiting() == 1; }));
  close(pair[1]);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(slot.waiting(), 0u);
  close(pair[0]);
  slot.release();
  EXPECT_TRUE(slot.acquire(-1));
}

TEST(InteractiveSlot, SlotHandedToAGoneWaiterPassesOn) {
  InteractiveSlot slot;
  ASSERT_TRUE(slot.acquire(-1));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto gone = std::async(std::launch::async, [&] { return slot.acquire(pair[0]); });
  ASSERT_TRUE(waitUntil([&] { return slot.waiting() == 1; }));
  auto next = std::async(std::launch::async, [&] { return slot.acquire(-1); });
  ASSERT_TRUE(waitUntil([&] { return slot.waiting() == 2; }));
  // Whichever the first waiter notices first, the slot ends with the second.
  close(pair[1]);
  slot.release();
  EXPECT_FALSE(gone.get());
  EXPECT_TRUE(next.get());
  close(pair[0]);
}

struct AnswerFile {
  const char* name;
  std::string content;
  mode_t mode;
  uid_t owner;
  bool link;
  bool loads;
};
void PrintTo(const AnswerFile& value, std::ostream* os) { *os << value.name; }

class ResponderFiles : public ::testing::TestWithParam<AnswerFile> {};

TEST_P(ResponderFiles, OnlyRootOnlyFilesArmAnswers) {
  testing_support::TempRoot root;
  const AnswerFile& file = GetParam();
  root.writeFile("/etc/answers.json", file.content, 0600);
  std::string path = root.path("/etc/answers.json");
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
  EXPECT_FALSE(responder->next().has_value());
}

}  // namespace
}  // namespace platform::authorization
