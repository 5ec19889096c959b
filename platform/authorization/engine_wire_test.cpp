/*
 * Checks the wire format with round trips through memory and a Unix socket pair, and with
 * hand-built bytes that must be refused. One sample frame, with a repeated key, raw bytes, an
 * empty value and a negative number, serves most tests. It is compared field by field because
 * order is part of the format.
 */
#include "platform/authorization/engine_wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace platform::authorization::wire {
namespace {

Frame sample() {
  Frame frame("copyRights");
  frame.add("right", "system.login.console");
  frame.add("right", "authenticate");
  // The explicit length keeps all four bytes; built from the literal alone, the string would end
  // at the NUL after "a".
  frame.add("value", std::string("a\0b\xff", 4));
  frame.add("empty", "");
  frame.addInt("flags", -60008);
  return frame;
}

bool sameFields(const Frame& a, const Frame& b) {
  if (a.fields().size() != b.fields().size()) return false;
  for (size_t i = 0; i < a.fields().size(); ++i) {
    if (a.fields()[i].key != b.fields()[i].key || a.fields()[i].value != b.fields()[i].value) {
      return false;
    }
  }
  return true;
}

// A connected pair in which tests write to `fds[0]` and read from `fds[1]`. A test that closes an
// end itself sets it to -1, so that TearDown does not close that number again.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void writeRaw(std::string_view bytes) {
    ASSERT_EQ(write(fds[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fds[2] = {-1, -1};
};

TEST(EngineWire, FramesKeepRepeatedKeysBinaryValuesAndOrder) {
  auto bytes = encode(sample());
  ASSERT_TRUE(bytes.has_value());
  auto decoded = decodeBody(std::string_view(*bytes).substr(4));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(sameFields(*decoded, sample()));
  EXPECT_EQ(decoded->op(), "copyRights");
  EXPECT_EQ(decoded->all("right"),
            (std::vector<std::string_view>{"system.login.console", "authenticate"}));
  EXPECT_EQ(decoded->get("value"), std::string_view("a\0b\xff", 4));
  EXPECT_EQ(decoded->getInt("flags"), -60008);
  EXPECT_EQ(decoded->get("missing"), std::nullopt);
}

TEST(EngineWire, IntegersMustBeWholeDecimals) {
  // In turn: nothing to parse, trailing text, a leading space, a fraction, and a value too large
  // for int64_t.
  for (const char* text : {"", "12x", " 1", "1.0", "99999999999999999999"}) {
    Frame frame;
    frame.add("n", text);
    EXPECT_EQ(frame.getInt("n"), std::nullopt) << text;
  }
}

TEST(EngineWire, EveryTruncatedBodyIsRefusedUnlessItEndsOnAField) {
  auto bytes = encode(sample());
  ASSERT_TRUE(bytes.has_value());
  std::string_view body = std::string_view(*bytes).substr(4);
  // Field boundaries of the sample: where a shorter body is still a whole frame.
  std::vector<size_t> boundaries = {0};
  // Kept in a variable because fields() returns a reference into the frame, which a temporary
  // would not keep alive through the loop.
  const Frame frame = sample();
  for (const Field& f : frame.fields()) {
    boundaries.push_back(boundaries.back() + 2 + f.key.size() + 4 + f.value.size());
  }
  for (size_t cut = 0; cut < body.size(); ++cut) {
    bool boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    EXPECT_EQ(decodeBody(body.substr(0, cut)).has_value(), boundary) << "cut at " << cut;
  }
}

TEST(EngineWire, ItemsCarryKeyFlagsAndBytes) {
  auto item = unpackItem(packItem("password", 1, std::string("pw\0", 3)));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->key, "password");
  EXPECT_EQ(item->flags, 1u);
  EXPECT_EQ(item->value, std::string("pw\0", 3));
  // The header announces a key of 9 bytes, but only 3 follow it.
  EXPECT_EQ(unpackItem(std::string("\0\0\0\1\0\0\0\x09key", 11)), std::nullopt)
      << "a key longer than the item";
  EXPECT_EQ(unpackItem("short"), std::nullopt);
}

TEST(EngineWire, FramesOverTheCapAreNeverMade) {
  Frame frame;
  // The value alone just fits the cap; the 9 bytes of lengths and key push the body over it.
  frame.add("big", std::string(kMaxFrameBody, 'x'));
  EXPECT_EQ(encode(frame), std::nullopt);
}

TEST_F(SocketPair, ReadsWhatWasWrittenAndTellsAnEndFromABreak) {
  ASSERT_EQ(writeFrame(fds[0], sample()), Io::Ok);
  Frame read;
  ASSERT_EQ(readFrame(fds[1], read), Io::Ok);
  EXPECT_TRUE(sameFields(read, sample()));

  auto bytes = encode(sample());
  // The whole prefix and 6 bytes of the body, so the reader knows how much is still owed when the
  // end comes.
  writeRaw(std::string_view(*bytes).substr(0, 10));
  close(fds[0]);
  fds[0] = -1;
  EXPECT_EQ(readFrame(fds[1], read), Io::Failed) << "ended inside a frame";
  // The failed read used up those 6 bytes, so this one meets the end before its first byte.
  EXPECT_EQ(readFrame(fds[1], read), Io::Closed) << "ended between frames";
}

TEST_F(SocketPair, OversizedOrUndecodableFramesAreMalformed) {
  writeRaw(std::string("\x00\x20\x00\x01", 4));  // 2 MiB announced
  Frame read;
  EXPECT_EQ(readFrame(fds[1], read), Io::Malformed);

  // No body followed the oversized prefix, so the stream is empty again and this frame starts
  // cleanly.
  writeRaw(std::string("\x00\x00\x00\x03\x00\x09k", 7));  // a key longer than the body
  EXPECT_EQ(readFrame(fds[1], read), Io::Malformed);
}

TEST(EngineWire, TakeFrameWaitsForWholeFrames) {
  std::string first = *encode(sample());
  std::string second = *encode(Frame("end"));
  std::string buffer = first.substr(0, first.size() - 1);
  // Starts as true to show that takeFrame resets it even when it returns no frame.
  bool malformed = true;
  EXPECT_EQ(takeFrame(buffer, malformed), std::nullopt);
  EXPECT_FALSE(malformed);
  EXPECT_EQ(buffer.size(), first.size() - 1) << "nothing taken from a partial frame";

  // Adds the missing last byte and a whole second frame at once, so the first take must leave the
  // second frame intact.
  buffer += first.back() + second;
  auto one = takeFrame(buffer, malformed);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(sameFields(*one, sample()));
  auto two = takeFrame(buffer, malformed);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->op(), "end");
  EXPECT_TRUE(buffer.empty());

  // The length 0x7f000000 is over the cap, so the prefix alone settles it without waiting for a
  // body.
  buffer = std::string("\x7f\x00\x00\x00", 4);
  EXPECT_EQ(takeFrame(buffer, malformed), std::nullopt);
  EXPECT_TRUE(malformed);
}

}  // namespace
}  // namespace platform::authorization::wire
