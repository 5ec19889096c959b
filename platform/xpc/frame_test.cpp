/*
 * Checks the frame encoder and decoder against bodies assembled byte by byte. One test pins the
 * encoder's exact output, one sends the value types through both directions, and the rest probe
 * the size cap, the greeting frame and bodies that must be refused.
 */
#include "platform/xpc/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::xpc::detail {
namespace {

using namespace std::string_literals;

// Builds a frame body by hand, so the tests do not lean on the encoder they check.
struct Body {
  std::string bytes;
  Body& u8(uint8_t v) {
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  Body& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Body& u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) bytes.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Body& raw(std::string_view s) {
    bytes.append(s);
    return *this;
  }
  // Writes the 22 header bytes in wire order. Nothing is checked, so a test can state kinds, ids
  // and counts that contradict one another or the entries that follow.
  Body& header(uint8_t kind, uint64_t id, uint64_t inReplyTo, uint32_t count, uint8_t version = 1) {
    return u8(version).u8(kind).u64(id).u64(inReplyTo).u32(count);
  }
  // Both lengths are taken from the arguments, so a test that needs a false length spells the
  // entry out with u8, u32 and raw.
  Body& entry(uint8_t type, std::string_view key, std::string_view value) {
    return u8(type)
        .u32(static_cast<uint32_t>(key.size()))
        .raw(key)
        .u32(static_cast<uint32_t>(value.size()))
        .raw(value);
  }
};

TEST(FrameTest, EncodesTheDocumentedLayout) {
  Entries entries;
  entries["cmd"] = "hi"s;
  // Eight different bytes in the id make any slip in byte order show.
  auto bytes = encodeFrame(FrameKind::WantsReply, 0x0102030405060708ull, 0, entries);
  ASSERT_TRUE(bytes.has_value());
  std::string body = Body().header(2, 0x0102030405060708ull, 0, 1).entry(1, "cmd", "hi").bytes;
  EXPECT_EQ(*bytes, Body().u32(static_cast<uint32_t>(body.size())).raw(body).bytes);
}

TEST(FrameTest, RoundTripsEveryValueType) {
  // The values aim at the edges: a NUL inside a string, a negative integer, both bools, the byte
  // 255, and an empty key with an empty value.
  Entries entries;
  entries["s"] = "text\0with nul"s;
  entries["i"] = int64_t{-2};
  entries["t"] = true;
  entries["f"] = false;
  entries["d"] = Data{0, 255, 7};
  entries["n"] = Null{};
  entries[""] = ""s;
  auto bytes = encodeFrame(FrameKind::Reply, 9, 3, entries);
  ASSERT_TRUE(bytes.has_value());
  // The prefix counts the body only, not its own 4 bytes.
  EXPECT_EQ(readLength(*bytes), bytes->size() - 4);
  auto frame = decodeBody(std::string_view(*bytes).substr(4));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, FrameKind::Reply);
  EXPECT_EQ(frame->id, 9u);
  EXPECT_EQ(frame->inReplyTo, 3u);
  EXPECT_EQ(frame->entries, entries);
}

TEST(FrameTest, RefusesToEncodeOverTheCap) {
  Entries entries;
  // A value as large as the cap is already too much once header and key are added.
  entries["big"] = std::string(kMaxFrameBody, 'x');
  EXPECT_FALSE(encodeFrame(FrameKind::Plain, 1, 0, entries).has_value());
  // The cap less the 22-byte header, the 9 fixed bytes of an entry and the 3 of "big" leaves
  // 4194270 bytes of value. The body is then exactly 4194304, which still passes.
  entries["big"] = std::string(kMaxFrameBody - kFrameHeader - 9 - 3, 'x');
  auto fits = encodeFrame(FrameKind::Plain, 1, 0, entries);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 4 + kMaxFrameBody);
}

TEST(FrameTest, DecodesHello) {
  auto frame = decodeBody(Body().header(0, 0, 0, 0).bytes);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, FrameKind::Hello);
}

TEST(FrameTest, RefusesMalformedBodies) {
  struct Case {
    const char* what;
    std::string body;
  };
  // The entries of the duplicate-key case are both valid alone, so only the repeat can refuse
  // them. In the last case 12 bytes follow the header; 12 / 9 allows the count of 1, so the
  // refusal comes from reading a value of 0xFFFFFFF0 bytes when 2 are left.
  const Case cases[] = {
      {"empty", ""},
      {"short header", Body().u8(1).u8(1).u64(1).bytes},
      {"version 2", Body().header(1, 1, 0, 0, 2).bytes},
      {"unknown kind", Body().header(5, 1, 0, 0).bytes},
      {"refusal with an id", Body().header(4, 1, 0, 0).bytes},
      {"hello with an id", Body().header(0, 1, 0, 0).bytes},
      {"hello with entries", Body().header(0, 0, 0, 1).entry(1, "a", "b").bytes},
      {"message without id", Body().header(1, 0, 0, 0).bytes},
      {"request naming a request", Body().header(2, 1, 1, 0).bytes},
      {"reply naming nothing", Body().header(3, 1, 0, 0).bytes},
      {"unknown type 0", Body().header(1, 1, 0, 1).entry(0, "a", "").bytes},
      {"unknown type 6", Body().header(1, 1, 0, 1).entry(6, "a", "").bytes},
      {"int64 of 7 bytes", Body().header(1, 1, 0, 1).entry(2, "a", "1234567").bytes},
      {"bool of 2 bytes", Body().header(1, 1, 0, 1).entry(3, "a", "\1\1").bytes},
      {"bool of value 2", Body().header(1, 1, 0, 1).entry(3, "a", "\2").bytes},
      {"null with bytes", Body().header(1, 1, 0, 1).entry(5, "a", "x").bytes},
      {"duplicate key",
       Body().header(1, 1, 0, 2).entry(1, "cmd", "a").entry(2, "cmd", "12345678").bytes},
      {"fewer entries than counted", Body().header(1, 1, 0, 2).entry(1, "a", "b").bytes},
      {"count far beyond the body", Body().header(1, 1, 0, 0xFFFFFFFF).entry(1, "a", "b").bytes},
      {"trailing bytes", Body().header(1, 1, 0, 1).entry(1, "a", "b").raw("z").bytes},
      {"key longer than the body", Body().header(1, 1, 0, 1).u8(1).u32(1000).raw("ab").bytes},
      {"value longer than the body",
       Body().header(1, 1, 0, 1).u8(1).u32(1).raw("a").u32(0xFFFFFFF0).raw("ab").bytes},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeBody(c.body).has_value()) << c.what;
}

}  // namespace
}  // namespace platform::xpc::detail
