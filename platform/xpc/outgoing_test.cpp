/*
 * Checks the buffer between a connection and its socket: the order of held and sent bytes, the
 * hold's time limit, the size cap and failed or partial writes. Times are passed in by hand, so
 * nothing sleeps, and writes go to a real socket pair.
 */
#include "platform/xpc/outgoing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::xpc::detail {
namespace {

using namespace std::chrono_literals;

// Takes only what has already arrived: MSG_DONTWAIT ends the loop instead of blocking on an empty
// socket.
std::string readAll(int fd) {
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      // A test that closes an end itself sets it to -1, so it is not closed twice.
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(OutgoingTest, AHeldHelloGoesAheadOfWhatWasSentBeforeAndLeavesWithTheFirstSend) {
  Outgoing out;
  EXPECT_EQ(out.add("early"), Outgoing::Added::First);
  out.holdHello("HELLO");
  EXPECT_TRUE(out.held());
  out.requestCame();
  out.waitForReply(Clock::TimePoint{} + 1s);
  // Held since 1 s with a 10 ms limit: still waiting at 1.009 s, expired at exactly 1.010 s.
  EXPECT_FALSE(out.holdExpired(Clock::TimePoint{} + 1s + Outgoing::kHelloHold - 1ms));
  EXPECT_TRUE(out.holdExpired(Clock::TimePoint{} + 1s + Outgoing::kHelloHold));
  // The reply: nothing waits but the held hello, so the whole goes now, in one write.
  EXPECT_EQ(out.add("reply"), Outgoing::Added::First);
  EXPECT_FALSE(out.held());
  EXPECT_FALSE(out.waitsForReply());
  EXPECT_FALSE(out.release());
  Pair pair;
  // No value means no failure, not that all was written; empty() tells that.
  EXPECT_FALSE(out.writeTo(pair.fds[0]));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(readAll(pair.fds[1]), "HELLOearlyreply");
}

TEST(OutgoingTest, ReleaseEndsTheHoldOnce) {
  Outgoing out;
  out.holdHello("HELLO");
  out.waitForReply(Clock::TimePoint{});
  EXPECT_TRUE(out.release());
  EXPECT_FALSE(out.waitsForReply());
  EXPECT_FALSE(out.release());
  // release only lifts the hold: the hello is still unwritten, so new bytes queue behind it.
  EXPECT_EQ(out.add("more"), Outgoing::Added::Behind);
}

TEST(OutgoingTest, TooMuchWaitingDropsEverything) {
  Outgoing out;
  // Exactly kMaxBytes still fits; one byte more drops the lot.
  EXPECT_EQ(out.add(std::string(Outgoing::kMaxBytes, 'x')), Outgoing::Added::First);
  EXPECT_EQ(out.add("y"), Outgoing::Added::Overflow);
  EXPECT_TRUE(out.empty());
}

TEST(OutgoingTest, AFailedWriteDropsEverythingAndSaysWhy) {
  Outgoing out;
  out.add("bytes");
  Pair pair;
  ::close(pair.fds[1]);
  pair.fds[1] = -1;
  const auto failed = out.writeTo(pair.fds[0]);
  ASSERT_TRUE(failed);
  // The write passes MSG_NOSIGNAL, so the closed peer shows up as EPIPE rather than a SIGPIPE
  // ending the test.
  EXPECT_EQ(failed->error, EPIPE);
  EXPECT_EQ(failed->reason, "write failed: Broken pipe");
  EXPECT_TRUE(out.empty());
}

TEST(OutgoingTest, WhatTheSocketCannotTakeWaits) {
  Outgoing out;
  Pair pair;
  // 8 MiB is meant to exceed what the socket buffers while nobody reads, yet stays below the 64
  // MiB cap.
  const std::string big(8u << 20, 'z');
  out.add(big);
  EXPECT_FALSE(out.writeTo(pair.fds[0]));
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.add("tail"), Outgoing::Added::Behind);
}

}  // namespace
}  // namespace platform::xpc::detail
