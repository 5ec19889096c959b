/*
 * Checks how messages turn into string maps and back, and which of them can be replied to. The
 * reply case goes through the frame layer, since a message gets its kind and id from a received
 * frame, and it follows the request's id into the encoded reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/xpc/frame.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc {
namespace {

using namespace std::string_literals;

TEST(DecodeTest, KeepsOnlyStringsCutAtNulAndRepaired) {
  Message m;
  m.set("cmd", int64_t{7});
  m.set("flag", true);
  m.set("blob", Data{1, 2, 3});
  m.set("none", Null{});
  m.set("user", "alice"s);
  // The s suffix keeps all five characters; as a plain C string the literal would already end at
  // the NUL.
  m.set("cut", "ab\0cd"s);
  m.set("bad",
        "x\xff"s
        "y");
  m.set("k\0ey"s, "v"s);
  m.set("empty", ""s);
  EXPECT_EQ(
      decode(m),
      (StringMap{
          {"user", "alice"}, {"cut", "ab"}, {"bad", "x\xEF\xBF\xBDy"}, {"k", "v"}, {"empty", ""}}));
}

TEST(EncodeTest, StoresStringsCutAtNul) {
  Message m = encode({{"cmd", "status"}, {"pw", "se\0cret"s}, {"k\0x"s, "v"}});
  EXPECT_EQ(m.kind(), MessageKind::Plain);
  ASSERT_EQ(m.entries().size(), 3u);
  EXPECT_EQ(std::get<std::string>(*m.find("cmd")), "status");
  EXPECT_EQ(std::get<std::string>(*m.find("pw")), "se");
  EXPECT_EQ(std::get<std::string>(*m.find("k")), "v");
}

TEST(CreateReplyTest, OnlyForReceivedMessagesThatWantOne) {
  EXPECT_FALSE(encode({{"cmd", "x"}}).createReply().has_value());

  auto received = [](detail::FrameKind kind) {
    detail::Frame frame;
    frame.kind = kind;
    // 41 must come back as inReplyTo, while the reply's own id is the 5 given to encodeMessage;
    // different numbers would show a mix-up.
    frame.id = 41;
    return detail::toMessage(std::move(frame));
  };
  EXPECT_FALSE(received(detail::FrameKind::Plain).createReply().has_value());
  EXPECT_FALSE(received(detail::FrameKind::Reply).createReply().has_value());
  auto reply = received(detail::FrameKind::WantsReply).createReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind(), MessageKind::Reply);
  // Sent, the reply names its request.
  auto bytes = detail::encodeMessage(*reply, detail::FrameKind::Reply, 5);
  ASSERT_TRUE(bytes.has_value());
  // The body starts after the first four bytes of the encoded message.
  auto frame = detail::decodeBody(std::string_view(*bytes).substr(4));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->inReplyTo, 41u);
  EXPECT_EQ(frame->id, 5u);
}

}  // namespace
}  // namespace platform::xpc
