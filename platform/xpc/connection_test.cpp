/*
 * Drives client connections and listeners against each other inside one process, over a Unix
 * socket in a run directory, and checks admission, framing, replies, time-outs and cleanup.
 * Typically a test starts a TestServer, connects through XpcTest::client() and compares what the
 * handlers saw with what the caller got back; RawClient or HandServer replaces one side when exact
 * bytes matter. Callbacks run on other threads and report through Inbox objects, so a test waits
 * for an item before it looks at the state that goes with it. Latches and ManualClock fix the
 * order of racing steps. A server has to listen before a client connects, since a failed connect
 * is final.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/xpc.h"
#include "testing/support/pass_descriptor.h"
#include "testing/support/temp_root.h"

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kService = "com.ziruvod.identity.cli";
// Ends in `identifier ` so that a quoted identifier appended to it completes the requirement. The
// constants below are built from it at start-up, which works because such objects in one source
// file are initialised in the order they are written.
const std::string kTeamPrefix =
    "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and identifier ";
const std::string kDaemonRequirement = kTeamPrefix + "\"com.ziruvod.zuzudaz\"";
const std::string kAdminRequirement = kTeamPrefix + "\"com.ziruvod.diruzivaz\"";
const char* kTable = "/etc/ziruvod/code-identities.json";

// readlink() adds no closing NUL, so the string is built from the returned length. A failed or
// empty read gives an empty string.
std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Makes a table with one entry, for the running test binary. Client and server share that binary,
// so the same entry identifies both ends. The parts are joined without JSON escaping, so the path
// and `identifier` must not hold quotes or backslashes.
std::string tableFor(const std::string& identifier) {
  return "{\"" + selfExe() + "\": {\"identifier\": \"" + identifier +
         "\", \"teamOU\": \"D8AV2IZU4D\", \"anchor\": \"developer\"}}";
}

// Collects what arrives on other threads; waits for it a bounded real time.
template <typename T>
class Inbox {
 public:
  void push(T value) {
    std::lock_guard<std::mutex> guard(mutex_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  // Returns at once when `n` items are already there, and false when `limit` passes first. It
  // tests for at least `n`, so a test that must rule out extras checks size() as well. The limit
  // is real time even when the connections run on a ManualClock.
  bool waitSize(size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }
  // A copy taken under the lock, so the caller can walk it while other threads go on pushing. An
  // expression such as items()[0] refers into that temporary and must be used up in the same
  // statement.
  std::vector<T> items() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_.size();
  }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Null when the event is a message. The pointer leads into `event` and must not outlive it;
// asError(events->items()[0])->kind holds because the temporary lasts to the end of the full
// expression.
const Error* asError(const Event& event) { return std::get_if<Error>(&event); }
// Nullopt stands for an error, while a message without strings gives an empty map. Testing the
// optional therefore asks only whether a message came back, which is how the tests tell an answer
// from a failure.
std::optional<StringMap> asStrings(const Event& event) {
  if (const auto* m = std::get_if<Message>(&event)) return decode(*m);
  return std::nullopt;
}

// Gives one fixed answer whatever peer it is asked about, so a test can set the outcome of the
// identity lookup without changing the table on disk.
class FakeResolver : public IdentityResolver {
 public:
  explicit FakeResolver(IdentityCheck answer) : answer_(std::move(answer)) {}
  IdentityCheck resolve(const PeerCredentials&, std::chrono::nanoseconds) override {
    return answer_;
  }

 private:
  IdentityCheck answer_;
};

// The default team and anchor are the ones tableFor() writes, so a case changes just the part it
// is about. identified("com.ziruvod.diruzivaz", "ZZZZZZZZZZ"), for example, differs from an
// admitted program only in its team.
IdentityCheck identified(std::string identifier, std::string team = "D8AV2IZU4D",
                         std::string anchor = "developer") {
  return {IdentityCheck::Outcome::Identified,
          {std::move(identifier), std::move(team), std::move(anchor)},
          {}};
}

// A service the way the daemon runs one: every new peer gets the requirement (and is cancelled
// when it cannot be set), its messages are decoded on the listener queue and handled on a
// concurrent work queue, and a returned dictionary becomes the reply when one was asked for.
class TestServer {
 public:
  using Handler =
      std::function<std::optional<StringMap>(const std::shared_ptr<Connection>&, const StringMap&)>;

  TestServer(std::string requirement, Handler handler, Options options = {},
             std::string service = kService)
      : requirement_(std::move(requirement)), handler_(std::move(handler)) {
    // Created in the constructor's body, once the members exist, because the accept callback
    // captures `this` and uses them as soon as a peer arrives. On failure `listener` is null and
    // `error` says why, so tests check the pointer first.
    listener = Listener::create(
        service, queue_, [this](std::shared_ptr<Connection> peer) { onPeer(std::move(peer)); },
        std::move(options), &error);
  }
  // The listener is null when it could not be created, a state that ListenerFailsWithoutAborting
  // brings about.
  ~TestServer() {
    if (listener) listener->cancel();
  }

  // Throws when no such peer has been recorded, so wait on `peers` or `handled` first. The result
  // is null once the connection is gone, since the inbox holds weak pointers.
  std::shared_ptr<Connection> peer(size_t i) { return peers.items().at(i).lock(); }
  // The listener queue, which also accepts and reads the service's peers while it is idle.
  dispatch::SerialQueue& queue() { return queue_; }

  // Held weakly, as the daemon does: an open connection must stay reachable all the same.
  Inbox<std::weak_ptr<Connection>> peers;
  // The id is stored instead of a pointer, so recording an error needs no live connection.
  Inbox<std::pair<Connection::Id, ErrorKind>> errors;
  // Requests in the order their handlers finished, which on the concurrent work queue may differ
  // from the order they arrived in.
  Inbox<StringMap> handled;
  // One entry for each peer offered and each event delivered, true when the callback ran on the
  // listener queue.
  Inbox<bool> onListenerQueue;
  std::string error;

 private:
  void onPeer(std::shared_ptr<Connection> peer) {
    onListenerQueue.push(queue_.isCurrent());
    // The requirement has to be set before resume(), after which it can no longer change. A peer
    // whose requirement is rejected is cancelled here and is not added to `peers`.
    if (peer->setPeerRequirement(requirement_) != 0) {
      peer->cancel();
      return;
    }
    // The handler belongs to the connection, so a strong pointer in its capture would make the
    // connection keep itself alive.
    std::weak_ptr<Connection> weak = peer;
    const auto id = peer->id();
    peer->setEventHandler([this, weak, id](const Event& event) {
      onListenerQueue.push(queue_.isCurrent());
      if (const Error* e = asError(event)) {
        errors.push({id, e->kind});
        return;
      }
      // The strong pointer taken here is passed on to the work task, so the connection lasts until
      // the handler has run and the reply is sent.
      auto peer = weak.lock();
      if (!peer) return;
      const Message& message = std::get<Message>(event);
      StringMap request = decode(message);
      // `message` and `request` are captured by copy, because `event` is a reference that need not
      // outlast this call. Running the handler on the work queue lets a test block inside it while
      // the listener queue goes on accepting and delivering.
      work_.async([this, peer, message, request] {
        auto answer = handler_(peer, request);
        // Recorded before the reply goes out, so a test that holds a reply also finds its request
        // here. Requests that get no answer, such as "silent", are recorded too.
        handled.push(request);
        if (!answer) return;
        // Empty for a message that asked for no reply, so a plain message runs the handler and the
        // handler's answer is dropped.
        auto reply = message.createReply();
        if (!reply) return;
        for (const auto& [k, v] : *answer) reply->setString(k, v);
        peer->send(*reply);
      });
    });
    // Pushed before resume(), because messages can arrive from then on, and a test that sees one
    // handled goes straight to peer(0).
    peers.push(peer);
    peer->resume();
  }

  const std::string requirement_;
  const Handler handler_;
  // Has to run handlers side by side: in the test of replies that finish out of order, request A
  // blocks in its handler while B is answered.
  dispatch::ConcurrentQueue work_{"com.ziruvod.identity.xpc.work"};
  dispatch::SerialQueue queue_{kService};

 public:
  // Declared after the queues and the inboxes, so it is destroyed before them.
  std::shared_ptr<Listener> listener;
};

// Answers with the request itself, so a reply can be traced to the request it belongs to. A
// missing or empty "cmd" gets the fixed error dictionary, and "silent" gets nothing, which leaves
// the caller's reply pending.
std::optional<StringMap> echo(const std::shared_ptr<Connection>&, const StringMap& request) {
  if (request.count("cmd") == 0 || request.at("cmd").empty()) {
    return StringMap{{"ok", "false"}, {"message", "unknown command"}};
  }
  if (request.at("cmd") == "silent") return std::nullopt;
  return request;
}

// A peer that speaks raw bytes, to say what a well-behaved client never would.
class RawClient {
 public:
  // With `passCredentials`, every byte it writes carries its credentials from the start, as a
  // well-behaved client's do.
  explicit RawClient(bool passCredentials = false) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (passCredentials) {
      int on = 1;
      setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = runDir() + "/" + kService;
    // Copies the closing NUL as well. The path has to fit in sun_path, which holds 108 bytes on
    // Linux.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Kept for the test to check, since ASSERT_ macros cannot be used in a constructor. The kernel
    // completes a connect from the listen backlog, so this can be true before the server has
    // accepted.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A receive that finds nothing for 10 s fails, so a missing frame ends as a failed expectation
    // and not as a hang.
    struct timeval tv {
      10, 0
    };
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(fd_); }
  // The variable must be set, since a std::string cannot be built from the null that getenv()
  // returns otherwise.
  static std::string runDir() { return std::getenv("ZIRUVOD_RUN_DIR"); }

  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  // True only when the socket took the whole of `bytes`. MSG_NOSIGNAL turns a write to a closed
  // peer into an error instead of a SIGPIPE, which would end the test process.
  bool write(std::string_view bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next frame, or nullopt when the peer closed (or nothing came in 10 s).
  std::optional<detail::Frame> readFrame() {
    // A frame is a four-byte length followed by a body of that size. Fewer than four bytes mean
    // that the stream ended or timed out before another frame.
    std::string prefix = readExactly(4);
    if (prefix.size() != 4) return std::nullopt;
    std::string body = readExactly(detail::readLength(prefix));
    return detail::decodeBody(body);
  }
  bool readHello() {
    auto frame = readFrame();
    return frame && frame->kind == detail::FrameKind::Hello;
  }
  // True when the peer said it refuses this client, and closed the connection.
  bool refused() {
    // The refusal has to be read first: closedByPeer() would take a byte of that frame and report
    // false.
    auto frame = readFrame();
    return frame && frame->kind == detail::FrameKind::Refusal && closedByPeer();
  }
  // True when the peer closed the connection without sending anything more.
  bool closedByPeer() {
    char c;
    // Waits up to the receive time-out, and gives false both for a byte received and for a
    // time-out. ECONNRESET counts as closed because Linux reports it when the other end closes
    // with data from this side still unread.
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // Loops because a stream socket may hand a frame over in pieces. On an end, an error or a
  // time-out it returns what it has, so a result shorter than `n` marks the failure.
  std::string readExactly(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  int fd_ = -1;
  bool connected_ = false;
};

std::string frameBytes(detail::FrameKind kind, uint64_t id, const StringMap& values,
                       uint64_t inReplyTo = 0) {
  // Copies the strings into the entry type that the encoder takes. encodeFrame() must succeed
  // here, since its result is dereferenced, so the values have to stay well below the size limit.
  detail::Entries entries;
  for (const auto& [k, v] : values) entries[k] = v;
  return *detail::encodeFrame(kind, id, inReplyTo, entries);
}

// A raw client, with credentials on, whose request (message 1, wanting a reply) is written
// before the server accepts it: the listener queue is held until it is written.
std::unique_ptr<RawClient> requestBeforeTheAccept(TestServer& server, const std::string& cmd) {
  // Shared with the task: it may still be leaving the latch as this returns.
  auto holding = std::make_shared<std::latch>(2);
  std::promise<void> release;
  server.queue().async([holding, released = release.get_future().share()] {
    holding->arrive_and_wait();
    released.wait();
  });
  // Waits until the task occupies the queue. Without this the client could connect while the queue
  // is still free, and be accepted and greeted before its request is written.
  holding->arrive_and_wait();
  auto raw = std::make_unique<RawClient>(/*passCredentials=*/true);
  const bool written =
      raw->connected() && raw->write(frameBytes(detail::FrameKind::WantsReply, 1, {{"cmd", cmd}}));
  // The queue is released whether or not the write worked, and the check comes after, so a failure
  // does not leave the queue blocked.
  release.set_value();
  EXPECT_TRUE(written);
  return raw;
}

// Gives each test a root directory whose table lists this binary as the daemon, and clients whose
// events land in one inbox. Tests replace `events` to start a round with an empty inbox; a
// client's handler holds its own shared pointer, so connections made earlier keep writing to the
// old one.
class XpcTest : public ::testing::Test {
 protected:
  void SetUp() override { root.writeFile(kTable, tableFor("com.ziruvod.zuzudaz")); }

  // A client whose events go to `events`; cancelled when the test ends.
  std::shared_ptr<Connection> client(std::string service = kService, Options options = {},
                                     std::string requirement = kDaemonRequirement) {
    auto connection =
        Connection::createClient(std::move(service), requirement, nullptr, std::move(options));
    EXPECT_TRUE(connection);
    auto inbox = events;
    connection->setEventHandler([inbox](const Event& e) { inbox->push(e); });
    connection->resume();
    // Remembered so that TearDown() can cancel it even when an ASSERT_ left the test early.
    clients.push_back(connection);
    return connection;
  }

  // Runs after the locals of the test body, its servers among them, are gone. Some of these
  // connections were cancelled in the test already, so cancel() has to accept a second call.
  void TearDown() override {
    for (auto& c : clients) c->cancel();
  }

  testing_support::TempRoot root;
  std::shared_ptr<Inbox<Event>> events = std::make_shared<Inbox<Event>>();
  std::vector<std::shared_ptr<Connection>> clients;
};

// Sends three requests and compares what the handler saw with what was sent: strings arrive cut at
// their first NUL, and values of other types are left out. The integer command therefore arrives
// as an empty map and earns the "unknown command" answer from echo().
TEST_F(XpcTest, RequestAndReplyCarryOnlyStringsCutAtNul) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  auto c = client();
  struct Case {
    const char* what;
    Message request;
    StringMap handlerSees;
  };
  Message intCommand;
  intCommand.set("cmd", int64_t{3});
  intCommand.set("flag", true);
  Message withNul;
  withNul.set("cmd", "echo"s);
  // The `s` suffix keeps what follows the NUL, so the message holds six bytes where the handler is
  // to see only "ali".
  withNul.set("user", "ali\0ce"s);
  withNul.set("blob", Data{1, 2});
  const Case cases[] = {
      {"strings",
       encode({{"cmd", "echo"}, {"a", "1"}, {"b", ""}}),
       {{"cmd", "echo"}, {"a", "1"}, {"b", ""}}},
      {"integer command", intCommand, {}},
      {"embedded NUL", withNul, {{"cmd", "echo"}, {"user", "ali"}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Event reply = c->sendWithReplySync(cases[i].request);
    ASSERT_TRUE(server.handled.waitSize(i + 1)) << cases[i].what;
    EXPECT_EQ(server.handled.items()[i], cases[i].handlerSees) << cases[i].what;
    auto strings = asStrings(reply);
    ASSERT_TRUE(strings) << cases[i].what;
    if (cases[i].handlerSees.empty()) {
      EXPECT_EQ(*strings, (StringMap{{"ok", "false"}, {"message", "unknown command"}}));
    } else {
      EXPECT_EQ(*strings, cases[i].handlerSees) << cases[i].what;
    }
  }
  // Three calls but one peer: the client kept its connection between them.
  ASSERT_EQ(server.peers.size(), 1u);
  EXPECT_EQ(server.peer(0)->euid(), geteuid());
  EXPECT_EQ(server.peer(0)->pid(), getpid());
  // The client sees the server's user, and the server runs in this same process, so the test has
  // to run as root.
  EXPECT_EQ(c->euid(), 0u);
  for (bool onQueue : server.onListenerQueue.items()) EXPECT_TRUE(onQueue);
}

// A peer that sends its request before the hello (our clients wait for it) is served all the
// same: the server reads nothing before it has admitted the client, and every byte a client
// writes carries its credentials when its socket asks for them before it connects.
TEST_F(XpcTest, ARequestWrittenBeforeTheAcceptIsServedAfterTheHello) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  auto raw = requestBeforeTheAccept(server, "state");
  ASSERT_TRUE(raw->readHello());
  auto frame = raw->readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, detail::FrameKind::Reply);
  EXPECT_EQ(frame->inReplyTo, 1u);
  ASSERT_TRUE(server.handled.waitSize(1));
  EXPECT_EQ(server.handled.items()[0], (StringMap{{"cmd", "state"}}));
}

// Shows that no reply comes without having to wait for one. A second request, which does want a
// reply, follows the plain one, and the first frame back must name message 2.
TEST_F(XpcTest, PlainMessageRunsTheHandlerAndGetsNoReply) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  RawClient raw;
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.readHello());
  ASSERT_TRUE(raw.write(frameBytes(detail::FrameKind::Plain, 1, {{"cmd", "subscribe"}})));
  // Waiting here fixes the order in `handled`; the work queue could otherwise finish the second
  // request first.
  ASSERT_TRUE(server.handled.waitSize(1));
  ASSERT_TRUE(raw.write(frameBytes(detail::FrameKind::WantsReply, 2, {{"cmd", "state"}})));
  auto frame = raw.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, detail::FrameKind::Reply);
  EXPECT_EQ(frame->inReplyTo, 2u);  // nothing came back for the plain message
  EXPECT_EQ(server.handled.items()[0], (StringMap{{"cmd", "subscribe"}}));
}

// Uses a connection in the other direction: once the client has subscribed, the server's end sends
// one plain event and one that wants a reply. The client is built by hand because its handler has
// to answer, which the one set by client() does not do.
TEST_F(XpcTest, ServerSendsEventsOnTheClientsConnection) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  auto c = Connection::createClient(kService, kDaemonRequirement);
  ASSERT_TRUE(c);
  clients.push_back(c);
  auto received = std::make_shared<Inbox<StringMap>>();
  std::weak_ptr<Connection> weak = c;
  // The helper's side: answers the events that want an answer, from the queue that runs it.
  c->setEventHandler([received, weak](const Event& e) {
    const auto* m = std::get_if<Message>(&e);
    if (m == nullptr) return;
    received->push(decode(*m));
    auto reply = m->createReply();
    auto conn = weak.lock();
    // The plain "lock" event stops here, as there is no reply to create for it. It has been
    // recorded by then, which is why `received` reaches two items while `answers` gets one.
    if (!reply || !conn) return;
    reply->setString("ok", "true");
    reply->setString("event", decode(*m)["event"]);
    conn->send(*reply);
  });
  c->resume();
  c->send(encode({{"cmd", "subscribe"}}));
  ASSERT_TRUE(server.handled.waitSize(1));
  auto peer = server.peer(0);

  peer->send(encode({{"event", "lock"}}));
  auto answers = std::make_shared<Inbox<Event>>();
  peer->sendWithReply(encode({{"event", "touchIdStart"}, {"challenge", "abc"}}),
                      dispatch::globalQueue(), [answers](const Event& e) { answers->push(e); });
  ASSERT_TRUE(answers->waitSize(1));
  EXPECT_EQ(asStrings(answers->items()[0]), (StringMap{{"ok", "true"}, {"event", "touchIdStart"}}));
  ASSERT_TRUE(received->waitSize(2));
  EXPECT_EQ(received->items()[0], (StringMap{{"event", "lock"}}));
  EXPECT_EQ(received->items()[1], (StringMap{{"event", "touchIdStart"}, {"challenge", "abc"}}));
}

TEST_F(XpcTest, APeerConnectionReportsClosedOnceItsClientIsGone) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  auto c = Connection::createClient(kService, kDaemonRequirement);
  ASSERT_TRUE(c);
  c->setEventHandler([](const Event&) {});
  c->resume();
  // Gives the test something to wait for: once this message is handled, the peer is in the inbox
  // and peer(0) can find it.
  c->send(encode({{"cmd", "subscribe"}}));
  ASSERT_TRUE(server.handled.waitSize(1));
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->closed());
  EXPECT_FALSE(c->closed());

  c->cancel();
  EXPECT_TRUE(c->closed());
  // By the time the error event reaches the server's handler, the connection says so too.
  ASSERT_TRUE(server.errors.waitSize(1));
  EXPECT_TRUE(peer->closed());
}

// Request A waits on a latch inside its handler while B runs beside it, so the replies leave in
// the order B, A. Each callback must still get the dictionary of its own request: n=2 first, then
// n=1 once the latch opens.
TEST_F(XpcTest, RepliesMatchTheirRequestsWhenHandlersFinishOutOfOrder) {
  std::latch releaseA(1);
  TestServer server(kDaemonRequirement, [&](const auto& peer, const StringMap& request) {
    if (request.at("cmd") == "A") releaseA.wait();
    return echo(peer, request);
  });
  ASSERT_TRUE(server.listener) << server.error;
  auto c = client();
  auto order = std::make_shared<Inbox<StringMap>>();
  // An error is recorded as an empty map, which matches neither expected answer.
  auto record = [order](const Event& e) { order->push(asStrings(e).value_or(StringMap{})); };
  c->sendWithReply(encode({{"cmd", "A"}, {"n", "1"}}), dispatch::globalQueue(), record);
  c->sendWithReply(encode({{"cmd", "B"}, {"n", "2"}}), dispatch::globalQueue(), record);
  ASSERT_TRUE(order->waitSize(1));
  EXPECT_EQ(order->items()[0], (StringMap{{"cmd", "B"}, {"n", "2"}}));
  releaseA.count_down();
  ASSERT_TRUE(order->waitSize(2));
  EXPECT_EQ(order->items()[1], (StringMap{{"cmd", "A"}, {"n", "1"}}));
}

// Eight threads share one connection and make 40 calls each, 320 in all. The tag, such as "3:17"
// for call 17 of thread 3, is unique, so a reply handed to the wrong caller shows up as a
// mismatch.
TEST_F(XpcTest, ConcurrentSendsFromManyThreadsAllGetTheirOwnReply) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  auto c = client();
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string tag = std::to_string(t) + ":" + std::to_string(i);
        auto reply = asStrings(c->sendWithReplySync(encode({{"cmd", "echo"}, {"tag", tag}})));
        if (!reply || (*reply)["tag"] != tag) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The total is final once the threads are joined, because a request is recorded before its reply
  // is sent. A request handled twice would make it more than 320.
  EXPECT_EQ(server.handled.size(), static_cast<size_t>(kThreads * kEach));
}

// The service's queue thread also watches the service's sockets while it is idle; a handler
// that runs there and waits for its peer's answer must still get it.
TEST_F(XpcTest, AHandlerOnTheServiceQueueGetsItsPeersAnswerWhileItWaits) {
  dispatch::SerialQueue queue(kService);
  std::vector<std::shared_ptr<Connection>> peers;  // on `queue` only
  auto listener = Listener::create(kService, queue, [&](std::shared_ptr<Connection> peer) {
    ASSERT_EQ(peer->setPeerRequirement(kDaemonRequirement), 0);
    std::weak_ptr<Connection> weak = peer;
    peer->setEventHandler([weak](const Event& event) {
      const auto* request = std::get_if<Message>(&event);
      auto peer = weak.lock();
      if (request == nullptr || !peer) return;
      // Asked back on the same connection, from the service's queue, before the answer.
      Event answer = peer->sendWithReplySync(encode({{"question", "colour?"}}), 10s);
      auto reply = request->createReply();
      if (!reply) return;
      // The question above may wait 10 s and the client's own call 20 s. If the question goes
      // unanswered, the client therefore still gets a reply, with an empty "heard", before its own
      // limit.
      reply->setString("heard", asStrings(answer).value_or(StringMap{})["colour"]);
      peer->send(*reply);
    });
    peer->resume();
    peers.push_back(std::move(peer));
  });
  ASSERT_TRUE(listener);
  auto c = Connection::createClient(kService, kDaemonRequirement);
  ASSERT_TRUE(c);
  clients.push_back(c);
  std::weak_ptr<Connection> weak = c;
  c->setEventHandler([weak](const Event& e) {
    const auto* m = std::get_if<Message>(&e);
    auto conn = weak.lock();
    if (m == nullptr || !conn) return;
    auto reply = m->createReply();
    if (!reply) return;
    reply->setString("colour", "green");
    conn->send(*reply);
  });
  c->resume();
  EXPECT_EQ(asStrings(c->sendWithReplySync(encode({{"cmd", "ask me"}}), 20s)),
            (StringMap{{"heard", "green"}}));
  // Cancelled first, so that no further peer is accepted while the vector is cleared. The clearing
  // runs on the queue because the accept callback fills the vector there.
  listener->cancel();
  queue.sync([&] { peers.clear(); });
}

// A task of the service's queue that waits for its peer holds the very thread that would watch
// the peer's end: whatever way the peer goes, the wait ends with it, time-out or not, and the
// service goes on answering.
TEST_F(XpcTest, AServiceQueueTaskWaitingOnAPeerThatEndsReturns) {
  enum class PeerEnd { Gone, EndsWhileAsked, DoesNotRead };
  struct Case {
    const char* what;
    PeerEnd ending;
    bool manualClock;
    std::optional<Clock::Duration> timeout;
  };
  // In no case may a time-out be what ends the wait: there is none, or it is an hour away while
  // the test allows 20 s of real time.
  const Case cases[] = {
      {"gone before the send, with a time-out", PeerEnd::Gone, false, 1h},
      {"gone before the send, without one", PeerEnd::Gone, false, std::nullopt},
      {"gone before the send, on a test's clock", PeerEnd::Gone, true, std::nullopt},
      {"ends while asked, on a test's clock", PeerEnd::EndsWhileAsked, true, std::nullopt},
      {"reads nothing until the output limit", PeerEnd::DoesNotRead, false, 1h},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    Options options;
    if (c.manualClock) options.clock = &clock;
    dispatch::SerialQueue queue(kService);
    Inbox<std::shared_ptr<Connection>> peers;
    auto listener = Listener::create(
        kService, queue,
        [&](std::shared_ptr<Connection> peer) {
          ASSERT_EQ(peer->setPeerRequirement(kDaemonRequirement), 0);
          peer->setEventHandler([](const Event&) {});
          peer->resume();
          peers.push(std::move(peer));
        },
        options);
    ASSERT_TRUE(listener) << c.what;
    std::shared_ptr<Connection> conn;
    std::unique_ptr<RawClient> raw;
    if (c.ending == PeerEnd::EndsWhileAsked) {
      conn = Connection::createClient(kService, kDaemonRequirement);
      std::weak_ptr<Connection> weak = conn;
      // Asked, it goes away instead of answering.
      conn->setEventHandler([weak](const Event& e) {
        if (auto self = weak.lock(); self && std::holds_alternative<Message>(e)) self->cancel();
      });
      conn->resume();
    } else {
      raw = std::make_unique<RawClient>(/*passCredentials=*/true);
      ASSERT_TRUE(raw->readHello()) << c.what;
    }
    ASSERT_TRUE(peers.waitSize(1)) << c.what;
    auto peer = peers.items()[0];

    std::promise<Event> answer;
    auto answered = answer.get_future();
    // `running` opens once the task occupies the queue's thread, and `peerEnded` lets the task go
    // on to its send. When the peer is to be gone beforehand, it is closed between the two, while
    // that thread is busy and cannot notice.
    std::latch running(1);
    std::latch peerEnded(1);
    queue.async([&] {
      running.count_down();
      peerEnded.wait();
      if (c.ending == PeerEnd::DoesNotRead) {
        // More than the peer's socket and the output limit take together.
        const std::string big(3u << 20, 'x');
        // 24 messages of 3 MiB come to 72 MiB, and each alone stays below the 4 MiB that one
        // message may reach.
        for (int i = 0; i < 24; ++i) peer->send(encode({{"fill", big}}));
      }
      answer.set_value(peer->sendWithReplySync(encode({{"question", "still there?"}}), c.timeout));
    });
    running.wait();
    // Only this ending closes the peer from here. In EndsWhileAsked the client cancels itself when
    // the question arrives, and in DoesNotRead the socket stays open and unread.
    if (c.ending == PeerEnd::Gone) raw.reset();
    peerEnded.count_down();
    // Bounded in real time, so a wait that does not end becomes a failed expectation. The future
    // can be ready while the task is still on its way out of the queue.
    const bool returned = answered.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(returned) << c.what;
    if (!returned) listener->cancel();  // lets the stuck wait go
    const Event result = answered.get();
    ASSERT_TRUE(asError(result)) << c.what;
    EXPECT_NE(asError(result)->kind, ErrorKind::TimedOut) << c.what;

    // The service still takes and answers new peers.
    if (returned) {
      auto next = client();
      EXPECT_TRUE(peers.waitSize(2)) << c.what;
      next->cancel();
      listener->cancel();
    }
    // Waits for the task above to leave the queue, since it refers to this round's latches,
    // promise and peer, which are about to be destroyed.
    queue.sync([] {});
  }
}

// Peers that keep sending are read side by side, away from the service's queue; their messages
// still reach the handler on that queue, one at a time and in each peer's order, and a handler
// there can still ask its peer back on the same connection.
TEST_F(XpcTest, PeersThatKeepSendingAreHandledOnTheQueueOneAtATimeInOrder) {
  // Six clients make 150 numbered calls each and then send "done". The handler files the numbers
  // under the client's name, so each list must read 0 to 149, which shows both order and
  // completeness.
  constexpr int kClients = 6, kEach = 150;
  dispatch::SerialQueue queue(kService);
  std::vector<std::shared_ptr<Connection>> peers;  // on `queue` only
  std::map<std::string, std::vector<int>> seen;    // on `queue` only
  std::atomic<int> running{0}, overlaps{0}, offQueue{0};
  auto listener = Listener::create(kService, queue, [&](std::shared_ptr<Connection> peer) {
    ASSERT_EQ(peer->setPeerRequirement(kDaemonRequirement), 0);
    std::weak_ptr<Connection> weak = peer;
    peer->setEventHandler([&, weak](const Event& event) {
      // `running` counts the handlers inside this body, so a value above 1 means that two overlap.
      // The body has no early return, because a skipped decrement would make later calls look like
      // overlaps.
      if (++running > 1) ++overlaps;
      if (!queue.isCurrent()) ++offQueue;
      const auto* message = std::get_if<Message>(&event);
      auto peer = weak.lock();
      if (message != nullptr && peer) {
        StringMap request = decode(*message);
        auto reply = message->createReply();
        if (request["cmd"] == "n") {
          seen[request["client"]].push_back(std::stoi(request["n"]));
          if (reply) peer->send(*reply);
        } else if (reply) {
          // The "done" request: the handler asks the client for its name before it answers. The
          // count it sends back, 150, shows that the numbered messages were handled before this
          // one.
          Event answer = peer->sendWithReplySync(encode({{"question", "name?"}}), 10s);
          reply->setString("heard", asStrings(answer).value_or(StringMap{})["name"]);
          reply->setString("count", std::to_string(seen[request["client"]].size()));
          peer->send(*reply);
        }
      }
      --running;
    });
    peer->resume();
    peers.push_back(std::move(peer));
  });
  ASSERT_TRUE(listener);
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each can write its own element without a lock and
  // without the vector moving.
  std::vector<std::optional<StringMap>> answers(kClients);
  for (int i = 0; i < kClients; ++i) {
    auto c = Connection::createClient(kService, kDaemonRequirement);
    ASSERT_TRUE(c);
    clients.push_back(c);
    const std::string name = "client " + std::to_string(i);
    std::weak_ptr<Connection> weak = c;
    c->setEventHandler([weak, name](const Event& e) {
      const auto* m = std::get_if<Message>(&e);
      auto conn = weak.lock();
      if (m == nullptr || !conn) return;
      if (auto reply = m->createReply()) {
        reply->setString("name", name);
        conn->send(*reply);
      }
    });
    c->resume();
    threads.emplace_back([&answers, c, i, name] {
      // One message in flight at a time, so that each is read on its own.
      for (int n = 0; n < kEach; ++n) {
        // The result is not looked at here; a call that failed or was lost shows later as a wrong
        // count or a gap in the numbers.
        c->sendWithReplySync(encode({{"cmd", "n"}, {"client", name}, {"n", std::to_string(n)}}));
      }
      answers[i] =
          asStrings(c->sendWithReplySync(encode({{"cmd", "done"}, {"client", name}}), 20s));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    const std::string name = "client " + std::to_string(i);
    EXPECT_EQ(answers[i], (StringMap{{"heard", name}, {"count", std::to_string(kEach)}})) << name;
  }
  listener->cancel();
  // `seen` is filled on the queue, so it is read there too, after the handlers already queued have
  // run.
  queue.sync([&] {
    for (const auto& [name, numbers] : seen) {
      ASSERT_EQ(numbers.size(), static_cast<size_t>(kEach)) << name;
      for (int n = 0; n < kEach; ++n) EXPECT_EQ(numbers[n], n) << name;
    }
    peers.clear();
  });
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(offQueue.load(), 0);
}

// A server holds its hello back for the reply to a first request, so that both leave in one
// write; when the reply takes longer, the hello goes once the hold is over on the connection's
// clock, and the reply follows when it comes.
TEST_F(XpcTest, AHelloHeldForTheFirstReplyGoesOnceTheHoldIsOver) {
  ManualClock clock;
  Options options;
  options.clock = &clock;
  // `answering` says that the handler has started and `answer` lets it finish. The handler refers
  // to both, so they are declared before the server and outlive it.
  std::latch answering(1);
  std::latch answer(1);
  TestServer server(
      kDaemonRequirement,
      [&](const auto& peer, const StringMap& request) {
        answering.count_down();
        answer.wait();
        return echo(peer, request);
      },
      options);
  ASSERT_TRUE(server.listener) << server.error;
  // Admitted with its request waiting.
  auto raw = requestBeforeTheAccept(server, "slow");
  answering.wait();
  // The request's handler has had its turn on the queue, and its work is under way: nothing
  // has been written yet.
  server.queue().sync([] {});
  struct pollfd p {
    raw->fd(), POLLIN, 0
  };
  // A zero time-out only looks at the socket. Nothing is readable, because the manual clock has
  // not moved and the hold cannot have run out.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  clock.advance(1s);  // well past the hold
  ASSERT_TRUE(raw->readHello());
  // The handler is let go only after the hello has been read, so the hello cannot have been
  // waiting for the reply.
  answer.count_down();
  auto frame = raw->readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, detail::FrameKind::Reply);
  EXPECT_EQ(frame->inReplyTo, 1u);
}

// How a client's established connection can end, and the error that brings.
struct Ending {
  const char* what;
  bool serverCloses;
  ErrorKind expected;
};
// What the client hears depends on who ends the connection: after the server closes it a later
// send can connect again, while the client's own cancel is final.
constexpr Ending kEndings[] = {{"server closes", true, ErrorKind::Interrupted},
                               {"client cancels", false, ErrorKind::Invalid}};

// A caller waiting for its reply reads the socket itself; whatever ends the connection meanwhile
// ends its wait with the same error a waiting handler would get.
TEST_F(XpcTest, ASynchronousCallEndsWithTheConnection) {
  for (const Ending& c : kEndings) {
    std::latch entered(1);
    std::latch release(1);
    TestServer server(kDaemonRequirement, [&](const auto&, const StringMap& request) {
      // Only the "hold" request touches the latches. `entered` has a count of one and may not be
      // counted down again, and the "first" and "again" requests have to pass straight through.
      if (request.at("cmd") == "hold") {
        entered.count_down();
        release.wait();
      }
      return std::optional<StringMap>(request);
    });
    ASSERT_TRUE(server.listener) << server.error;
    auto conn = client();
    // A completed call first, so that the one to be cut off starts on an established connection.
    ASSERT_TRUE(asStrings(conn->sendWithReplySync(encode({{"cmd", "first"}}))));
    std::optional<Event> result;
    std::thread caller([&] { result = conn->sendWithReplySync(encode({{"cmd", "hold"}})); });
    // From here on the request is in its handler, so the caller has sent it and is owed a reply
    // when the connection ends.
    entered.wait();
    if (c.serverCloses) {
      server.peer(0)->cancel();
    } else {
      conn->cancel();
    }
    caller.join();
    // Opened only after the caller has returned, so it cannot have been a reply that ended the
    // wait.
    release.count_down();
    ASSERT_TRUE(result) << c.what;
    const Error* error = asError(*result);
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_EQ(error->kind, c.expected) << c.what;
    // Interrupted, not closed: the next call connects anew and is answered.
    if (c.serverCloses) {
      EXPECT_EQ(asStrings(conn->sendWithReplySync(encode({{"cmd", "again"}}))),
                (StringMap{{"cmd", "again"}}));
    }
  }
}

// Leaves three requests pending that echo() does not answer, then ends the connection from one
// side or the other. Each callback must run once, with the same error that the connection's own
// handler gets.
TEST_F(XpcTest, BrokenConnectionFailsEveryPendingReplyAtOnce) {
  for (const Ending& c : kEndings) {
    TestServer server(kDaemonRequirement, echo);
    ASSERT_TRUE(server.listener) << server.error;
    events = std::make_shared<Inbox<Event>>();
    auto conn = client();
    auto failures = std::make_shared<Inbox<std::pair<int, ErrorKind>>>();
    for (int i = 0; i < 3; ++i) {
      conn->sendWithReply(encode({{"cmd", "silent"}}), dispatch::globalQueue(),
                          [failures, i](const Event& e) {
                            const Error* error = asError(e);
                            // TooLarge stands for "not an error" here. Neither ending expects it,
                            // so a message delivered by mistake fails the comparison below.
                            failures->push({i, error ? error->kind : ErrorKind::TooLarge});
                          });
    }
    ASSERT_TRUE(server.handled.waitSize(3)) << c.what;
    EXPECT_EQ(failures->size(), 0u);
    if (c.serverCloses) {
      server.peer(0)->cancel();
    } else {
      conn->cancel();
    }
    ASSERT_TRUE(failures->waitSize(3)) << c.what;
    ASSERT_TRUE(events->waitSize(1)) << c.what;
    std::set<int> seen;
    for (const auto& [i, kind] : failures->items()) {
      seen.insert(i);
      EXPECT_EQ(kind, c.expected) << c.what;
    }
    EXPECT_EQ(seen.size(), 3u) << c.what;
    ASSERT_TRUE(asError(events->items()[0])) << c.what;
    EXPECT_EQ(asError(events->items()[0])->kind, c.expected) << c.what;
    // The server's side of the connection hears of it too.
    ASSERT_TRUE(server.errors.waitSize(1)) << c.what;
    // The server's end reports Invalid both ways, whether it was cancelled itself or lost its
    // client.
    EXPECT_EQ(server.errors.items()[0].second, ErrorKind::Invalid) << c.what;
    // Counted again at the end: a callback that ran twice would have made it more than three.
    EXPECT_EQ(failures->size(), 3u) << c.what;
  }
}

// The first server is held by pointer so that it can be destroyed in mid-test, because both
// servers use the same socket path. The test waits for the Interrupted event before it sends
// again, so the second request finds the old connection already given up and connects to the new
// server.
TEST_F(XpcTest, InterruptedConnectionReconnectsOnTheNextSend) {
  auto c = std::make_unique<TestServer>(kDaemonRequirement, echo);
  ASSERT_TRUE(c->listener) << c->error;
  auto conn = client();
  ASSERT_TRUE(asStrings(conn->sendWithReplySync(encode({{"cmd", "one"}}))));
  c.reset();  // the daemon goes away
  ASSERT_TRUE(events->waitSize(1));
  ASSERT_TRUE(asError(events->items()[0]));
  EXPECT_EQ(asError(events->items()[0])->kind, ErrorKind::Interrupted);

  TestServer again(kDaemonRequirement, echo);
  ASSERT_TRUE(again.listener) << again.error;
  auto reply = asStrings(conn->sendWithReplySync(encode({{"cmd", "two"}})));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (StringMap{{"cmd", "two"}}));
  EXPECT_EQ(again.peers.size(), 1u);
}

// The service's socket served by hand, by this process (root, listed as the daemon), to say
// exactly what a server sends and when.
class HandServer {
 public:
  HandServer() {
    listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = RawClient::runDir() + "/" + kService;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind() creates the socket file and fails when something is already at the path. `listens_`
    // is true only when both steps worked.
    listens_ = bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               listen(listening_, 8) == 0;
  }
  ~HandServer() {
    // Accepted sockets stay open until the HandServer itself goes, so a client sees no close from
    // this side during a test.
    for (int fd : accepted_) close(fd);
    close(listening_);
  }
  bool listens() const { return listens_; }
  // The next client's socket (waiting for it a bounded time), or -1.
  int accept() {
    struct pollfd p {
      listening_, POLLIN, 0
    };
    // The limit is in milliseconds, so 10 s. Polling first keeps accept4() from blocking for good
    // when no client comes.
    if (poll(&p, 1, 10'000) != 1) return -1;
    int fd = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    struct timeval tv {
      10, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    accepted_.push_back(fd);
    return fd;
  }
  static bool sendBytes(int fd, std::string_view bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Greets `fd`, reads its request and echoes it as the reply; the request's "cmd", or empty.
  static std::string serveOne(int fd) {
    // The greeting has to come first, because a client holds its request back until it has read
    // the hello.
    if (!sendBytes(fd, frameBytes(detail::FrameKind::Hello, 0, {}))) return {};
    auto request = readFrame(fd);
    if (!request || request->kind != detail::FrameKind::WantsReply) return {};
    StringMap values;
    for (const auto& [k, v] : request->entries) {
      if (const auto* text = std::get_if<std::string>(&v)) values[k] = *text;
    }
    // The reply has an id of its own, 1, and names the request it answers in the last argument.
    if (!sendBytes(fd, frameBytes(detail::FrameKind::Reply, 1, values, request->id))) return {};
    return values["cmd"];
  }
  static std::optional<detail::Frame> readFrame(int fd) {
    std::string bytes;
    auto readUpTo = [&](size_t n) {
      char buffer[4096];
      while (bytes.size() < n) {
        // Asks for no more than is still missing, so the bytes of a following frame stay in the
        // socket. `bytes` is local to the call, and anything read too far would be lost to a
        // caller that reads two frames in a row.
        ssize_t r = recv(fd, buffer, std::min(sizeof buffer, n - bytes.size()), 0);
        if (r <= 0) return false;
        bytes.append(buffer, static_cast<size_t>(r));
      }
      return true;
    };
    if (!readUpTo(4)) return std::nullopt;
    const size_t length = detail::readLength(bytes);
    // The prefix stays in `bytes`, so the target is 4 plus the body's length; a body of 30 bytes
    // needs 34. The body is then cut out from offset 4.
    if (!readUpTo(4 + length)) return std::nullopt;
    return detail::decodeBody(std::string_view(bytes).substr(4));
  }

 private:
  int listening_ = -1;
  bool listens_ = false;
  std::vector<int> accepted_;
};

// A client that has checked its server still writes nothing until the hello has come: a server
// that goes before it then finds no request of a client it never admitted.
TEST_F(XpcTest, AClientWritesNothingBeforeItHasReadTheHello) {
  HandServer server;
  ASSERT_TRUE(server.listens());
  auto conn = client();
  auto replies = std::make_shared<Inbox<Event>>();
  conn->sendWithReply(encode({{"cmd", "first"}}), dispatch::globalQueue(),
                      [replies](const Event& e) { replies->push(e); });
  conn->send(encode({{"cmd", "plain"}}));
  const int fd = server.accept();
  ASSERT_GE(fd, 0);
  char c;
  // With MSG_DONTWAIT an open but empty socket fails at once with EAGAIN. Bytes sent too early
  // would give 1, and a closed connection 0.
  EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Once greeted it sends what waited, in order.
  ASSERT_TRUE(HandServer::sendBytes(fd, frameBytes(detail::FrameKind::Hello, 0, {})));
  auto first = HandServer::readFrame(fd);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, detail::FrameKind::WantsReply);
  auto plain = HandServer::readFrame(fd);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, detail::FrameKind::Plain);
  ASSERT_TRUE(HandServer::sendBytes(
      fd, frameBytes(detail::FrameKind::Reply, 1, {{"cmd", "first"}}, first->id)));
  ASSERT_TRUE(replies->waitSize(1));
  EXPECT_EQ(asStrings(replies->items()[0]), (StringMap{{"cmd", "first"}}));
}

// A server that no longer reads fails the client's write (EPIPE): it has gone as surely as one
// that closed, so the client is interrupted, not invalidated, and its next send reconnects.
TEST_F(XpcTest, AWriteToAServerThatIsGoneInterruptsTheConnection) {
  HandServer server;
  ASSERT_TRUE(server.listens());
  // Ten rounds for each kind of send, twenty in all. Each has its own connection and inbox, so
  // items()[0] is the error of that round.
  for (bool sync : {true, false}) {
    for (int round = 0; round < 10; ++round) {
      const std::string what = std::string(sync ? "synchronous" : "asynchronous") +
                               " send, round " + std::to_string(round);
      events = std::make_shared<Inbox<Event>>();
      auto conn = client();
      // This thread plays the server, so the call that waits for the server's answer has to run on
      // another one.
      auto answered = std::async(std::launch::async, [conn] {
        return conn->sendWithReplySync(encode({{"cmd", "first"}}), 10s);
      });
      const int fd = server.accept();
      ASSERT_GE(fd, 0) << what;
      EXPECT_EQ(HandServer::serveOne(fd), "first") << what;
      ASSERT_TRUE(asStrings(answered.get())) << what;
      // Shuts only the reading half and leaves the socket open. On Linux that makes the client's
      // next write fail with EPIPE although the server has not closed.
      ASSERT_EQ(shutdown(fd, SHUT_RD), 0);

      Event failed;
      if (sync) {
        failed = conn->sendWithReplySync(encode({{"cmd", "second"}}), 10s);
      } else {
        auto replies = std::make_shared<Inbox<Event>>();
        conn->sendWithReply(encode({{"cmd", "second"}}), dispatch::globalQueue(),
                            [replies](const Event& e) { replies->push(e); });
        ASSERT_TRUE(replies->waitSize(1)) << what;
        failed = replies->items()[0];
      }
      ASSERT_TRUE(asError(failed)) << what;
      EXPECT_EQ(asError(failed)->kind, ErrorKind::Interrupted)
          << what << ": " << asError(failed)->description;
      // The connection's own handler must hear of the interruption as well as the send that
      // failed.
      ASSERT_TRUE(events->waitSize(1)) << what;
      ASSERT_TRUE(asError(events->items()[0])) << what;
      EXPECT_EQ(asError(events->items()[0])->kind, ErrorKind::Interrupted) << what;

      auto again = std::async(std::launch::async, [conn] {
        return conn->sendWithReplySync(encode({{"cmd", "again"}}), 10s);
      });
      // A second socket from the same client: its next send connects anew, since the old
      // connection is not used again.
      const int next = server.accept();
      ASSERT_GE(next, 0) << what;
      EXPECT_EQ(HandServer::serveOne(next), "again") << what;
      EXPECT_EQ(asStrings(again.get()), (StringMap{{"cmd", "again"}})) << what;
      conn->cancel();
    }
  }
}

// The client's connect finds nobody listening, which ends the connection as Invalid and not as
// Interrupted. That state is final: its next send fails the same way although a server is up by
// then, and that server sees no peer.
TEST_F(XpcTest, ConnectionWithoutServiceIsInvalidForGood) {
  auto conn = client();
  Event reply = conn->sendWithReplySync(encode({{"cmd", "status"}}));
  ASSERT_TRUE(asError(reply));
  EXPECT_EQ(asError(reply)->kind, ErrorKind::Invalid);
  ASSERT_TRUE(events->waitSize(1));
  EXPECT_EQ(asError(events->items()[0])->kind, ErrorKind::Invalid);

  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  reply = conn->sendWithReplySync(encode({{"cmd", "status"}}));
  ASSERT_TRUE(asError(reply));
  EXPECT_EQ(asError(reply)->kind, ErrorKind::Invalid);
  EXPECT_EQ(server.peers.size(), 0u);
}

// Only the server gets the fake identity. The client checks its server against the real table,
// which lists this process as the daemon, so a case decides nothing but the server's verdict on
// its peer.
TEST_F(XpcTest, AdmissionFollowsTheRequirement) {
  struct Case {
    const char* what;
    IdentityCheck identity;
    bool admitted;
  };
  const Case cases[] = {
      {"the admin program", identified("com.ziruvod.diruzivaz"), true},
      {"apple-anchored admin program", identified("com.ziruvod.diruzivaz", "D8AV2IZU4D", "apple"),
       true},
      {"another team", identified("com.ziruvod.diruzivaz", "ZZZZZZZZZZ"), false},
      {"another program", identified("com.ziruvod.duzevizuvu"), false},
      {"unknown program", {IdentityCheck::Outcome::Refused, {}, "not listed"}, false},
      {"hidden program", {IdentityCheck::Outcome::Unreadable, {}, "hidden"}, false},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    Options options;
    options.resolver = std::make_shared<FakeResolver>(c.identity);
    TestServer server(kAdminRequirement, echo, options);
    ASSERT_TRUE(server.listener) << server.error;
    auto conn = client();
    Event reply = conn->sendWithReplySync(encode({{"cmd", "status"}}));
    if (c.admitted) {
      EXPECT_TRUE(asStrings(reply)) << c.what;
      EXPECT_EQ(server.errors.size(), 0u) << c.what;
    } else {
      ASSERT_TRUE(asError(reply)) << c.what;
      // The client is told only that the connection is invalid; that the requirement failed is
      // reported to the server's handler and logged.
      EXPECT_EQ(asError(reply)->kind, ErrorKind::Invalid) << c.what;
      ASSERT_TRUE(server.errors.waitSize(1)) << c.what;
      EXPECT_EQ(server.errors.items()[0].second, ErrorKind::PeerRequirementFailed) << c.what;
      EXPECT_EQ(server.handled.size(), 0u) << c.what;
      EXPECT_TRUE(capture.contains("refused pid")) << c.what;
    }
    conn->cancel();
  }
}

// Uses the real lookup, with the table rewritten for each case. Two cases hold the right entry, so
// only their modes, 0666 and 0664, can cause the refusal; in the other two the mode is 0644 and
// the entry is what fails.
TEST_F(XpcTest, RealTableRefusesUnlistedPeersAndUntrustedTables) {
  struct Case {
    const char* what;
    std::string table;
    int mode;
  };
  const Case cases[] = {
      {"not listed",
       "{\"/usr/bin/true\": {\"identifier\": \"com.ziruvod.zuzudaz\", \"teamOU\": "
       "\"D8AV2IZU4D\", \"anchor\": \"developer\"}}",
       0644},
      {"table writable by others", tableFor("com.ziruvod.zuzudaz"), 0666},
      {"table writable by the group", tableFor("com.ziruvod.zuzudaz"), 0664},
      {"another identity", tableFor("com.ziruvod.dudadoza"), 0644},
  };
  for (const Case& c : cases) {
    root.writeFile(kTable, c.table, c.mode);
    TestServer server(kDaemonRequirement, echo);
    ASSERT_TRUE(server.listener) << server.error;
    RawClient raw;
    ASSERT_TRUE(raw.connected()) << c.what;
    EXPECT_TRUE(raw.refused()) << c.what;  // no hello: a refusal, and the end
    ASSERT_TRUE(server.errors.waitSize(1)) << c.what;
    EXPECT_EQ(server.errors.items()[0].second, ErrorKind::PeerRequirementFailed) << c.what;
    EXPECT_EQ(server.handled.size(), 0u) << c.what;
  }
}

// A peer turned away again and again leaves one line, then a count once the interval is over.
TEST_F(XpcTest, RefusedPeersDoNotFloodTheLog) {
  // This clock stands still during the 300 connections, so they fall into one interval: the first
  // refusal is logged and the other 299 are only counted.
  ManualClock clock;
  log::Capture capture;
  Options options;
  options.clock = &clock;
  options.resolver = std::make_shared<FakeResolver>(
      IdentityCheck{IdentityCheck::Outcome::Refused, {}, "not a listed program"});
  TestServer server(kDaemonRequirement, echo, options);
  ASSERT_TRUE(server.listener) << server.error;
  for (int i = 0; i < 300; ++i) {
    RawClient raw(/*passCredentials=*/true);
    ASSERT_TRUE(raw.refused()) << i;
  }
  size_t refusals = 0;
  for (const auto& line : capture.lines()) refusals += line.message.starts_with("refused pid");
  EXPECT_EQ(refusals, 1u);
  clock.advance(60s);
  const std::string count = "refused peers on " + kService + ": 299 more from uid " +
                            std::to_string(geteuid()) + " in the last 60 s";
  // The summary may appear a little after advance() returns, so the test looks up to 1000 times,
  // 10 ms apart, about 10 s in all.
  for (int i = 0; i < 1000 && !capture.has(log::Level::Error, count); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(capture.has(log::Level::Error, count));
}

TEST_F(XpcTest, UnparsableRequirementCancelsThePeer) {
  TestServer server("identifier com.ziruvod.zuzudaz", echo);
  ASSERT_TRUE(server.listener) << server.error;
  RawClient raw;
  ASSERT_TRUE(raw.connected());
  EXPECT_TRUE(raw.refused());
  // onPeer() returns before its push when the requirement is rejected, so the inbox stays empty
  // although the client did connect.
  EXPECT_EQ(server.peers.size(), 0u);
}

TEST_F(XpcTest, RequirementCannotChangeAfterResume) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  auto conn = client();
  // A completed call makes sure that the server's end exists and has been resumed before peer(0)
  // is used.
  ASSERT_TRUE(asStrings(conn->sendWithReplySync(encode({{"cmd", "x"}}))));
  EXPECT_NE(server.peer(0)->setPeerRequirement("anchor apple"), 0);
  EXPECT_NE(conn->setPeerRequirement("anchor apple"), 0);
  EXPECT_EQ(Connection::createClient(kService, "anchor"), nullptr);
}

// Each case sends one malformed frame on a connection of its own and expects that connection to
// close. A bystander opened just before and a client that lives through all the cases must both
// still be answered.
TEST_F(XpcTest, BadInputClosesOnlyThatConnection) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  auto good = client();
  ASSERT_TRUE(asStrings(good->sendWithReplySync(encode({{"cmd", "before"}}))));

  std::string duplicate = frameBytes(detail::FrameKind::WantsReply, 1, {{"cmd", "x"}});
  {
    // Same key twice: append a second "cmd" entry and fix up the count and length.
    std::string entry = "\x01"s + "\0\0\0\x03"s + "cmd" + "\0\0\0\x01"s + "y";
    // The added entry is 13 bytes: one leading byte, a four-byte key length of 3, "cmd", a
    // four-byte value length of 1 and "y".
    duplicate += entry;
    // Offset 25, four bytes of prefix and 21 into the body, is the low byte of the entry count.
    // Setting it to 2 matches the entries now present, so the repeated key is the one thing wrong
    // with the frame.
    duplicate[4 + 21] = 2;
    uint32_t length = static_cast<uint32_t>(duplicate.size() - 4);
    // Rewrites the prefix with the high byte first, using shifts of 24, 16, 8 and 0. A length of
    // 300, for example, is stored as 00 00 01 2C.
    for (int i = 0; i < 4; ++i) duplicate[i] = static_cast<char>(length >> (24 - 8 * i));
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The `s` suffix is needed because the literals contain NUL bytes. The first case is a bare
  // prefix of 0x00400001, or 4194305, one past 4 MiB; the server has to close on that number
  // alone, since no body follows.
  const Case cases[] = {
      {"over the cap", "\x00\x40\x00\x01"s},
      {"shorter than a header", "\x00\x00\x00\x05hello"s},
      {"garbage", "\x00\x00\x00\x1e"s + std::string(30, '\x7f')},
      {"duplicate key", duplicate},
      {"unknown kind",
       [] {
         std::string b = frameBytes(detail::FrameKind::Plain, 1, {{"cmd", "x"}});
         // Byte 5, the second of the body after the four-byte prefix, holds the kind.
         b[5] = 9;
         return b;
       }()},
      {"hello from a client", frameBytes(detail::FrameKind::Hello, 0, {})},
  };
  size_t errorsSoFar = 0;
  for (const Case& c : cases) {
    RawClient bystander;
    ASSERT_TRUE(bystander.readHello()) << c.what;
    RawClient bad;
    ASSERT_TRUE(bad.readHello()) << c.what;
    ASSERT_TRUE(bad.write(c.bytes)) << c.what;
    EXPECT_TRUE(bad.closedByPeer()) << c.what;
    ASSERT_TRUE(server.errors.waitSize(++errorsSoFar)) << c.what;
    EXPECT_EQ(server.errors.items().back().second, ErrorKind::Invalid) << c.what;
    // The others are unaffected.
    ASSERT_TRUE(bystander.write(frameBytes(detail::FrameKind::WantsReply, 1, {{"cmd", "ok"}})));
    auto frame = bystander.readFrame();
    ASSERT_TRUE(frame) << c.what;
    EXPECT_EQ(frame->inReplyTo, 1u) << c.what;
    EXPECT_TRUE(asStrings(good->sendWithReplySync(encode({{"cmd", "after"}})))) << c.what;
    errorsSoFar = server.errors.size();  // the bystander closes at the end of the round
  }
  // The altered frames that still carry a command use "x", so finding it here would mean that one
  // of them got through to the handler.
  for (const auto& request : server.handled.items()) EXPECT_NE(request.at("cmd"), "x");
}

TEST_F(XpcTest, SendsNeverWaitForAPeerThatDoesNotRead) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  RawClient stuck;
  ASSERT_TRUE(stuck.readHello());
  ASSERT_TRUE(server.peers.waitSize(1));
  auto peer = server.peer(0);
  ASSERT_TRUE(peer);
  Message big;
  big.set("event", "lock"s);
  // One MiB, sent 80 times below, makes 80 MiB for a client that has read nothing but its hello.
  big.set("blob", Data(1u << 20, 0x5a));
  // Far more than the socket holds: each send returns at once, and once the backlog passes its
  // bound the connection is closed.
  for (int i = 0; i < 80; ++i) peer->send(big);
  ASSERT_TRUE(server.errors.waitSize(1));
  EXPECT_EQ(server.errors.items()[0].second, ErrorKind::Invalid);
  auto conn = client();
  EXPECT_TRUE(asStrings(conn->sendWithReplySync(encode({{"cmd", "still"}}))));
}

// The value is 4194305 bytes, one past 4 MiB. The call fails with TooLarge and leaves the
// connection usable, and the single handled request is the one sent afterwards.
TEST_F(XpcTest, MessageOverTheCapIsRefusedAndTheConnectionGoesOn) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  auto conn = client();
  Message huge = encode({{"cmd", "logo"}});
  huge.set("data", std::string((4u << 20) + 1, 'x'));
  Event reply = conn->sendWithReplySync(huge);
  ASSERT_TRUE(asError(reply));
  EXPECT_EQ(asError(reply)->kind, ErrorKind::TooLarge);
  EXPECT_TRUE(asStrings(conn->sendWithReplySync(encode({{"cmd", "after"}}))));
  EXPECT_EQ(server.handled.size(), 1u);
}

using testing_support::passDescriptor;

// A forked child, killed and reaped on every path.
class ForkedChild {
 public:
  explicit ForkedChild(pid_t pid) : pid_(pid) {}
  ~ForkedChild() {
    // Zero or a negative pid must not reach kill(): 0 would signal the whole process group, and -1
    // nearly all processes. The waitpid() after it keeps the child from staying behind as a
    // zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    pid_t done = waitpid(pid_, &status, 0);
    // Cleared so that the destructor does not signal or wait for a pid that has been reaped and
    // may belong to another process by then.
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
};

// The connection is admitted for this process, then its socket is handed to a forked child that
// writes a request valid in itself. The server must close the connection because the writer is not
// the peer it admitted, and the request must not reach a handler.
TEST_F(XpcTest, SocketPassedToAnotherProcessIsClosedWhenThatProcessWrites) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  // Built before fork(): the process has several threads and the child gets only the calling one.
  // Allocating memory there could wait for a lock that another thread held at the fork.
  const std::string request = frameBytes(detail::FrameKind::WantsReply, 1, {{"cmd", "x"}});
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Receives the connection and writes a well-formed request on it.
    char byte;
    struct iovec iov {
      &byte, 1
    };
    // Aligned like cmsghdr because the CMSG macros read the buffer as one.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The child leaves through _exit(), so it runs none of the parent's test or exit code. Status
    // 2 means that the descriptor did not arrive and 3 that the write failed or fell short.
    if (recvmsg(channel[1], &msg, 0) != 1) _exit(2);
    int fd;
    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
    _exit(write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) ? 0
                                                                                            : 3);
  }
  ASSERT_GT(pid, 0);
  ForkedChild child(pid);
  close(channel[1]);
  RawClient raw;
  // The hello shows that admission is over, so what closes the connection later is the child's
  // write and not the first check.
  ASSERT_TRUE(raw.readHello());
  ASSERT_TRUE(passDescriptor(channel[0], raw.fd()));
  close(channel[0]);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(raw.closedByPeer());
  ASSERT_TRUE(server.errors.waitSize(1));
  EXPECT_EQ(server.errors.items()[0].second, ErrorKind::Invalid);
  EXPECT_EQ(server.handled.size(), 0u);
}

TEST_F(XpcTest, DescriptorsSentByAPeerCloseItsConnection) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  RawClient raw;
  ASSERT_TRUE(raw.readHello());
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(passDescriptor(raw.fd(), devnull));
  // The local copy can be closed at once, because a descriptor in flight keeps its open file
  // alive.
  close(devnull);
  EXPECT_TRUE(raw.closedByPeer());
  ASSERT_TRUE(server.errors.waitSize(1));
  EXPECT_EQ(server.handled.size(), 0u);
}

TEST_F(XpcTest, SynchronousSendTimesOutOnTheClock) {
  std::latch release(1);
  TestServer server(kDaemonRequirement, [&](const auto& peer, const StringMap& request) {
    if (request.at("cmd") == "slow") release.wait();
    return echo(peer, request);
  });
  ASSERT_TRUE(server.listener) << server.error;
  ManualClock clock;
  Options options;
  options.clock = &clock;
  auto conn = client(kService, options);
  auto result = std::async(std::launch::async, [&] {
    return conn->sendWithReplySync(encode({{"cmd", "slow"}}), 5s);
  });
  // The caller must be waiting on the clock before it is advanced. Otherwise its deadline would be
  // set 5 s after the new time, and with nobody moving the clock again the call would not time
  // out.
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(5s);
  Event timedOut = result.get();
  ASSERT_TRUE(asError(timedOut));
  EXPECT_EQ(asError(timedOut)->kind, ErrorKind::TimedOut);
  // The late reply is dropped and the connection goes on.
  release.count_down();
  // The handler has finished with "slow" before the next call goes out, and that call must still
  // get its own dictionary. The clock stands still again, so the second 5 s limit cannot run out.
  ASSERT_TRUE(server.handled.waitSize(1));
  auto reply = asStrings(conn->sendWithReplySync(encode({{"cmd", "fast"}}), 5s));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (StringMap{{"cmd", "fast"}}));
}

TEST_F(XpcTest, FrameMustArriveWholeSoonAfterItsFirstByte) {
  ManualClock clock;
  Options options;
  options.clock = &clock;
  TestServer server(kDaemonRequirement, echo, options);
  ASSERT_TRUE(server.listener) << server.error;
  const std::string late = frameBytes(detail::FrameKind::WantsReply, 2, {{"cmd", "late"}});
  struct Case {
    const char* what;
    std::vector<ManualClock::Duration>
        pauses;  // one more byte of the frame after each but the last
    bool served;
  };
  // The time allowed for a frame is 5 s: a pause of 4 s is served and one of exactly 5 s is not.
  // In the last case a byte arrives after 3 s, yet the total of 6 s closes the connection, so a
  // new byte does not restart the time.
  const Case cases[] = {
      {"finished within the limit", {4s}, true},
      {"held up to the limit", {5s}, false},
      {"dribbled out past the limit", {3s, 3s}, false},
  };
  for (const Case& c : cases) {
    RawClient raw;
    ASSERT_TRUE(raw.readHello()) << c.what;
    // A whole frame and the start of the next in one write: once the first is answered, the
    // second one's time runs.
    ASSERT_TRUE(raw.write(frameBytes(detail::FrameKind::WantsReply, 1, {{"cmd", "first"}}) +
                          late.substr(0, 3)))
        << c.what;
    auto first = raw.readFrame();
    ASSERT_TRUE(first) << c.what;
    EXPECT_EQ(first->inReplyTo, 1u) << c.what;
    size_t sent = 3;
    for (size_t i = 0; i < c.pauses.size(); ++i) {
      clock.advance(c.pauses[i]);
      // A byte goes out between two pauses but not after the last one, so {3s, 3s} sends one byte
      // and a single pause sends none.
      if (i + 1 < c.pauses.size()) {
        ASSERT_TRUE(raw.write(late.substr(sent++, 1))) << c.what;
      }
    }
    if (c.served) {
      // In the served case `sent` is still 3, so this completes the frame from its fourth byte.
      ASSERT_TRUE(raw.write(late.substr(sent))) << c.what;
      auto reply = raw.readFrame();
      ASSERT_TRUE(reply) << c.what;
      EXPECT_EQ(reply->inReplyTo, 2u) << c.what;
    } else {
      EXPECT_TRUE(raw.closedByPeer()) << c.what;
    }
  }
}

TEST_F(XpcTest, ClientRefusesAServerItCannotTrust) {
  struct Case {
    const char* what;
    int runDirMode;
    std::string table;
    std::string clientRequirement;
  };
  const Case cases[] = {
      {"run directory writable by others", 0757, tableFor("com.ziruvod.zuzudaz"),
       kDaemonRequirement},
      {"run directory writable by the group", 0775, tableFor("com.ziruvod.zuzudaz"),
       kDaemonRequirement},
      {"server fails the pinned requirement", 0755, tableFor("com.ziruvod.zuzudaz"),
       kTeamPrefix + "\"com.ziruvod.other\""},
      {"server not an identified program", 0755,
       "{\"/usr/bin/true\": {\"identifier\": \"com.ziruvod.zuzudaz\", \"teamOU\": \"D8AV2IZU4D\", "
       "\"anchor\": \"developer\"}}",
       kDaemonRequirement},
  };
  for (const Case& c : cases) {
    Options permissive;
    // The server's resolver identifies its peer as the daemon whatever the table says, so a
    // refusal can come only from the client's own checks.
    permissive.resolver = std::make_shared<FakeResolver>(identified("com.ziruvod.zuzudaz"));
    TestServer server(kDaemonRequirement, echo, permissive);
    ASSERT_TRUE(server.listener) << server.error;
    // The table and the directory's mode are changed only once the listener is up, because a
    // listener does not start in a run directory that others can write to.
    root.writeFile(kTable, c.table);
    ASSERT_EQ(chmod(root.runDir().c_str(), static_cast<mode_t>(c.runDirMode)), 0);
    // Default options, so this side looks its server up in the table just written.
    auto conn = client(kService, {}, c.clientRequirement);
    Event reply = conn->sendWithReplySync(encode({{"cmd", "enroll"}, {"password", "s3cret"}}));
    ASSERT_TRUE(asError(reply)) << c.what;
    EXPECT_EQ(asError(reply)->kind, ErrorKind::Invalid) << c.what;
    // Put back before the next round, whose listener needs it.
    ASSERT_EQ(chmod(root.runDir().c_str(), 0755), 0);
    server.listener->cancel();
    EXPECT_EQ(server.handled.size(), 0u) << c.what;
  }
}

TEST_F(XpcTest, ClientRefusesAServerThatIsNotRoot) {
  const std::string path = root.runDir() + "/" + kService;
  const std::string hello = frameBytes(detail::FrameKind::Hello, 0, {});
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Binds as root in the root-owned directory, then serves as nobody.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
    // The group goes first, since a process that has given up root may no longer change its group.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    // On Linux a client is shown the credentials its server had when it called listen(). This must
    // therefore follow the change of user, or the client would still see root.
    if (listen(s, 1) != 0) _exit(4);
    // Tells the parent that the socket is listening. A client that tried earlier would also end as
    // Invalid, but for want of a server.
    if (write(ready[1], "r", 1) != 1) _exit(5);
    int c = accept(s, nullptr, nullptr);
    if (c < 0) _exit(6);
    // The client may already have hung up; that is no failure here.
    send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
    char buffer[256];
    ssize_t n = read(c, buffer, sizeof buffer);
    // The client hung up without sending anything (with the hello unread: a reset).
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  ForkedChild child(pid);
  // With the parent's write end closed, the read below returns 0 when the child exits early
  // instead of blocking.
  close(ready[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  close(ready[0]);
  auto conn = client();
  Event reply = conn->sendWithReplySync(encode({{"cmd", "enroll"}, {"password", "s3cret"}}));
  ASSERT_TRUE(asError(reply));
  EXPECT_EQ(asError(reply)->kind, ErrorKind::Invalid);
  // Zero says that the client hung up without sending its request. Status 1 means that the read
  // ended some other way, for example with bytes of the request, and 2 to 6 tell which set-up step
  // failed.
  EXPECT_EQ(child.wait(), 0);
}

// The entries of a /proc/self directory: threads in "task", descriptors in "fd".
size_t procEntries(const char* dir) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string("/proc/self/") + dir)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Polls `done` until it holds or a generous real-time deadline passes.
bool settles(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(XpcTest, AThousandConnectionsLeaveNoThreadOrDescriptorBehind) {
  TestServer server(kDaemonRequirement, echo);
  ASSERT_TRUE(server.listener) << server.error;
  auto open = [] {
    auto c = Connection::createClient(kService, kDaemonRequirement);
    c->setEventHandler([](const Event&) {});
    c->resume();
    return c;
  };
  // One connection first, so that what lives for the whole process is already there.
  {
    auto first = open();
    ASSERT_TRUE(asStrings(first->sendWithReplySync(encode({{"cmd", "first"}}))));
    first->cancel();
    // The server's end must have closed too before the counts below are taken; a descriptor still
    // open then would make the later comparison fail.
    ASSERT_TRUE(server.errors.waitSize(1));
  }
  const size_t threads = procEntries("task");
  const size_t descriptors = procEntries("fd");

  constexpr int kRounds = 10, kOpenAtOnce = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<Connection>> open100;
    // Taken anew each round as the base for the check below: 100 open connections may add fewer
    // than 16 threads, where one thread for each would add 100.
    const size_t threadsBefore = procEntries("task");
    for (int i = 0; i < kOpenAtOnce; ++i) {
      open100.push_back(open());
      ASSERT_TRUE(asStrings(open100.back()->sendWithReplySync(encode({{"cmd", "x"}})))) << i;
    }
    // Open connections hold descriptors, not threads (the pools that delivered the last
    // round's closing events may still hold threads, which only go).
    EXPECT_LT(procEntries("task"), threadsBefore + 16) << round;
    for (auto& c : open100) c->cancel();
  }
  // One error for each peer that lost its client: the first connection and 10 rounds of 100, so
  // 1001.
  ASSERT_TRUE(server.errors.waitSize(1 + kRounds * kOpenAtOnce, 60s));
  // Descriptors must come back to the exact number. Threads only must not exceed theirs, as a pool
  // may have shrunk since.
  EXPECT_TRUE(settles([&] { return procEntries("fd") == descriptors; }))
      << procEntries("fd") << " descriptors, " << descriptors << " before";
  // Threads a pool added meanwhile leave once they have been idle a while.
  EXPECT_TRUE(settles([&] { return procEntries("task") <= threads; }))
      << procEntries("task") << " threads, " << threads << " before";
}

TEST_F(XpcTest, ListenerPreparesItsSocket) {
  // A socket left behind by an earlier run is replaced.
  {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = root.runDir() + "/" + kService;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound Unix socket leaves its file in place, and that file is the leftover the
    // listener has to deal with.
    close(s);
  }
  {
    TestServer server(kDaemonRequirement, echo);
    ASSERT_TRUE(server.listener) << server.error;
    struct stat st {};
    ASSERT_EQ(lstat((root.runDir() + "/" + kService).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mode lets all users connect, so it is the check of the peer, not the file, that decides
    // who is served.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    auto conn = client();
    EXPECT_TRUE(asStrings(conn->sendWithReplySync(encode({{"cmd", "x"}}))));
  }
  // Cancelling removes it.
  EXPECT_NE(access((root.runDir() + "/" + kService).c_str(), F_OK), 0);

  // A missing run directory is created root-owned 0755.
  ASSERT_EQ(rmdir(root.runDir().c_str()), 0);
  {
    TestServer server(kDaemonRequirement, echo);
    ASSERT_TRUE(server.listener) << server.error;
    struct stat st {};
    ASSERT_EQ(lstat(root.runDir().c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits as well, so 0755 has to be the whole mode.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST_F(XpcTest, ListenerFailsWithoutAborting) {
  struct Case {
    const char* what;
    std::string service;
    int runDirMode;
  };
  // The first three are not usable as a file name inside the run directory. The last is a usable
  // name but too long for an address: 96 letters, a slash and the closing NUL leave 10 of Linux's
  // 108 bytes for the directory.
  const Case cases[] = {
      {"name with a slash", "com.ziruvod/../x", 0755},
      {"empty name", "", 0755},
      {"dot name", "..", 0755},
      {"run directory writable by others", kService, 0777},
      {"path too long", std::string(96, 'a'), 0755},
  };
  for (const Case& c : cases) {
    // Set for each case, so the 0777 of one does not carry over to the next.
    ASSERT_EQ(chmod(root.runDir().c_str(), static_cast<mode_t>(c.runDirMode)), 0);
    log::Capture capture;
    TestServer server(kDaemonRequirement, echo, {}, c.service);
    EXPECT_FALSE(server.listener) << c.what;
    EXPECT_FALSE(server.error.empty()) << c.what;
    EXPECT_TRUE(capture.contains("cannot listen on")) << c.what;
  }
  // Something other than a socket in the way is left alone.
  ASSERT_EQ(chmod(root.runDir().c_str(), 0755), 0);
  // A plain file where the socket belongs. A leftover socket is replaced, but here the listener
  // must fail, and the unchanged "keep" shows that it did not touch the file.
  root.writeFile("/run/" + kService, "keep");
  TestServer server(kDaemonRequirement, echo);
  EXPECT_FALSE(server.listener);
  EXPECT_EQ(root.readFile("/run/" + kService), "keep");
}

}  // namespace
}  // namespace platform::xpc
