/*
 * Checks that a reply reaches its own request once, that a forgotten request stays silent, and
 * that failing everything reaches both waiting slots and queued handlers. Most tests run on one
 * thread: a slot is filled inside complete() or failAll(), so its result can be read right after
 * the call.
 */
#include "platform/xpc/pending_replies.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace platform::xpc::detail {
namespace {

// With a slot set, completion stores the event there and never touches the queue, so null is fine
// for it. The test keeps its own share of the slot, as the map's entry goes away on completion.
std::shared_ptr<SyncSlot> waitingCaller(PendingReplies& replies, uint64_t id) {
  auto slot = std::make_shared<SyncSlot>();
  replies.add(id, PendingReply{nullptr, {}, slot});
  return slot;
}

Message withValue(const std::string& value) {
  Message message;
  message.set("v", value);
  return message;
}

TEST(PendingRepliesTest, EachMessageHasItsOwnId) {
  PendingReplies replies;
  const uint64_t first = replies.nextId();
  EXPECT_EQ(replies.nextId(), first + 1);
}

TEST(PendingRepliesTest, AReplyIsCompletedOnceForItsOwnRequest) {
  PendingReplies replies;
  auto one = waitingCaller(replies, 1);
  auto two = waitingCaller(replies, 2);
  EXPECT_TRUE(replies.complete(2, withValue("two")));
  EXPECT_FALSE(one->result);
  ASSERT_TRUE(two->result);
  EXPECT_EQ(std::get<std::string>(*std::get<Message>(*two->result).find("v")), "two");
  // A second reply to the same request, or one for nobody, is dropped.
  EXPECT_FALSE(replies.complete(2, withValue("again")));
  EXPECT_FALSE(replies.complete(9, withValue("nobody")));
  EXPECT_EQ(std::get<std::string>(*std::get<Message>(*two->result).find("v")), "two");
}

TEST(PendingRepliesTest, AForgottenRequestIsNeverCompleted) {
  PendingReplies replies;
  auto slot = waitingCaller(replies, 1);
  EXPECT_TRUE(replies.forget(1));
  EXPECT_FALSE(replies.forget(1));
  EXPECT_FALSE(replies.complete(1, withValue("late")));
  // The entry left the map in forget(), so failing the rest must not reach this slot either.
  replies.failAll(Error{ErrorKind::Invalid, "connection invalid"});
  EXPECT_FALSE(slot->result);
}

TEST(PendingRepliesTest, FailAllGivesEveryWaiterTheError) {
  PendingReplies replies;
  auto slot = waitingCaller(replies, 1);
  dispatch::SerialQueue queue("pending-replies-test");
  std::promise<Event> handled;
  replies.add(2, PendingReply{&queue, [&](const Event& e) { handled.set_value(e); }, nullptr});
  replies.failAll(Error{ErrorKind::Interrupted, "connection interrupted"});
  ASSERT_TRUE(slot->result);
  EXPECT_EQ(std::get<Error>(*slot->result).kind, ErrorKind::Interrupted);
  auto future = handled.get_future();
  // The handler runs as a task of the queue, not inside failAll(), so the test has to wait; the
  // limit turns a lost handler into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Event event = future.get();
  EXPECT_EQ(std::get<Error>(event).description, "connection interrupted");
  // Nothing is owed any more.
  EXPECT_FALSE(replies.complete(1, withValue("late")));
  EXPECT_FALSE(replies.complete(2, withValue("late")));
}

}  // namespace
}  // namespace platform::xpc::detail
