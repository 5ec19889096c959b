/*
 * Runs a real XPCServer inside the test process and checks what its clients get back, what its
 * handlers receive and what it logs. A test first lists its own executable in the code-identity
 * table as one of the daemon's programs, then starts a server with handlers of its own, and then
 * connects. Ordinary clients go through Connection, RawPeer reads single frames off the socket,
 * and askAs forks a child to connect under another uid. Handlers run on the server's threads, so
 * what they saw travels back through Seen, which locks and can be waited on. Servers are locals of
 * the test bodies, so they are gone before the fixture's broker and helper table.
 */
#include "daemon/broker/xpc_server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/broker/broker.h"
#include "daemon/broker/broker_fakes.h"
#include "daemon/core/store.h"
#include "platform/base/random.h"
#include "platform/directory/directory_node.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/log/log.h"
#include "platform/xpc/frame.h"
#include "testing/support/temp_root.h"

namespace zuzudaz {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using broker_test::noClient;
using platform::xpc::Connection;
using platform::xpc::ErrorKind;
using platform::xpc::Event;
using platform::xpc::Message;
using platform::xpc::StringMap;
using platform::xpc::detail::FrameKind;

// The path as the daemon knows it. TempRoot::writeFile takes it relative to the temporary root, so
// the tests write their own table there.
constexpr char kTable[] = "/etc/ziruvod/code-identities.json";
// Ends in a space so that a quoted identifier can follow directly. It has to stay above the
// programs below, whose pins are built from it: globals in one source file are initialized from
// top to bottom.
const std::string kTeamPrefix =
    "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and identifier ";

// A program the daemon's services know, with the requirement a client uses to pin a server that
// runs as that program (the server in these tests is this very executable).
struct Program {
  // The first three fields become this executable's entry in the table, which the server judges
  // clients by. The pin goes the other way: the client hands it to createClient to judge the
  // server.
  const char* identifier;
  const char* team;
  const char* anchor;
  std::string pin;
};
const Program kAgentHost{"com.apple.SecurityAgent", "", "apple",
                         "anchor apple and identifier \"com.apple.SecurityAgent\""};
const Program kHelper{"com.ziruvod.dudadoza", "D8AV2IZU4D", "developer",
                      kTeamPrefix + "\"com.ziruvod.dudadoza\""};
const Program kConfigApp{"com.ziruvod.diruzivaz", "D8AV2IZU4D", "developer",
                         kTeamPrefix + "\"com.ziruvod.diruzivaz\""};
const Program kOverlay{"com.ziruvod.duzevizuvu", "D8AV2IZU4D", "developer",
                       kTeamPrefix + "\"com.ziruvod.duzevizuvu\""};
const Program kDaemon{"com.ziruvod.zuzudaz", "D8AV2IZU4D", "developer",
                      kTeamPrefix + "\"com.ziruvod.zuzudaz\""};

// Gives the path under which this process is listed in the table. readlink adds no terminating
// NUL, so the length comes from its result; a failed call gives an empty string.
std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Lists this test executable in the code-identity table as `program`.
void listSelfAs(const testing_support::TempRoot& root, const Program& program) {
  // The table written here has a single entry, so under one root the executable counts as one
  // program only. That is why tests that go through several programs make a new root for each.
  root.writeFile(kTable, "{\"" + selfExe() + "\": {\"identifier\": \"" + program.identifier +
                             "\", \"teamOU\": \"" + program.team + "\", \"anchor\": \"" +
                             program.anchor + "\"}}");
}

// Null when the event is a message. The pointer leads into the event itself, so it may be used
// only while that event lives.
const platform::xpc::Error* asError(const Event& event) {
  return std::get_if<platform::xpc::Error>(&event);
}
// An error event gives nullopt, which equals no StringMap, so comparing the result with an
// expected answer fails cleanly when the connection broke.
std::optional<StringMap> asStrings(const Event& event) {
  if (const auto* m = std::get_if<Message>(&event)) return platform::xpc::decode(*m);
  return std::nullopt;
}

// What the handlers of a test saw, from whichever thread ran them.
class Seen {
 public:
  void push(std::string service, StringMap request) {
    std::lock_guard<std::mutex> guard(mutex_);
    items_.emplace_back(std::move(service), std::move(request));
    cv_.notify_all();
  }
  // Waits at most ten seconds for at least n requests, counted from the start of the test and not
  // from the last call. False means that they did not come in time.
  bool waitSize(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return items_.size() >= n; });
  }
  // Returns a copy, so a test can index into it without the lock while handlers go on adding.
  std::vector<std::pair<std::string, StringMap>> items() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, StringMap>> items_;
};

// A handler that answers as a test's function does.
class Answering final : public RequestHandler {
 public:
  using Fn = std::function<std::optional<StringMap>(const Peer&, const StringMap&)>;
  explicit Answering(Fn fn) : fn_(std::move(fn)) {}
  // Takes no lock: requests may run at the same time, so a function that touches shared state has
  // to guard it itself, as Seen does.
  std::optional<StringMap> handle(const Peer& peer, const StringMap& request) override {
    return fn_(peer, request);
  }

 private:
  Fn fn_;
};

// A handler that records each request under `service` and answers with the request itself.
Answering echoing(Seen& seen, std::string service) {
  // Holds `seen` by reference and the name by value. The Seen object must therefore outlive the
  // server that calls this handler, which the tests ensure by declaring it first.
  return Answering([&seen, service](const XPCServer::Peer&, const StringMap& request) {
    seen.push(service, request);
    return std::optional<StringMap>(request);
  });
}

// The server logs a refusal on its own queue, after the client already saw its connection close.
bool awaitLine(const platform::log::Capture& capture, platform::log::Level level,
               const std::string& message) {
  // Looks up to 1000 times with 10 ms between, so a line that never comes fails the test after
  // about ten seconds instead of hanging it.
  for (int i = 0; i < 1000; ++i) {
    if (capture.has(level, message)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Builds the bytes that RawPeer::write sends unchanged. The encoder's result is dereferenced
// unchecked, so the values must be ones that can be encoded.
std::string frame(FrameKind kind, uint64_t id, const StringMap& values) {
  platform::xpc::detail::Entries entries;
  for (const auto& [k, v] : values) entries[k] = v;
  return *platform::xpc::detail::encodeFrame(kind, id, 0, entries);
}

// A peer that speaks the wire form itself, to see exactly which frames come back. Uses nothing
// but system calls, so that it may also run in a forked child.
class RawPeer {
 public:
  explicit RawPeer(const std::string& service) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A service's socket is a file with the service's name in the run directory. The variable must
    // be set before a RawPeer is made, so a TempRoot has to exist by then; a forked child inherits
    // it.
    const char* dir = std::getenv("ZIRUVOD_RUN_DIR");
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", dir, service.c_str());
    struct timeval tv {
      10, 0
    };
    // After ten silent seconds recv fails, and readExactly reports that just like a closed
    // connection. A false result from readFrame or readHello can thus also mean that nothing came
    // in time.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { close(fd_); }
  bool connected() const { return connected_; }
  bool write(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into a plain failure;
    // otherwise SIGPIPE would end the whole test program. A partial send counts as a failure too.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The kind of the next frame and, for a reply, the id it answers; false when the peer closed.
  bool readFrame(FrameKind* kind, uint64_t* inReplyTo = nullptr) {
    unsigned char prefix[4];
    if (!readExactly(prefix, 4)) return false;
    // The length is big-endian and does not count these four bytes: 00 00 01 04 means that 260
    // more follow. Widening each byte before the shift keeps a high first byte from overflowing
    // int.
    uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                      (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
    // Bytes 10 to 17 are read below, so a body needs at least 18 bytes; the upper bound keeps the
    // read inside body_. Either failure looks to the caller like a closed connection.
    if (length < 18 || length > sizeof body_) return false;
    if (!readExactly(body_, length)) return false;
    *kind = static_cast<FrameKind>(body_[1]);
    if (inReplyTo != nullptr) {
      *inReplyTo = 0;
      // Joins eight big-endian bytes, highest first: seven zeros and then 2 give the id 2.
      for (int i = 10; i < 18; ++i) *inReplyTo = (*inReplyTo << 8) | body_[i];
    }
    return true;
  }
  // An admitted peer gets a Hello before anything else, and a refused one is closed without it.
  // Reading it here also takes it out of the way, so the next readFrame sees the first real
  // answer.
  bool readHello() {
    FrameKind kind;
    return readFrame(&kind) && kind == FrameKind::Hello;
  }

 private:
  // A stream socket may deliver a frame in pieces, so this keeps reading until n bytes are there.
  // End of stream, an error and the timeout all give false, and bytes already read are then lost
  // to the caller.
  bool readExactly(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  unsigned char body_[64 * 1024];
};

class XPCServerTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running. Root is needed by the helpers as well:
  // askAs can switch to another uid only from root.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the services run as root";
  }
  void TearDown() override {
    // Some tests cancel a client themselves, so for those this is a second cancel. The server of
    // the test body is already destroyed at this point.
    for (auto& c : clients_) c->cancel();
  }

  // A client of `service` that pins the server as `program`; cancelled when the test ends.
  std::shared_ptr<Connection> client(std::string_view service, const Program& program) {
    // The client is judged by the table and the server by the pin, and both are this executable,
    // so the program passed here has to be the one listed. The event handler is set before resume
    // so that no event finds none; it does nothing because most tests look only at replies.
    auto connection = Connection::createClient(std::string(service), program.pin);
    EXPECT_TRUE(connection);
    connection->setEventHandler([](const Event&) {});
    connection->resume();
    clients_.push_back(connection);
    return connection;
  }
  static Event ask(const std::shared_ptr<Connection>& connection, const Message& request) {
    // A bound on a broken test only; every answer here comes at once.
    return connection->sendWithReplySync(request, 30s);
  }

  // Members are built from top to bottom and destroyed in reverse. The root, random source and
  // keychain must come before the store that uses them, and the store, audit, assets and noHelpers
  // before the broker.
  testing_support::TempRoot root;
  std::vector<std::shared_ptr<Connection>> clients_;
  // What the server's own services would work with; these tests hand it handlers of their own.
  platform::SystemRandom random;
  platform::keychain::FakeKeychain keychain;
  Store store{keychain, platform::Clock::real(), random, root.root()};
  broker_test::DroppedAudit audit;
  broker_test::FakeAssets assets;
  zuzudaz::NoHelpers noHelpers;
  Broker broker{store, platform::Clock::real(), random, noClient(), audit, assets, noHelpers};
  // Shared between the server and a test's session handler: the handler adds subscribers here and
  // the server removes them when a connection ends.
  HelperTable helpers{platform::Clock::real()};
};

// The server gets an empty set of handlers, and each service must still answer in its own shape.
// The second request carries "cmd" as an integer, which is not a string entry, so it has to end in
// the same answer as a command nobody knows.
TEST_F(XPCServerTest, ServicesWithoutTheirHandlersAnswerAsForAnUnknownCommand) {
  struct Case {
    std::string_view service;
    const Program* program;
    StringMap answer;
  };
  const StringMap withMessage{{"ok", "false"}, {"message", "unknown command"}};
  const Case cases[] = {
      {XPCServer::agentService, &kAgentHost, withMessage},
      {XPCServer::sessionService, &kHelper, {{"ok", "false"}}},
      {XPCServer::adminService, &kConfigApp, withMessage},
      {XPCServer::overlayService, &kOverlay, {{"ok", "false"}}},
      {XPCServer::cliService, &kDaemon, {{"exit", "1"}, {"output", "unknown command"}}},
  };
  Message integerCommand;
  integerCommand.set("cmd", int64_t{1});
  for (const Case& c : cases) {
    // Declared before the server, so the server is gone before its root is. A new root also keeps
    // the previous program's table and sockets away from this case.
    testing_support::TempRoot caseRoot;
    listSelfAs(caseRoot, *c.program);
    XPCServer server(helpers, broker, {});
    server.start();
    auto connection = client(c.service, *c.program);
    for (const Message& request : {platform::xpc::encode({{"cmd", "nonsense"}}), integerCommand}) {
      EXPECT_EQ(asStrings(ask(connection, request)), c.answer) << c.service;
    }
    connection->cancel();
  }
}

TEST_F(XPCServerTest, HandlersSeeOnlyTheStringEntriesCutAtNul) {
  listSelfAs(root, kConfigApp);
  Seen seen;
  Answering admin = echoing(seen, "admin");
  XPCServer server(helpers, broker, {.admin = &admin});
  server.start();
  auto connection = client(XPCServer::adminService, kConfigApp);

  Message mixed;
  mixed.set("cmd", int64_t{3});
  mixed.set("flag", true);
  mixed.set("blob", platform::xpc::Data{1, 2});
  mixed.set("nothing", platform::xpc::Null{});
  mixed.set("user", "alice"s);
  Message withNul;
  withNul.set("cmd", "status"s);
  // The s suffix keeps the text behind the NUL: the string has six characters, and the handler
  // should see only the three before it, "ali". A plain literal turned into a string would already
  // stop there and test nothing.
  withNul.set("user", "ali\0ce"s);
  struct Case {
    const char* what;
    Message request;
    StringMap seen;
  };
  const Case cases[] = {
      {"strings",
       platform::xpc::encode({{"cmd", "status"}, {"a", "1"}, {"b", ""}}),
       {{"cmd", "status"}, {"a", "1"}, {"b", ""}}},
      {"other types", mixed, {{"user", "alice"}}},
      {"embedded NUL", withNul, {{"cmd", "status"}, {"user", "ali"}}},
  };
  // Each case adds one record, so case i waits for i + 1 records and reads the one at index i. The
  // handler echoes what it saw, so the reply must match the same map.
  for (size_t i = 0; i < std::size(cases); ++i) {
    Event reply = ask(connection, cases[i].request);
    ASSERT_TRUE(seen.waitSize(i + 1)) << cases[i].what;
    EXPECT_EQ(seen.items()[i].second, cases[i].seen) << cases[i].what;
    EXPECT_EQ(asStrings(reply), cases[i].seen) << cases[i].what;
  }
}

// A reply goes back only when the handler answered and the request asked for one; the handler
// runs either way.
TEST_F(XPCServerTest, ReplyOnlyWhenAnsweredAndAskedFor) {
  listSelfAs(root, kHelper);
  Seen seen;
  Answering session([&seen](const XPCServer::Peer&, const StringMap& r) {
    seen.push("session", r);
    return r.at("cmd") == "quiet" ? std::nullopt
                                  : std::optional<StringMap>(StringMap{{"ok", "true"}});
  });
  XPCServer server(helpers, broker, {.session = &session});
  server.start();
  struct Case {
    const char* what;
    FrameKind kind;
    const char* cmd;
  };
  const Case cases[] = {
      {"plain message", FrameKind::Plain, "subscribe"},
      {"handler answers nothing", FrameKind::WantsReply, "quiet"},
  };
  // Each case sends two requests, so case i starts at record 2 * i: the second case waits for
  // three records and reads index 2. Waiting before the next write matters because requests can
  // run side by side and might otherwise be recorded in the other order.
  for (size_t i = 0; i < std::size(cases); ++i) {
    RawPeer peer(std::string(XPCServer::sessionService));
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.readHello()) << cases[i].what;
    ASSERT_TRUE(peer.write(frame(cases[i].kind, 1, {{"cmd", cases[i].cmd}})));
    ASSERT_TRUE(seen.waitSize(2 * i + 1)) << cases[i].what;
    EXPECT_EQ(seen.items()[2 * i].second, (StringMap{{"cmd", cases[i].cmd}})) << cases[i].what;
    // The first thing to come back is the answer to the next request.
    ASSERT_TRUE(peer.write(frame(FrameKind::WantsReply, 2, {{"cmd", "state"}})));
    FrameKind kind;
    uint64_t inReplyTo = 0;
    // A wrongly sent reply to the first request would arrive here first and carry the id 1 instead
    // of 2, so no waiting for silence is needed.
    ASSERT_TRUE(peer.readFrame(&kind, &inReplyTo)) << cases[i].what;
    EXPECT_EQ(kind, FrameKind::Reply) << cases[i].what;
    EXPECT_EQ(inReplyTo, 2u) << cases[i].what;
  }
}

// Each service admits its own program only; a refused client gets nothing, no handler runs, and
// the refusal is logged with the service's name.
TEST_F(XPCServerTest, EachServiceAdmitsOnlyItsOwnProgram) {
  struct Service {
    std::string_view name;
    const Program* program;
  };
  const Service services[] = {{XPCServer::agentService, &kAgentHost},
                              {XPCServer::sessionService, &kHelper},
                              {XPCServer::adminService, &kConfigApp},
                              {XPCServer::overlayService, &kOverlay},
                              {XPCServer::cliService, &kDaemon}};
  // Five servers with five clients each: `as` is the program this executable is listed as, and
  // `target` the service it tries.
  for (const Service& as : services) {
    testing_support::TempRoot caseRoot;
    listSelfAs(caseRoot, *as.program);
    platform::log::Capture capture;
    Seen seen;
    Answering agent = echoing(seen, std::string(XPCServer::agentService));
    Answering session = echoing(seen, std::string(XPCServer::sessionService));
    Answering admin = echoing(seen, std::string(XPCServer::adminService));
    Answering overlay = echoing(seen, std::string(XPCServer::overlayService));
    Answering cli = echoing(seen, std::string(XPCServer::cliService));
    XPCServer server(
        helpers, broker,
        {.agent = &agent, .session = &session, .admin = &admin, .overlay = &overlay, .cli = &cli});
    server.start();
    for (const Service& target : services) {
      const bool own = target.name == as.name;
      // The pin names the program the server really runs as in this round, so the client accepts
      // the server for every target and a failure comes from the server's check of the client.
      auto connection = client(target.name, *as.program);
      Event reply = ask(connection, platform::xpc::encode({{"cmd", "status"}}));
      const std::string what =
          std::string(as.program->identifier) + " on " + std::string(target.name);
      const std::string rejection =
          "rejected a client of " + std::string(target.name) + ": code signature does not match";
      if (own) {
        EXPECT_EQ(asStrings(reply), (StringMap{{"cmd", "status"}})) << what;
        EXPECT_FALSE(capture.contains(rejection)) << what;
      } else {
        ASSERT_TRUE(asError(reply)) << what;
        EXPECT_EQ(asError(reply)->kind, ErrorKind::Invalid) << what;
        EXPECT_TRUE(awaitLine(capture, platform::log::Level::Error, rejection)) << what;
      }
      connection->cancel();
    }
    // Of the five requests only the one to the program's own service may have reached a handler,
    // and the name recorded with it shows that it was the right one.
    auto items = seen.items();
    ASSERT_EQ(items.size(), 1u) << as.program->identifier;
    EXPECT_EQ(items[0].first, as.name);
  }
}

// A program rejected again and again leaves one line per kind of rejection, then a count once
// the interval is over.
TEST_F(XPCServerTest, RejectedClientsDoNotFloodTheLog) {
  listSelfAs(root, kConfigApp);
  // The server takes its time from this clock, so the interval ends only when the test moves it on
  // and a slow run cannot split the count.
  platform::ManualClock clock;
  platform::log::Capture capture;
  XPCServer server(helpers, broker, {}, clock);
  server.start();
  for (int i = 0; i < 200; ++i) {
    auto connection = client(XPCServer::cliService, kConfigApp);
    ASSERT_TRUE(asError(ask(connection, platform::xpc::encode({{"cmd", "status"}}))));
    connection->cancel();
  }
  server.stop();  // every rejection has been logged or counted by now
  // Counts the log lines that contain the fragment: each comparison adds 0 or 1.
  auto linesWith = [&](std::string_view fragment) {
    size_t n = 0;
    for (const auto& line : capture.lines()) n += line.message.find(fragment) != std::string::npos;
    return n;
  };
  EXPECT_EQ(linesWith("rejected a client of com.ziruvod.identity.cli: code signature does not "
                      "match"),
            1u);
  // The two messages are limited separately, so each gets one line of its own at the first of the
  // 200 attempts.
  EXPECT_EQ(linesWith("refused pid"), 1u);
  // Of 200 rejections one was logged in full, which leaves 199 for the summary. It has to appear
  // without another rejection to set it off, and after the server has stopped.
  clock.advance(std::chrono::seconds(60));
  for (std::string what : {"rejected clients of", "refused peers on"}) {
    what += " com.ziruvod.identity.cli: 199 more from uid 0 in the last 60 s";
    EXPECT_TRUE(awaitLine(capture, platform::log::Level::Error, what)) << what;
  }
}

// Runs a forked child as `uid` that asks `service` once; what it saw comes back as its exit code.
enum ChildSaw { kAnswered = 0, kClosedWithoutHello = 1, kOther = 2 };
int askAs(uid_t uid, const std::string& service) {
  // Encoded before the fork because it allocates memory: the child of a process with several
  // threads could find the allocator locked by a thread it does not have.
  const std::string request = frame(FrameKind::WantsReply, 1, {{"cmd", "status"}});
  pid_t pid = fork();
  if (pid == 0) {
    // Groups go first and the uid last, since after giving up root the process may no longer
    // change its groups. A failure here gives kOther, which no case expects, so it cannot pass for
    // a refusal.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(kOther);
    }
    RawPeer peer(service);
    // Even a refused peer can connect, because the server turns it away only after accepting it. A
    // failed connect therefore means a broken setup and not a refusal.
    if (!peer.connected()) _exit(kOther);
    if (!peer.readHello()) _exit(kClosedWithoutHello);
    FrameKind kind;
    // _exit ends the child at once, without the parent's exit handlers or the remaining tests
    // running a second time in it.
    _exit(peer.write(request) && peer.readFrame(&kind) && kind == FrameKind::Reply ? kAnswered
                                                                                   : kOther);
  }
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that a signal ended gives -1, as does a failed fork; neither matches a ChildSaw value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks `service` as `uid`: an answered peer reaches the handler and leaves no refusal; a refused
// one reaches nothing and leaves the refusal's error line.
void expectAdmission(HelperTable& helpers, Broker& broker, std::string_view service, uid_t uid,
                     int saw, const char* what) {
  platform::log::Capture capture;
  Seen seen;
  Answering agent = echoing(seen, "agent");
  Answering overlay = echoing(seen, "overlay");
  // Only the service under test gets its recording handler, so a record in `seen` can come from no
  // other.
  XPCServer::Handlers handlers;
  if (service == XPCServer::agentService) handlers.agent = &agent;
  if (service == XPCServer::overlayService) handlers.overlay = &overlay;
  XPCServer server(helpers, broker, handlers);
  server.start();
  EXPECT_EQ(askAs(uid, std::string(service)), saw) << what;
  const std::string refusal = "rejected a client of " + std::string(service) + ": uid " +
                              std::to_string(uid) + " may not use it";
  if (saw == kAnswered) {
    // No wait is needed: the child has read its reply, and the handler records a request before it
    // answers.
    EXPECT_EQ(seen.items().size(), 1u) << what;
    EXPECT_FALSE(capture.contains(refusal)) << what;
  } else {
    EXPECT_TRUE(seen.items().empty()) << what;
    // Checked without waiting, unlike the signature refusals: the line has to be in the log by the
    // time the child has seen its connection close.
    EXPECT_TRUE(capture.has(platform::log::Level::Error, refusal)) << what;
  }
}

// The executable is listed as the right program in each case, so the uid and the account decide
// alone. Uid 92 appears twice to show that the number is not enough without the account. Root is
// not among the cases; SlowRequestDoesNotHoldUpAnotherOnTheSameService asks this service as root.
TEST_F(XPCServerTest, AgentServiceAdmitsOnlyRootAndTheAgentAccount) {
  constexpr uid_t kAgentUid = 92;
  listSelfAs(root, kAgentHost);
  struct Case {
    const char* what;
    bool accountExists;
    uid_t uid;
    int saw;
  };
  const Case cases[] = {
      {"an ordinary user", true, 65534, kClosedWithoutHello},
      {"the agent account", true, kAgentUid, kAnswered},
      {"that uid without the account", false, kAgentUid, kClosedWithoutHello},
  };
  for (const Case& c : cases) {
    // The account made for the second case must not exist in the third, which is why each case
    // gets its own root.
    testing_support::TempRoot caseRoot;
    listSelfAs(caseRoot, kAgentHost);
    if (c.accountExists) {
      platform::directory::UserRecord account;
      account.name = std::string(XPCServer::agentAccount);
      account.uid = kAgentUid;
      account.gid = kAgentUid;
      account.home = "/var/empty";
      account.shell = "/usr/bin/false";
      ASSERT_TRUE(platform::directory::LocalDirectoryNode().createUser(account, "unused"));
    }
    expectAdmission(helpers, broker, XPCServer::agentService, c.uid, c.saw, c.what);
  }
}

// The program matches in all three cases, so only the uid can make the difference. Nothing is
// written between the cases, and one root serves them all.
TEST_F(XPCServerTest, OverlayServiceAdmitsOnlyRoot) {
  listSelfAs(root, kOverlay);
  struct Case {
    const char* what;
    uid_t uid;
    int saw;
  };
  const Case cases[] = {
      {"root", 0, kAnswered},
      {"an ordinary user", 65534, kClosedWithoutHello},
      {"a person's account", 501, kClosedWithoutHello},
  };
  for (const Case& c : cases) {
    expectAdmission(helpers, broker, XPCServer::overlayService, c.uid, c.saw, c.what);
  }
}

TEST_F(XPCServerTest, HandlerThatThrowsClosesOnlyItsPeersConnection) {
  listSelfAs(root, kConfigApp);
  platform::log::Capture capture;
  Answering admin([](const XPCServer::Peer&, const StringMap& request) {
    if (request.at("cmd") == "boom") {
      // The password goes into the exception's text on purpose: the last check of the test shows
      // that this text does not reach the log.
      throw std::runtime_error("bad request from " + request.at("password"));
    }
    return std::optional<StringMap>(StringMap{{"ok", "true"}});
  });
  XPCServer server(helpers, broker, {.admin = &admin});
  server.start();
  auto failing = client(XPCServer::adminService, kConfigApp);
  auto other = client(XPCServer::adminService, kConfigApp);
  // The second connection is in use before the failure, so its next answer shows that an open
  // connection survives and not merely that a new one can be made.
  ASSERT_TRUE(asStrings(ask(other, platform::xpc::encode({{"cmd", "ping"}}))));

  Event failed = ask(failing, platform::xpc::encode({{"cmd", "boom"}, {"password", "hunter2"}}));
  ASSERT_TRUE(asError(failed));
  // Interrupted, where a client refused at the door gets Invalid: this connection had been
  // admitted before it was closed.
  EXPECT_EQ(asError(failed)->kind, ErrorKind::Interrupted);
  EXPECT_EQ(asStrings(ask(other, platform::xpc::encode({{"cmd", "ping"}}))),
            (StringMap{{"ok", "true"}}));
  EXPECT_TRUE(capture.has(platform::log::Level::Error,
                          "a request on com.ziruvod.identity.admin failed; its connection is "
                          "closed"));
  EXPECT_FALSE(capture.contains("hunter2"));
}

TEST_F(XPCServerTest, SlowRequestDoesNotHoldUpAnotherOnTheSameService) {
  listSelfAs(root, kAgentHost);
  // Holds the slow handler until the test has its other answer, so the order does not depend on
  // timing.
  std::latch releaseSlow(1);
  Answering agent([&](const XPCServer::Peer&, const StringMap& request) {
    if (request.at("cmd") == "qrPoll") releaseSlow.wait();
    return std::optional<StringMap>(StringMap{{"answered", request.at("cmd")}});
  });
  XPCServer server(helpers, broker, {.agent = &agent});
  server.start();
  auto connection = client(XPCServer::agentService, kAgentHost);
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<StringMap> slowAnswer;
  connection->sendWithReply(platform::xpc::encode({{"cmd", "qrPoll"}}),
                            platform::dispatch::globalQueue(), [&](const Event& e) {
                              std::lock_guard<std::mutex> guard(mutex);
                              slowAnswer = asStrings(e);
                              cv.notify_all();
                            });
  // If the slow request held this one up, the ask would run into its 30 s bound and fail. It is an
  // EXPECT because returning here would skip count_down and leave the slow handler waiting for
  // ever.
  EXPECT_EQ(asStrings(ask(connection, platform::xpc::encode({{"cmd", "status"}}))),
            (StringMap{{"answered", "status"}}));
  {
    // The lock is given up again at the end of this block; the callback needs the mutex to store
    // the slow answer once the latch opens.
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_FALSE(slowAnswer);
  }
  releaseSlow.count_down();
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return slowAnswer.has_value(); }));
  EXPECT_EQ(*slowAnswer, (StringMap{{"answered", "qrPoll"}}));
}

TEST_F(XPCServerTest, ConnectionErrorRemovesThatConnectionsSubscription) {
  listSelfAs(root, kHelper);
  Answering session([this](const XPCServer::Peer& peer, const StringMap&) {
    helpers.withSubscribers([&](HelperTable::Subscribers& subscribers) {
      // Keyed by the connection's id, so the two clients get separate entries although they share
      // program and uid.
      subscribers[peer->id()] = {peer, peer->euid()};
    });
    return std::optional<StringMap>(StringMap{{"ok", "true"}});
  });
  XPCServer server(helpers, broker, {.session = &session});
  server.start();
  auto count = [&] {
    return helpers.withSubscribers([](const HelperTable::Subscribers& s) { return s.size(); });
  };
  auto leaving = client(XPCServer::sessionService, kHelper);
  auto staying = client(XPCServer::sessionService, kHelper);
  for (const auto& c : {leaving, staying}) {
    ASSERT_TRUE(asStrings(ask(c, platform::xpc::encode({{"cmd", "subscribe"}}))));
  }
  ASSERT_EQ(count(), 2u);
  leaving->cancel();
  // The removal happens when the server hears of the closed connection.
  for (int i = 0; i < 1000 && count() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(), 1u);
  // What stays is the other helper's entry, still able to reach it.
  auto kept =
      helpers.withSubscribers([](const HelperTable::Subscribers& s) { return s.begin()->second; });
  EXPECT_EQ(kept.uid, 0u);
  // Shared with the handler, which may still run after the test body when the server goes.
  struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<StringMap> messages;
  };
  auto received = std::make_shared<Received>();
  // Replaces the empty handler from client() before anything is sent, so the event cannot be
  // missed. A message the server sends unasked arrives here and not as a reply.
  staying->setEventHandler([received](const Event& e) {
    std::lock_guard<std::mutex> guard(received->mutex);
    if (auto s = asStrings(e)) received->messages.push_back(*s);
    received->cv.notify_all();
  });
  kept.conn->send(platform::xpc::encode({{"event", "lock"}}));
  std::unique_lock<std::mutex> lock(received->mutex);
  ASSERT_TRUE(received->cv.wait_for(lock, 10s, [&] { return !received->messages.empty(); }));
  EXPECT_EQ(received->messages.front(), (StringMap{{"event", "lock"}}));
}

TEST_F(XPCServerTest, StartOpensTheServicesInOrderAndGoesOnWithoutOneThatCannotListen) {
  listSelfAs(root, kDaemon);
  // Something that is not a socket stands where the admin service would listen.
  root.writeFile(root.runDir().substr(root.root().size()) + "/com.ziruvod.identity.admin", "x");
  // Opened before the server is made, so the lines about its listeners are all in it.
  platform::log::Capture capture;
  XPCServer server(helpers, broker, {});
  server.start();
  std::vector<std::string> opened;
  for (const auto& line : capture.lines()) {
    if (line.message.starts_with("listening on ")) {
      EXPECT_EQ(line.level, platform::log::Level::Info);
      // 13 is the length of "listening on ", so the service's name is left. The names keep the
      // order of the log lines, which the comparison below relies on.
      opened.push_back(line.message.substr(13));
    }
  }
  EXPECT_EQ(opened,
            (std::vector<std::string>{"com.ziruvod.identity.agent", "com.ziruvod.identity.session",
                                      "com.ziruvod.identity.overlay", "com.ziruvod.identity.cli"}));
  // Only the fixed start of the line is compared, since the cause follows the colon.
  EXPECT_TRUE(capture.contains("listener for com.ziruvod.identity.admin failed: "));
  // A listener that did open has to serve its clients as usual despite the failed one.
  auto connection = client(XPCServer::cliService, kDaemon);
  EXPECT_EQ(asStrings(ask(connection, platform::xpc::encode({{"cmd", "status"}}))),
            (StringMap{{"exit", "1"}, {"output", "unknown command"}}));
}

}  // namespace
}  // namespace zuzudaz
