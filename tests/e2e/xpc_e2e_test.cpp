// The message services between real processes: a client process talking to a service of this
// test, as root and as an ordinary user, and this test talking to a service process that goes
// away and comes back.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/fd.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/pid_file.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/xpc.h"
#include "testing/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using platform::xpc::Connection;
using platform::xpc::Error;
using platform::xpc::ErrorKind;
using platform::xpc::Event;
using platform::xpc::Message;
using platform::xpc::StringMap;

const std::string kService = "com.ziruvod.identity.session";
const std::string kTeamPrefix =
    "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and identifier ";
const std::string kDaemonRequirement = kTeamPrefix + "\"com.ziruvod.zuzudaz\"";
const std::string kHelperRequirement = kTeamPrefix + "\"com.ziruvod.dudadoza\"";

std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// What this test's own services do with a new peer: a session helper is admitted and each of its
// messages that asks for a reply is answered with what `fill` puts into the reply; any other peer
// is cancelled.
void admitHelper(const std::shared_ptr<Connection>& peer,
                 std::function<void(Connection&, const Message&, Message&)> fill) {
  if (peer->setPeerRequirement(kHelperRequirement) != 0) {
    peer->cancel();
    return;
  }
  std::weak_ptr<Connection> weak = peer;
  peer->setEventHandler([weak, fill = std::move(fill)](const Event& event) {
    const auto* message = std::get_if<Message>(&event);
    auto peer = weak.lock();
    if (message == nullptr || !peer) return;
    auto reply = message->createReply();
    if (!reply) return;
    fill(*peer, *message, *reply);
    peer->send(*reply);
  });
  peer->resume();
}

std::string entry(const std::string& path, const std::string& identifier) {
  return "\"" + path + "\": {\"identifier\": \"" + identifier +
         "\", \"teamOU\": \"D8AV2IZU4D\", \"anchor\": \"developer\"}";
}

// A peer process with its standard output on a pipe; killed and reaped on every path.
class PeerProcess {
 public:
  // Runs xpc_peer with `args`, as `uid` (and its group) when given.
  PeerProcess(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
    args.insert(args.begin(), XPC_PEER_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      if (uid && (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 ||
                  setresuid(*uid, *uid, *uid) != 0)) {
        _exit(126);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~PeerProcess() {
    kill();
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Reads one line of output (without its line break); empty at the end.
  std::string readLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Reads everything up to the end of the output and waits for the exit code.
  std::map<std::string, std::string> readAll(int* exitCode) {
    std::map<std::string, std::string> values;
    for (std::string line = readLine(); !line.empty(); line = readLine()) {
      auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return values;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class XpcEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This test is the daemon; the peer program is the session helper.
    std::string table = "{";
    table += entry(selfExe(), "com.ziruvod.zuzudaz") + ", ";
    table += entry(XPC_PEER_PATH, "com.ziruvod.dudadoza") + "}";
    root.writeFile("/etc/ziruvod/code-identities.json", table);
  }
  // This test as the daemon: the holder of the daemon's lock, which clients that may not see
  // its program look for.
  std::optional<platform::PidFile> holdTheDaemonsLock() {
    std::string error;
    auto lock = platform::PidFile::acquire(platform::daemonLockPath(), &error);
    EXPECT_TRUE(lock) << error;
    return lock;
  }
  testing_support::TempRoot root;
};

TEST_F(XpcEndToEndTest, RequestAndReplyAcrossProcessesAsRootAndAsAUser) {
  auto daemonLock = holdTheDaemonsLock();
  platform::dispatch::ConcurrentQueue work("work");
  platform::dispatch::SerialQueue queue(kService);
  std::string error;
  auto listener = platform::xpc::Listener::create(
      kService, queue,
      [&](std::shared_ptr<Connection> peer) {
        if (peer->setPeerRequirement(kHelperRequirement) != 0) {
          peer->cancel();
          return;
        }
        std::weak_ptr<Connection> weak = peer;
        peer->setEventHandler([&work, weak](const Event& event) {
          const auto* message = std::get_if<Message>(&event);
          auto peer = weak.lock();
          if (message == nullptr || !peer) return;
          work.async([peer, m = *message] {
            auto reply = m.createReply();
            if (!reply) return;
            reply->setString("echo", platform::xpc::decode(m)["cmd"]);
            reply->setString("uid", std::to_string(peer->euid()));
            reply->setString("pid", std::to_string(peer->pid()));
            peer->send(*reply);
          });
        });
        peer->resume();
      },
      {}, &error);
  ASSERT_TRUE(listener) << error;

  struct Case {
    const char* what;
    std::optional<uid_t> uid;
  };
  for (const Case& c : {Case{"root", std::nullopt}, Case{"nobody", 65534}}) {
    PeerProcess client({"request", kService, kDaemonRequirement, "cmd=state"}, c.uid);
    ASSERT_GT(client.pid(), 0);
    const pid_t pid = client.pid();
    int exitCode = -1;
    auto reply = client.readAll(&exitCode);
    EXPECT_EQ(exitCode, 0) << c.what;
    EXPECT_EQ(reply, (std::map<std::string, std::string>{{"echo", "state"},
                                                         {"uid", std::to_string(c.uid.value_or(0))},
                                                         {"pid", std::to_string(pid)}}))
        << c.what;
  }
  listener->cancel();
}

TEST_F(XpcEndToEndTest, ServiceProcessGoesAwayAndComesBack) {
  auto server = std::make_unique<PeerProcess>(
      std::vector<std::string>{"serve", kService, kDaemonRequirement});
  ASSERT_EQ(server->readLine(), "ready");

  auto events = std::make_shared<std::vector<Event>>();
  auto mutex = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto connection = Connection::createClient(kService, kHelperRequirement);
  ASSERT_TRUE(connection);
  connection->setEventHandler([=](const Event& e) {
    std::lock_guard<std::mutex> guard(*mutex);
    events->push_back(e);
    cv->notify_all();
  });
  connection->resume();

  Event reply = connection->sendWithReplySync(platform::xpc::encode({{"cmd", "one"}}));
  ASSERT_TRUE(std::holds_alternative<Message>(reply));
  EXPECT_EQ(platform::xpc::decode(std::get<Message>(reply))["pid"], std::to_string(getpid()));

  // A request the server never answers is failed at once when the server dies.
  auto pending = std::make_shared<std::vector<Event>>();
  connection->sendWithReply(platform::xpc::encode({{"cmd", "hang"}}),
                            platform::dispatch::globalQueue(), [=](const Event& e) {
                              std::lock_guard<std::mutex> guard(*mutex);
                              pending->push_back(e);
                              cv->notify_all();
                            });
  server->kill();
  {
    std::unique_lock<std::mutex> lock(*mutex);
    ASSERT_TRUE(cv->wait_for(lock, 10s, [&] { return pending->size() == 1 && !events->empty(); }));
    ASSERT_TRUE(std::holds_alternative<Error>((*pending)[0]));
    EXPECT_EQ(std::get<Error>((*pending)[0]).kind, ErrorKind::Interrupted);
    ASSERT_TRUE(std::holds_alternative<Error>((*events)[0]));
    EXPECT_EQ(std::get<Error>((*events)[0]).kind, ErrorKind::Interrupted);
  }

  // Back again: the same connection reconnects on its next send.
  server = std::make_unique<PeerProcess>(
      std::vector<std::string>{"serve", kService, kDaemonRequirement});
  ASSERT_EQ(server->readLine(), "ready");
  reply = connection->sendWithReplySync(platform::xpc::encode({{"cmd", "two"}}));
  ASSERT_TRUE(std::holds_alternative<Message>(reply));
  EXPECT_EQ(platform::xpc::decode(std::get<Message>(reply))["cmd"], "two");

  // Gone for good: the reconnect fails and the connection is invalid.
  server->kill();
  {
    std::unique_lock<std::mutex> lock(*mutex);
    ASSERT_TRUE(cv->wait_for(lock, 10s, [&] { return events->size() == 2; }));
  }
  reply = connection->sendWithReplySync(platform::xpc::encode({{"cmd", "three"}}));
  ASSERT_TRUE(std::holds_alternative<Error>(reply));
  EXPECT_EQ(std::get<Error>(reply).kind, ErrorKind::Invalid);
  connection->cancel();
}

// A server that dies while it holds the first request has not refused the client: the
// connection is interrupted, and once the service is back the same connection is served again.
TEST_F(XpcEndToEndTest, AServerThatDiesHoldingTheFirstRequestIsGoneNotRefusing) {
  auto server = std::make_unique<PeerProcess>(
      std::vector<std::string>{"serve", kService, kDaemonRequirement});
  ASSERT_EQ(server->readLine(), "ready");
  // Stopped before it accepts the connection: the request waits for the hello, and the server
  // reads it once it has taken the client on.
  ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(server->pid(), &status, WUNTRACED), server->pid());
  ASSERT_TRUE(WIFSTOPPED(status));

  auto mutex = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto events = std::make_shared<std::vector<Event>>();
  auto replies = std::make_shared<std::vector<Event>>();
  auto collect = [=](std::shared_ptr<std::vector<Event>> into) {
    return [=](const Event& e) {
      std::lock_guard<std::mutex> guard(*mutex);
      into->push_back(e);
      cv->notify_all();
    };
  };
  auto connection = Connection::createClient(kService, kHelperRequirement);
  ASSERT_TRUE(connection);
  connection->setEventHandler(collect(events));
  connection->resume();
  connection->sendWithReply(platform::xpc::encode({{"cmd", "hold"}}),
                            platform::dispatch::globalQueue(), collect(replies));
  ASSERT_EQ(kill(server->pid(), SIGCONT), 0);
  ASSERT_EQ(server->readLine(), "holding");
  server->kill();
  {
    std::unique_lock<std::mutex> lock(*mutex);
    ASSERT_TRUE(
        cv->wait_for(lock, 10s, [&] { return replies->size() == 1 && events->size() == 1; }));
    for (const Event& e : {(*replies)[0], (*events)[0]}) {
      ASSERT_TRUE(std::holds_alternative<Error>(e));
      EXPECT_EQ(std::get<Error>(e).kind, ErrorKind::Interrupted) << std::get<Error>(e).description;
    }
  }

  server = std::make_unique<PeerProcess>(
      std::vector<std::string>{"serve", kService, kDaemonRequirement});
  ASSERT_EQ(server->readLine(), "ready");
  Event reply = connection->sendWithReplySync(platform::xpc::encode({{"cmd", "again"}}), 30s);
  ASSERT_TRUE(std::holds_alternative<Message>(reply)) << std::get<Error>(reply).description;
  EXPECT_EQ(platform::xpc::decode(std::get<Message>(reply))["cmd"], "again");
  connection->cancel();
}

// A server that goes before its hello has not refused anybody, however soon it goes: the
// client, root or not, is told that the connection was interrupted, every time. This test is the
// daemon (its program is listed, it holds the daemon's lock) and serves its socket by hand, each
// connection the same way: a client whose connection ends before it sends reconnects once for
// its request, and meets the same end.
TEST_F(XpcEndToEndTest, AServerGoneBeforeItsHelloInterruptsEveryClient) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other uids need root";
  auto daemonLock = holdTheDaemonsLock();
  platform::UniqueFd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listening.ok());
  const std::string path = platform::runDir() + "/" + kService;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(listen(listening.get(), 16), 0);
  const std::string hello =
      *platform::xpc::detail::encodeFrame(platform::xpc::detail::FrameKind::Hello, 0, 0, {});

  enum class Going { AtOnce, AfterThreeBytes, WithTheHelloNotReading };
  struct Case {
    const char* what;
    Going going;
  };
  const Case cases[] = {
      {"closes as it accepts", Going::AtOnce},
      {"closes after three bytes of its hello", Going::AfterThreeBytes},
      // The hello arrives, and the request written after it finds nobody reading (EPIPE).
      {"closes after its hello, reading nothing", Going::WithTheHelloNotReading},
  };
  constexpr int kRounds = 20;
  for (const Case& c : cases) {
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    std::thread server([&, stopFd = stop[0]] {
      while (true) {
        struct pollfd p[2] = {{listening.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents != 0) return;
        if (p[0].revents == 0) continue;
        platform::UniqueFd accepted(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted.ok()) continue;
        switch (c.going) {
          case Going::AtOnce:
            break;
          case Going::AfterThreeBytes:
            send(accepted.get(), hello.data(), 3, MSG_NOSIGNAL);
            break;
          case Going::WithTheHelloNotReading:
            shutdown(accepted.get(), SHUT_RD);
            send(accepted.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
            break;
        }
      }
    });
    for (std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(65534)}) {
      const std::string who = uid ? "uid " + std::to_string(*uid) : "root";
      int interrupted = 0;
      for (int i = 0; i < kRounds; ++i) {
        PeerProcess client({"request", kService, kDaemonRequirement, "cmd=state"}, uid);
        ASSERT_GT(client.pid(), 0);
        int exitCode = -1;
        auto reply = client.readAll(&exitCode);
        EXPECT_EQ(reply, (std::map<std::string, std::string>{{"error", "interrupted"}}))
            << c.what << ", " << who << ", round " << i;
        interrupted += exitCode == 2 && reply["error"] == "interrupted";
      }
      EXPECT_EQ(interrupted, kRounds) << c.what << ", " << who;
    }
    close(stop[1]);
    server.join();
    close(stop[0]);
  }
  ::unlink(path.c_str());
}

// Any user but root may not see a root server's program: such a client takes the server for the
// daemon only when it is the process that holds the daemon's lock in the run directory. Another
// root program serving the daemon's socket is refused, as root refuses it by its identity.
TEST_F(XpcEndToEndTest, AUserTakesOnlyTheHolderOfTheDaemonsLockForTheDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other uids need root";
  enum class Server { AnotherProgram, ThisTest };
  enum class Lock { LeftBehind, HeldByThisTest };
  struct Case {
    const char* what;
    Server server;
    Lock lock;
    std::optional<uid_t> client;
    bool served;
  };
  const Case cases[] = {
      {"another root program, the lock file naming it but unheld", Server::AnotherProgram,
       Lock::LeftBehind, 65534, false},
      {"another root program while the daemon holds its lock", Server::AnotherProgram,
       Lock::HeldByThisTest, 65534, false},
      {"another root program, asked by root", Server::AnotherProgram, Lock::HeldByThisTest,
       std::nullopt, false},
      {"the holder of the daemon's lock", Server::ThisTest, Lock::HeldByThisTest, 65534, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<PeerProcess> other;
    std::optional<platform::dispatch::SerialQueue> queue;
    std::shared_ptr<platform::xpc::Listener> listener;
    if (c.server == Server::AnotherProgram) {
      other = std::make_unique<PeerProcess>(
          std::vector<std::string>{"serve", kService, kHelperRequirement});
      ASSERT_EQ(other->readLine(), "ready") << c.what;
    } else {
      queue.emplace(kService);
      listener =
          platform::xpc::Listener::create(kService, *queue, [](std::shared_ptr<Connection> peer) {
            admitHelper(peer, [](Connection&, const Message&, Message& reply) {
              reply.setString("served", "yes");
            });
          });
      ASSERT_TRUE(listener) << c.what;
    }
    std::optional<platform::PidFile> lock;
    if (c.lock == Lock::HeldByThisTest) {
      lock = holdTheDaemonsLock();
    } else {
      ASSERT_TRUE(platform::writeFileAtomic(platform::daemonLockPath(),
                                            std::to_string(other->pid()) + "\n"));
    }

    PeerProcess client({"request", kService, kDaemonRequirement, "cmd=state"}, c.client);
    int exitCode = -1;
    auto reply = client.readAll(&exitCode);
    if (c.served) {
      EXPECT_EQ(exitCode, 0) << c.what;
      EXPECT_EQ(reply, (std::map<std::string, std::string>{{"served", "yes"}})) << c.what;
    } else {
      EXPECT_EQ(exitCode, 2) << c.what;
      EXPECT_EQ(reply, (std::map<std::string, std::string>{{"error", "invalid"}})) << c.what;
    }
    if (listener) listener->cancel();
    lock.reset();
    ::unlink(platform::daemonLockPath().c_str());
  }
}

// A listed program that connects and then execs another one keeps the socket but loses the
// service: the program is checked again before each message is handled.
TEST_F(XpcEndToEndTest, PeerThatExecsAnotherProgramIsClosedBeforeItsNextMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "programs in the identity table must be root's";
  // The same bytes at another inode are another program, and not a listed one.
  const std::string other = root.path("/other-program");
  std::filesystem::copy_file(XPC_PEER_PATH, other);
  ASSERT_EQ(chmod(other.c_str(), 0755), 0);

  platform::dispatch::SerialQueue queue(kService);
  std::mutex mutex;
  std::vector<std::string> handled;
  std::string error;
  auto listener = platform::xpc::Listener::create(
      kService, queue,
      [&](std::shared_ptr<Connection> peer) {
        if (peer->setPeerRequirement(kHelperRequirement) != 0) {
          peer->cancel();
          return;
        }
        std::weak_ptr<Connection> weak = peer;
        peer->setEventHandler([&, weak](const Event& event) {
          const auto* message = std::get_if<Message>(&event);
          auto peer = weak.lock();
          if (message == nullptr || !peer) return;
          const std::string cmd = platform::xpc::decode(*message)["cmd"];
          {
            std::lock_guard<std::mutex> guard(mutex);
            handled.push_back(cmd);
          }
          auto reply = message->createReply();
          if (!reply) return;
          reply->setString("echo", cmd);
          peer->send(*reply);
        });
        peer->resume();
      },
      {}, &error);
  ASSERT_TRUE(listener) << error;

  PeerProcess client({"exec-after-request", kService, kDaemonRequirement, other});
  int exitCode = -1;
  auto output = client.readAll(&exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(output, (std::map<std::string, std::string>{{"first", "before"}, {"after", "closed"}}));
  listener->cancel();
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(handled, std::vector<std::string>{"before"});
}

// One user's processes hold a half-sent frame and a flood of idle connections: another user
// and root are served all the same, and the half frame is closed once its time is up.
TEST_F(XpcEndToEndTest, OneUsersFloodShutsOutNeitherAnotherUserNorRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "peers of other uids need root";
  // Room for every connection the flood could get, so a missing cap shows as refusals.
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  auto daemonLock = holdTheDaemonsLock();
  platform::ManualClock clock;
  platform::xpc::Options options;
  options.clock = &clock;
  platform::dispatch::SerialQueue queue(kService);
  std::string error;
  auto listener = platform::xpc::Listener::create(
      kService, queue,
      [&](std::shared_ptr<Connection> peer) {
        admitHelper(peer, [](Connection& peer, const Message& message, Message& reply) {
          reply.setString("echo", platform::xpc::decode(message)["cmd"]);
          reply.setString("uid", std::to_string(peer.euid()));
        });
      },
      options, &error);
  ASSERT_TRUE(listener) << error;

  platform::log::Capture capture;
  PeerProcess flood({"flood", kService, "1100"}, 65534);
  ASSERT_EQ(flood.readLine(), "ready");

  struct Case {
    const char* what;
    std::optional<uid_t> uid;
  };
  for (const Case& c : {Case{"another user", 65533}, Case{"root", std::nullopt}}) {
    PeerProcess client({"request", kService, kDaemonRequirement, "cmd=state"}, c.uid);
    int exitCode = -1;
    auto reply = client.readAll(&exitCode);
    EXPECT_EQ(exitCode, 0) << c.what;
    EXPECT_EQ(reply, (std::map<std::string, std::string>{
                         {"echo", "state"}, {"uid", std::to_string(c.uid.value_or(0))}}))
        << c.what;
  }

  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(flood.readLine(), "half=closed");
  listener->cancel();
  // A thousand peers over the cap, and the log says so once.
  size_t logged = 0;
  for (const auto& line : capture.lines()) {
    logged += line.message == "too many peers on " + kService + " (uid 65534); closing a new one";
  }
  EXPECT_EQ(logged, 1u);
}

}  // namespace
