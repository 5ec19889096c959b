/*
 * Exercises the socket classes and the plain calls beneath them over real loopback connections,
 * with no fakes. Most transfer tests start from connectPair, which listens on a system-chosen
 * port, connects to it and accepts the other end. The two ends differ: the connecting descriptor
 * is non-blocking, the accepted one blocking, and several expectations rest on that. Tests that
 * alter process-wide state, such as descriptor 0 or the descriptor limit, put it back before they
 * end.
 */
#include "overlay/sockets/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "overlay/sockets/ytcpsocket.h"

namespace duzevizuvu::sockets {
namespace {

constexpr char kLoopback[] = "127.0.0.1";

// The count includes the descriptor that the directory walk itself opens, so results are only good
// for comparing with each other, not as absolute numbers.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The local port of a connected descriptor, in host order.
int localPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A loopback port that nothing listens on.
int32_t closedPort() {
  // Listening on port 0 gets a free number from the system. The destructor closes the listener but
  // the number has already been copied out, so a connect to it should be refused.
  TCPServer probe(kLoopback, 0);
  EXPECT_TRUE(probe.listen().isSuccess());
  return probe.port;  // closed when the probe goes
}

// Both ports start at 0; connectPair copies the server's real port into the client once listen()
// has learned it.
struct Pair {
  TCPServer server{kLoopback, 0};
  TCPClient client{kLoopback, 0};
  std::optional<TCPClient> accepted;
};

// A failed ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop as well. Connecting before accepting works on one thread because the kernel finishes the
// handshake for a listening socket and queues the connection.
void connectPair(Pair& p) {
  ASSERT_TRUE(p.server.listen().isSuccess());
  p.client.port = p.server.port;
  ASSERT_TRUE(p.client.connect(5).isSuccess());
  p.accepted = p.server.accept(5);
  ASSERT_TRUE(p.accepted);
}

TEST(TcpSocket, AServerOnPortZeroLearnsItsPortAndTalksBothWays) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  EXPECT_GT(p.server.port, 0);
  EXPECT_EQ(p.server.port, ytcpsocket_port(*p.server.fd));
  // The peer's address and port as the client sees its own end, port in host order.
  EXPECT_EQ(p.accepted->address, "127.0.0.1");
  EXPECT_EQ(p.accepted->port, localPort(*p.client.fd));

  // The explicit 13 (5 + 1 + 7) carries the view past the NUL; built from the literal alone it
  // would end at "hello" and the cut in send() would go untested.
  ASSERT_TRUE(p.client.send(std::string_view("hello\0ignored", 13)).isSuccess());
  auto got = p.accepted->read(64, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("hello"));

  const std::byte reply[] = {std::byte{1}, std::byte{0}, std::byte{255}};
  ASSERT_TRUE(p.accepted->send(std::span<const std::byte>(reply)).isSuccess());
  ASSERT_TRUE(p.accepted->send(bytes("xyz")).isSuccess());
  // Wait for all six bytes, then read them in two partial reads.
  for (int i = 0; i < 500 && p.client.bytesAvailable().value_or(0) < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(p.client.bytesAvailable(), 6);
  // TCP keeps no message borders: a read of 4 takes the three reply bytes and the first letter of
  // the next send, leaving 2 of the 6.
  auto first = p.client.read(4, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<uint8_t>{1, 0, 255, 'x'}));
  EXPECT_EQ(p.client.bytesAvailable(), 2);
  auto rest = p.client.read(100, 5);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, bytes("yz"));
}

TEST(TcpSocket, ALargeSendOnTheNonBlockingClientArrivesWhole) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  // Far more than the socket buffers hold: the first writes stop part-way.
  std::vector<uint8_t> data(16u << 20);
  // The uint8_t counter wraps after 255, so the data repeats 0 to 255 and misplaced bytes can show
  // up in the comparison.
  std::iota(data.begin(), data.end(), uint8_t{0});
  std::vector<uint8_t> received;
  // The reader has to run alongside the send, which waits without limit for buffer room; on a
  // single thread the send would never finish.
  std::thread reader([&] {
    while (received.size() < data.size()) {
      auto chunk = p.accepted->read(1 << 16, 10);
      if (!chunk) break;
      received.insert(received.end(), chunk->begin(), chunk->end());
    }
  });
  Result sent = p.client.send(data);
  reader.join();
  EXPECT_TRUE(sent.isSuccess());
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

TEST(TcpSocket, ReadsGiveNothingWithoutDataAndAfterThePeerCloses) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  // The client's descriptor stays non-blocking: the default read does not wait.
  EXPECT_EQ(p.client.read(10), std::nullopt);
  // A negative length is turned away before the wait, so the one-second time-out is not spent.
  EXPECT_EQ(p.client.read(-1, 1), std::nullopt);
  p.accepted->close();
  EXPECT_FALSE(p.accepted->fd);
  // A closed peer makes the descriptor readable, so the wait ends early and recv reports the end
  // of the stream as 0 bytes.
  EXPECT_EQ(p.client.read(10, 5), std::nullopt);
  // Writing into a connection the peer has closed fails without killing the process.
  Result r = Result::success();
  // The first sends after the close may still succeed, since the kernel accepts the bytes before
  // the peer's reset arrives; hence the retries with pauses.
  for (int i = 0; i < 200 && r.isSuccess(); ++i) {
    r = p.client.send(bytes("more"));
    if (r.isSuccess()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r.error(), SocketError::unknownError);
}

TEST(TcpSocket, AReadWithATimeOutWaitsForDataThatIsOnItsWay) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  // The bytes may land before or after the read starts waiting; both orders must give the same
  // result.
  std::thread writer([&] { p.accepted->send(bytes("late")); });
  auto got = p.client.read(10, 10);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("late"));
}

TEST(TcpSocket, AReadTimesOutWhenNothingComes) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  auto start = std::chrono::steady_clock::now();
  // A null buffer of length 0 is fine here because the wait comes before the buffer check. The 900
  // ms bound below leaves some slack under the full second.
  EXPECT_EQ(ytcpsocket_pull(*p.client.fd, nullptr, 0, 1), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(TcpSocket, ConnectFailuresMapToTheirErrors) {
  TCPClient refused(kLoopback, closedPort());
  // A refusal is -4 from the plain call, which has no case of its own in connect() and so becomes
  // unknownError.
  EXPECT_EQ(refused.connect(2).error(), SocketError::unknownError);
  EXPECT_FALSE(refused.fd);
  EXPECT_EQ(ytcpsocket_connect(kLoopback, closedPort(), 2), -4);
  // The host is checked before the port: a null host gives -1, while a good host with a port
  // outside 0 to 65535 gives -4.
  EXPECT_EQ(ytcpsocket_connect(nullptr, 80, 1), -1);
  EXPECT_EQ(ytcpsocket_connect(kLoopback, 70000, 1), -4);
  EXPECT_EQ(ytcpsocket_connect(kLoopback, -1, 1), -4);
}

TEST(TcpSocket, AConnectThatIsNeverAnsweredTimesOut) {
  // A listener that never accepts: once its queue is full, further handshakes go unanswered.
  int listener = ytcpsocket_listen(kLoopback, 0);
  ASSERT_GE(listener, 0);
  // Calling listen again on the same socket shrinks its queue from 128 to the minimum, so a few
  // connections fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  int port = ytcpsocket_port(listener);
  std::vector<int> fillers;
  int timedOut = 0;
  Result r = Result::success();
  for (int i = 0; i < 8 && !timedOut; ++i) {
    TCPClient c(kLoopback, port);
    r = c.connect(1);
    if (r.error() == SocketError::connectionTimeout) timedOut = 1;
    // Taking the descriptor out keeps c's destructor from closing it, so connections that got
    // through stay open while later attempts are made.
    if (c.fd) fillers.push_back(*std::exchange(c.fd, std::nullopt));
  }
  EXPECT_EQ(r.error(), SocketError::connectionTimeout);
  for (int fd : fillers) ytcpsocket_close(fd);
  ytcpsocket_close(listener);
}

TEST(TcpSocket, AFailedListenLeavesNoDescriptorOpen) {
  TCPServer holder(kLoopback, 0);
  ASSERT_TRUE(holder.listen().isSuccess());
  const size_t before = openDescriptors();
  struct Case {
    const char* address;
    int32_t port;
  };
  // Only the first case, the port that holder occupies, gets as far as a socket that must be
  // closed again; the others fail the address or port check before one is created.
  for (Case c : {Case{kLoopback, holder.port}, Case{"999.0.0.1", 0}, Case{"localhost", 0},
                 Case{"", 0}, Case{kLoopback, 65536}, Case{kLoopback, -5}}) {
    TCPServer second(c.address, c.port);
    EXPECT_EQ(second.listen().error(), SocketError::unknownError) << c.address << ":" << c.port;
    EXPECT_FALSE(second.fd);
    EXPECT_EQ(openDescriptors(), before) << c.address << ":" << c.port;
  }
  EXPECT_EQ(ytcpsocket_listen(kLoopback, holder.port), -1);
  EXPECT_EQ(ytcpsocket_listen(nullptr, 0), -1);
}

TEST(TcpSocket, AcceptTimesOutAndNeedsADescriptor) {
  TCPServer server(kLoopback, 0);
  EXPECT_EQ(server.accept(1), std::nullopt);  // not listening yet
  ASSERT_TRUE(server.listen().isSuccess());
  EXPECT_EQ(server.accept(1), std::nullopt);
  server.close();
  EXPECT_FALSE(server.fd);
  EXPECT_EQ(server.accept(1), std::nullopt);
}

TEST(TcpSocket, OperationsWithoutADescriptorFail) {
  TCPClient c(kLoopback, 1);
  EXPECT_EQ(c.send(bytes("x")).error(), SocketError::connectionClosed);
  EXPECT_EQ(c.send(std::string_view("x")).error(), SocketError::connectionClosed);
  EXPECT_EQ(c.read(1), std::nullopt);
  EXPECT_EQ(c.bytesAvailable(), std::nullopt);
}

TEST(TcpSocket, DescriptorZeroIsAValidSocket) {
  int saved = ::dup(0);  // -1 when descriptor 0 is already free
  ::close(0);
  TCPServer server(kLoopback, 0);
  Result r = server.listen();
  // Copied now because close() below empties server.fd.
  std::optional<int32_t> fd = server.fd;
  int32_t port = server.port;
  server.close();
  // Standard input is restored before the expectations, so their outcome cannot leave descriptor 0
  // changed.
  if (saved >= 0) {
    ::dup2(saved, 0);
    ::close(saved);
  }
  EXPECT_TRUE(r.isSuccess());
  EXPECT_EQ(fd, 0);
  EXPECT_GT(port, 0);
}

TEST(TcpSocket, DescriptorsAboveTheSelectLimitWork) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kHigh = 2000;
  if (limit.rlim_cur <= kHigh) {
    if (limit.rlim_max <= kHigh) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
    rlimit raised = limit;
    // The limit is one above the highest usable number, so descriptor 2000 needs 2001.
    raised.rlim_cur = kHigh + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  ASSERT_EQ(::dup2(*p.client.fd, kHigh), kHigh);
  ::close(*p.client.fd);
  // dup2 gave the same connection a second number and the first is closed, so the client must be
  // pointed at 2000 by hand. select's descriptor sets usually end at 1023; poll takes the number
  // itself.
  p.client.fd = kHigh;
  EXPECT_EQ(p.client.read(4, 1), std::nullopt);  // a time-out, not a crash
  ASSERT_TRUE(p.accepted->send(bytes("far")).isSuccess());
  auto got = p.client.read(4, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("far"));
  p.client.close();
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(TcpSocket, SetBlockTogglesTheDescriptorMode) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(connectPair(p));
  ASSERT_EQ(ytcpsocket_set_block(*p.client.fd, 1), 0);
  std::thread writer([&] {
    // The pause makes it likely that the read is already blocked in recv when the byte is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.accepted->send(bytes("b"));
  });
  // Blocking now: the read without a time-out waits for the byte.
  auto got = p.client.read(1);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("b"));
  ASSERT_EQ(ytcpsocket_set_block(*p.client.fd, 0), 0);
  EXPECT_EQ(p.client.read(1), std::nullopt);
  EXPECT_LT(ytcpsocket_set_block(-1, 0), 0);
  EXPECT_LT(ytcpsocket_bytes_available(-1), 0);
}

TEST(TcpSocket, MovingASocketHandsOverItsDescriptor) {
  TCPServer server(kLoopback, 0);
  ASSERT_TRUE(server.listen().isSuccess());
  const size_t open = openDescriptors();
  {
    TCPServer moved = std::move(server);
    EXPECT_FALSE(server.fd);
    EXPECT_TRUE(moved.fd);
    EXPECT_EQ(openDescriptors(), open);
  }
  // Only moved's destructor closed the listener; the emptied server has nothing left to close.
  EXPECT_EQ(openDescriptors(), open - 1);
}

}  // namespace
}  // namespace duzevizuvu::sockets
