/*
 * Drives the reader over a real Unix socket pair, with the test process as its own peer so that
 * the kernel's credentials match. The cases cover frames split over reads, the timing of an
 * unfinished frame, lengths and bodies that must be refused, and read results other than data.
 * Times are passed in as made-up points, so nothing has to sleep.
 */
#include "platform/xpc/frame_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/xpc/support.h"
#include "testing/support/pass_descriptor.h"

namespace platform::xpc::detail {
namespace {

using namespace std::chrono_literals;

// A connected pair: the reader reads `in`, the test writes to `out` as the peer.
struct Pair {
  int in = -1;
  int out = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    in = fds[0];
    out = fds[1];
    // readFrom refuses bytes that come without credentials, so they are switched on before
    // anything is written.
    EXPECT_TRUE(enablePassCred(in));
  }
  ~Pair() {
    ::close(in);
    // A test that closes this end itself sets it to -1, so that the number is not closed twice.
    if (out >= 0) ::close(out);
  }
  void write(const std::string& bytes) const {
    ASSERT_EQ(::send(out, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
};

PeerCredentials self() { return PeerCredentials{::getpid(), ::getuid(), ::getgid()}; }

// One string entry under "k" makes a body of 22 + 10 bytes plus the value, so "one" gives 35 and a
// whole frame of 39.
std::string frameWith(const std::string& value) {
  return *encodeFrame(FrameKind::Plain, 7, 0, {{"k", Value(value)}});
}

TEST(FrameReaderTest, AFrameSplitOverTwoReadsComesOutOnceWhole) {
  Pair pair;
  FrameReader reader;
  const std::string first = frameWith("one");
  const std::string second = frameWith("two");
  // The first chunk holds one whole frame and 10 bytes of the next: its 4-byte prefix and 6 bytes
  // of body.
  pair.write(first + second.substr(0, 10));
  ASSERT_EQ(reader.readFrom(pair.in, self()).type, ReadResult::Type::Data);
  auto next = reader.next();
  ASSERT_TRUE(next.frame);
  EXPECT_EQ(std::get<std::string>(next.frame->entries.at("k")), "one");
  EXPECT_EQ(next.size, first.size() - 4);
  next = reader.next();
  EXPECT_FALSE(next.frame);
  EXPECT_TRUE(next.error.empty());
  const auto t0 = Clock::TimePoint{} + 1s;
  // The unfinished frame began in this chunk: it is timed from when the chunk was read.
  EXPECT_TRUE(reader.finishChunk(t0, true));
  // The limit is inclusive: 1 ms short of five seconds is still in time, exactly five is overdue.
  EXPECT_FALSE(reader.overdue(t0 + FrameReader::kFrameTime - 1ms));
  EXPECT_TRUE(reader.overdue(t0 + FrameReader::kFrameTime));

  pair.write(second.substr(10));
  ASSERT_EQ(reader.readFrom(pair.in, self()).type, ReadResult::Type::Data);
  next = reader.next();
  ASSERT_TRUE(next.frame);
  EXPECT_EQ(std::get<std::string>(next.frame->entries.at("k")), "two");
  EXPECT_FALSE(reader.next().frame);
  // The buffer is empty now, which clears the start time whatever read time is given.
  EXPECT_FALSE(reader.finishChunk(t0 + 2s, true));
  EXPECT_FALSE(reader.timing());
}

TEST(FrameReaderTest, MoreOfAnUnfinishedFrameKeepsItsStartTime) {
  Pair pair;
  FrameReader reader;
  // The body is 22 + 10 + 100 = 132 bytes and the frame 136, so two pieces of 20 leave it
  // unfinished.
  const std::string frame = frameWith(std::string(100, 'x'));
  const auto t0 = Clock::TimePoint{} + 1s;
  pair.write(frame.substr(0, 20));
  ASSERT_EQ(reader.readFrom(pair.in, self()).type, ReadResult::Type::Data);
  EXPECT_FALSE(reader.next().frame);
  EXPECT_TRUE(reader.finishChunk(t0, true));
  pair.write(frame.substr(20, 20));
  ASSERT_EQ(reader.readFrom(pair.in, self()).type, ReadResult::Type::Data);
  EXPECT_FALSE(reader.next().frame);
  // No frame was taken and a start is already set, so the later time is ignored; had it restarted
  // the clock, the frame would not be overdue until t0 + 9s.
  EXPECT_FALSE(reader.finishChunk(t0 + 4s, true));
  EXPECT_TRUE(reader.overdue(t0 + FrameReader::kFrameTime));
}

TEST(FrameReaderTest, AClientDoesNotTimeFrames) {
  Pair pair;
  FrameReader reader;
  pair.write(frameWith("one").substr(0, 10));
  ASSERT_EQ(reader.readFrom(pair.in, self()).type, ReadResult::Type::Data);
  EXPECT_FALSE(reader.next().frame);
  // Bytes are left over, yet with timing off no start is recorded.
  EXPECT_FALSE(reader.finishChunk(Clock::TimePoint{}, false));
  EXPECT_FALSE(reader.timing());
}

TEST(FrameReaderTest, BadFramesAreErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The lengths sit around the limits: 1 is below the 22-byte header, 0x00400001 is one byte over
  // 4 MiB, and 0x16 is exactly 22, so that body does get decoded and fails on its version, 9.
  const Case cases[] = {
      {"too short for a header", std::string("\0\0\0\1", 4) + "x", "a frame of 1 bytes"},
      {"over the cap", std::string("\0\x40\0\1", 4), "a frame of 4194305 bytes"},
      {"malformed body", std::string("\0\0\0\x16", 4) + std::string(22, '\x09'),
       "a malformed frame"},
  };
  for (const auto& c : cases) {
    Pair pair;
    FrameReader reader;
    pair.write(c.bytes);
    ASSERT_EQ(reader.readFrom(pair.in, self()).type, ReadResult::Type::Data) << c.name;
    const auto next = reader.next();
    EXPECT_FALSE(next.frame) << c.name;
    EXPECT_EQ(next.error, c.error) << c.name;
  }
}

TEST(FrameReaderTest, WhatTheReadFindsBesidesData) {
  {
    Pair pair;
    FrameReader reader;
    EXPECT_EQ(reader.readFrom(pair.in, self()).type, ReadResult::Type::Again);
    ::close(pair.out);
    pair.out = -1;
    EXPECT_EQ(reader.readFrom(pair.in, self()).type, ReadResult::Type::End);
  }
  {
    // Bytes that carry credentials other than the admitted peer's.
    Pair pair;
    FrameReader reader;
    pair.write("x");
    PeerCredentials other = self();
    // One differing field is enough, though uid and gid still match.
    other.pid += 1;
    const auto result = reader.readFrom(pair.in, other);
    EXPECT_EQ(result.type, ReadResult::Type::Foreign);
    EXPECT_EQ(result.reason, "bytes came from another process than the peer");
  }
  {
    // A descriptor passed along: closed, and the connection is broken.
    Pair pair;
    FrameReader reader;
    int passed = ::dup(STDIN_FILENO);
    ASSERT_GE(passed, 0);
    ASSERT_TRUE(testing_support::passDescriptor(pair.out, passed));
    ::close(passed);
    const auto result = reader.readFrom(pair.in, self());
    EXPECT_EQ(result.type, ReadResult::Type::Foreign);
    EXPECT_EQ(result.reason, "the peer passed descriptors");
  }
}

}  // namespace
}  // namespace platform::xpc::detail
