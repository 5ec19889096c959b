// authd's service in this process, reached through the client calls and through raw frames.

#include "platform/authorization/authd_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/authorization/engine_protocol.h"
#include "platform/authorization/engine_wire.h"
#include "platform/base/process.h"
#include "platform/log/log.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/support/temp_root.h"

namespace platform::authorization {
namespace {

// A host that sets the scripted values and allows.
class ValueHost final : public AgentLauncher {
 public:
  class Session final : public AgentSession {
   public:
    explicit Session(ValueHost& host) : host_(host) {}
    MechanismOutcome run(std::string_view, Context& context, int) override {
      for (auto& [key, value] : host_.values) context[key] = value;
      return MechanismOutcome::Allow;
    }

   private:
    ValueHost& host_;
  };
  std::unique_ptr<AgentSession> start(const AgentRequest& request, StartRefusal& refusal) override {
    refusal = StartRefusal::None;
    starts.push_back(request);
    return std::make_unique<Session>(*this);
  }
  Context values;
  std::vector<AgentRequest> starts;
};

std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

class AuthdServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::writeRule(rights, "test.allow", "<key>class</key><string>allow</string>");
    testing_support::writeRule(rights, "test.host",
                               testing_support::mechanismsRule({"TestPlugin:invoke"}, 1));
    std::string error;
    ASSERT_TRUE(server.start(root.runDir() + "/authd", &error)) << error;
  }

  OSStatus copy(AuthorizationRef ref, const char* right) {
    AuthorizationItem item{right, 0, nullptr, 0};
    AuthorizationRights set{1, &item};
    return AuthorizationCopyRights(ref, &set, nullptr, 3, nullptr);
  }

  AuthorizationRef create() {
    AuthorizationRef ref = nullptr;
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    return ref;
  }

  // A connection that speaks raw frames.
  int connectRaw() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connectTo(fd, root.runDir() + "/authd"), 0);
    return fd;
  }

  static int connectTo(int fd, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  std::optional<int64_t> request(int fd, const wire::Frame& frame) {
    wire::Frame reply;
    if (wire::writeFrame(fd, frame) != wire::Io::Ok || wire::readFrame(fd, reply) != wire::Io::Ok) {
      return std::nullopt;
    }
    return reply.getInt("status");
  }

  testing_support::TempRoot root;
  directory::LocalDirectoryNode directory;
  RightsDatabase rights;
  ValueHost host;
  Engine engine{rights, directory, host};
  Server server{engine};
};

TEST_F(AuthdServerTest, ExternalFormIsSharedUntilTheAuthorizationEnds) {
  AuthorizationRef creator = create();
  AuthorizationExternalForm form{};
  ASSERT_EQ(AuthorizationMakeExternalForm(creator, &form), errAuthorizationSuccess);
  AuthorizationExternalForm again{};
  ASSERT_EQ(AuthorizationMakeExternalForm(creator, &again), errAuthorizationSuccess);
  EXPECT_EQ(std::memcmp(form.bytes, again.bytes, sizeof form.bytes), 0) << "one handle";

  AuthorizationRef holder = nullptr;
  ASSERT_EQ(AuthorizationCreateFromExternalForm(&form, &holder), errAuthorizationSuccess);
  EXPECT_EQ(copy(holder, "test.allow"), errAuthorizationSuccess);

  // Released without destroying: alive for as long as someone holds it.
  AuthorizationFree(creator, kAuthorizationFlagDefaults);
  AuthorizationRef second = nullptr;
  ASSERT_EQ(AuthorizationCreateFromExternalForm(&form, &second), errAuthorizationSuccess);
  EXPECT_EQ(server.table().size(), 1u);

  // Destroyed by one holder: gone for every holder, and the form is stale.
  AuthorizationFree(holder, kAuthorizationFlagDestroyRights);
  EXPECT_EQ(copy(second, "test.allow"), errAuthorizationInvalidRef);
  AuthorizationRef late = reinterpret_cast<AuthorizationRef>(1);
  EXPECT_EQ(AuthorizationCreateFromExternalForm(&form, &late), errAuthorizationInvalidRef);
  EXPECT_EQ(late, nullptr);
  AuthorizationFree(second, kAuthorizationFlagDefaults);
  EXPECT_EQ(server.table().size(), 0u);
}

TEST_F(AuthdServerTest, LastReferenceReleasedEndsTheAuthorization) {
  AuthorizationRef creator = create();
  AuthorizationExternalForm form{};
  ASSERT_EQ(AuthorizationMakeExternalForm(creator, &form), errAuthorizationSuccess);
  AuthorizationFree(creator, kAuthorizationFlagDefaults);
  AuthorizationRef late = nullptr;
  EXPECT_EQ(AuthorizationCreateFromExternalForm(&form, &late), errAuthorizationInvalidRef);
}

TEST_F(AuthdServerTest, ClosedConnectionReleasesItsAuthorization) {
  int fd = connectRaw();
  ASSERT_EQ(request(fd, wire::Frame(protocol::kCreate)), 0);
  EXPECT_EQ(server.table().size(), 1u);
  close(fd);
  EXPECT_TRUE(testing_support::waitUntil([&] { return server.table().size() == 0; }));
}

TEST_F(AuthdServerTest, ForgedFormsMatchNothing) {
  AuthorizationRef creator = create();
  AuthorizationExternalForm form{};
  ASSERT_EQ(AuthorizationMakeExternalForm(creator, &form), errAuthorizationSuccess);
  for (size_t byte : {size_t{0}, size_t{17}, size_t{31}}) {
    AuthorizationExternalForm forged = form;
    forged.bytes[byte] = static_cast<char>(forged.bytes[byte] ^ 1);
    AuthorizationRef ref = nullptr;
    EXPECT_EQ(AuthorizationCreateFromExternalForm(&forged, &ref), errAuthorizationInvalidRef);
  }
  AuthorizationExternalForm zeros{};
  AuthorizationRef ref = nullptr;
  EXPECT_EQ(AuthorizationCreateFromExternalForm(&zeros, &ref), errAuthorizationInvalidRef);

  int fd = connectRaw();
  wire::Frame shortForm(protocol::kImport);
  shortForm.add("form", std::string(form.bytes, 31));
  EXPECT_EQ(request(fd, shortForm), errAuthorizationInvalidRef);
  close(fd);
  AuthorizationFree(creator, kAuthorizationFlagDestroyRights);
}

TEST_F(AuthdServerTest, InfoHandsOutExtractableValuesButNeverThePassword) {
  host.values = {{"username", {1, std::string("alice\0", 6)}},
                 {"password", {1, std::string("alice pw\0", 9)}},
                 {"blob", {1, std::string("\0\xff", 2)}},
                 {"kept", {0, "not extractable"}}};
  AuthorizationRef ref = create();
  AuthorizationItemSet* info = nullptr;
  ASSERT_EQ(AuthorizationCopyInfo(ref, nullptr, &info), errAuthorizationSuccess);
  EXPECT_EQ(info->count, 0u) << "nothing evaluated yet";
  AuthorizationFreeItemSet(info);

  ASSERT_EQ(copy(ref, "test.host"), errAuthorizationSuccess);
  ASSERT_EQ(AuthorizationCopyInfo(ref, nullptr, &info), errAuthorizationSuccess);
  std::map<std::string, std::string> items;
  for (uint32_t i = 0; i < info->count; ++i) {
    items[info->items[i].name] =
        std::string(static_cast<char*>(info->items[i].value), info->items[i].valueLength);
  }
  AuthorizationFreeItemSet(info);
  EXPECT_EQ(items, (std::map<std::string, std::string>{{"blob", std::string("\0\xff", 2)},
                                                       {"username", std::string("alice\0", 6)}}));

  ASSERT_EQ(AuthorizationCopyInfo(ref, "password", &info), errAuthorizationSuccess);
  EXPECT_EQ(info->count, 0u);
  AuthorizationFreeItemSet(info);
  ASSERT_EQ(AuthorizationCopyInfo(ref, "username", &info), errAuthorizationSuccess);
  EXPECT_EQ(info->count, 1u);
  AuthorizationFreeItemSet(info);
  AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
}

TEST_F(AuthdServerTest, ClientIsKnownByItsSocketCredentials) {
  AuthorizationRef ref = create();
  ASSERT_EQ(copy(ref, "test.host"), errAuthorizationSuccess);
  ASSERT_EQ(host.starts.size(), 1u);
  EXPECT_EQ(host.starts[0].client.pid, getpid());
  EXPECT_EQ(host.starts[0].client.uid, getuid());
  EXPECT_EQ(host.starts[0].client.path, selfExe());
  EXPECT_EQ(host.starts[0].right, "test.host");
  AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
}

TEST_F(AuthdServerTest, RequestsOutOfTurnOrMalformedAreRefused) {
  int fd = connectRaw();
  EXPECT_EQ(request(fd, wire::Frame(protocol::kCopyRights)), errAuthorizationInvalidRef)
      << "no authorization yet";
  ASSERT_EQ(request(fd, wire::Frame(protocol::kCreate)), 0);
  EXPECT_EQ(request(fd, wire::Frame(protocol::kCreate)), errAuthorizationInvalidRef);

  wire::Frame noRights(protocol::kCopyRights);
  noRights.addInt("flags", 3);
  EXPECT_EQ(request(fd, noRights), errAuthorizationInvalidSet);
  for (const char* flags : {"", "4", "8", "-1", "x"}) {
    wire::Frame frame(protocol::kCopyRights);
    frame.add("right", "test.allow");
    if (*flags != '\0') frame.add("flags", flags);
    EXPECT_EQ(request(fd, frame), errAuthorizationInvalidFlags) << flags;
  }
  wire::Frame longName(protocol::kCopyRights);
  longName.add("right", std::string(1025, 'r'));
  longName.addInt("flags", 3);
  EXPECT_EQ(request(fd, longName), errAuthorizationInvalidSet);
  EXPECT_EQ(request(fd, wire::Frame("shout")), errAuthorizationInvalidRef);

  wire::Frame good(protocol::kCopyRights);
  good.add("right", "test.allow");
  good.addInt("flags", 0);
  EXPECT_EQ(request(fd, good), errAuthorizationSuccess) << "the connection still serves";
  close(fd);
}

// The ordinary user's side of the test below, run in a fresh process of this program: it opens
// connections to the engine at $ZIRUVOD_CROWD_SOCKET until one is refused, tries a hundred more
// (refused too), and exits with how many it got. Without that variable there is nothing to do.
TEST(AuthdCrowdClient, OpensConnectionsUntilRefused) {
  const char* socketPath = std::getenv("ZIRUVOD_CROWD_SOCKET");
  if (socketPath == nullptr) GTEST_SKIP() << "runs only as the helper process of the crowd test";
  auto served = [socketPath] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    wire::Frame reply;
    if (wire::writeFrame(fd, wire::Frame(protocol::kCreate)) != wire::Io::Ok ||
        wire::readFrame(fd, reply) != wire::Io::Ok || reply.getInt("status") != 0) {
      close(fd);
      return false;
    }
    return true;  // held open
  };
  int count = 0;
  while (count < 99 && served()) ++count;
  for (int i = 0; i < 100; ++i) served();
  _exit(count);
}

// The user's ids as the crowd client runs with them: its own process, or a set-uid program of
// root's it started (`sudo`), whose connections are the user's as much.
// Each row is a user of its own: the over-cap line is logged once a minute per uid.
struct Crowd {
  const char* name;
  uid_t real;
  uid_t effective;
};
void PrintTo(const Crowd& value, std::ostream* os) { *os << value.name; }

class AuthdServerCrowd : public AuthdServerTest, public ::testing::WithParamInterface<Crowd> {};

TEST_P(AuthdServerCrowd, OneUserCannotCrowdOutTheOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "the user's ids are set as root";
  // An ordinary user opens connections until one is refused. It runs as a fresh process (this
  // program, only the helper test above): the child of a fork in this threaded process does
  // nothing but set its ids and exec, so it never touches a lock another thread may hold.
  const uid_t real = GetParam().real;
  const uid_t effective = GetParam().effective;
  std::string self = "/proc/self/exe";
  char exe[PATH_MAX] = {};
  ASSERT_GT(readlink(self.c_str(), exe, sizeof exe - 1), 0);
  std::string filter = "--gtest_filter=AuthdCrowdClient.OpensConnectionsUntilRefused";
  std::string env = "ZIRUVOD_CROWD_SOCKET=" + root.runDir() + "/authd";
  char* argv[] = {exe, filter.data(), nullptr};
  char* envp[] = {env.data(), nullptr};
  platform::log::Capture capture;
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(real, effective, effective) != 0) {
      _exit(100);
    }
    execve(exe, argv, envp);
    _exit(101);
  }
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 32);
  // Refused 101 times, logged once.
  size_t logged = 0;
  for (const auto& line : capture.lines()) {
    logged += line.message ==
              "uid " + std::to_string(real) + " holds too many connections; one was closed";
  }
  EXPECT_EQ(logged, 1u);

  int fd = connectRaw();
  EXPECT_EQ(request(fd, wire::Frame(protocol::kCreate)), 0) << "root still gets in";
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ids, AuthdServerCrowd,
                         ::testing::Values(Crowd{"ItsOwnProcesses", 65534, 65534},
                                           Crowd{"SetUidProgramsItStarted", 65533, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process that stands for a set-uid program a user started: real uid `real`, effective uid
// root. It reports when its ids are set and then waits to be killed.
class SetUidChild {
 public:
  explicit SetUidChild(uid_t real) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      char byte = setresuid(real, 0, 0) == 0 ? 1 : 0;
      (void)!write(ready[1], &byte, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    set_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
  }
  ~SetUidChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  SetUidChild(const SetUidChild&) = delete;
  SetUidChild& operator=(const SetUidChild&) = delete;
  bool ready() const { return set_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool set_ = false;
};

TEST(ClientRealUid, IsReadFromTheProcessThatConnected) {
  if (geteuid() != 0) GTEST_SKIP() << "the child's ids are set as root";
  SetUidChild sudo(502);
  ASSERT_TRUE(sudo.ready());
  EXPECT_EQ(clientRealUid(sudo.pid(), bootTicksNow()), 502u);
  EXPECT_EQ(clientRealUid(getpid(), bootTicksNow()), getuid());
  // A process that started after the connection was made took over a freed pid: nothing of it is
  // believed.
  auto started = processStartTicks(sudo.pid());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(clientRealUid(sudo.pid(), *started - 1), std::nullopt);
  EXPECT_EQ(clientRealUid(0, bootTicksNow()), std::nullopt);
}

// A process whose session leader lies outside its pid namespace (the whole tree of a container,
// say) has a session that is known to be none of ours.
TEST(ClientSession, LedFromOutsideThePidNamespaceIsNoSessionOfOurs) {
  if (geteuid() != 0) GTEST_SKIP() << "a pid namespace is made as root";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(10);
    pid_t inner = fork();
    if (inner < 0) _exit(11);
    if (inner == 0) {
      // The first process of the new namespace, with a /proc of its own.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        _exit(12);
      }
      if (getpid() != 1 || getsid(0) != 0) _exit(13);
      if (clientSession(getpid(), bootTicksNow()) != 0) _exit(14);
      auto started = processStartTicks(getpid());
      if (!started || clientSession(getpid(), *started - 1) != -1) _exit(15);
      if (requesterOf(0, clientRealUid(getpid(), bootTicksNow()), 0) != 0) _exit(16);
      _exit(0);
    }
    int status = 0;
    if (waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) _exit(17);
    _exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: no namespace could be made; 13-16: what failed";
}

// Whose request a client makes. alice (501) is signed in graphically in one session; another
// session is nobody's graphical login; a third is led from outside authd's pid namespace.
struct Requester {
  const char* name;
  uid_t effective;
  std::optional<uid_t> real;
  enum Session { Alices, Plain, Outside, Unknown } session;
  uid_t expected;
};
void PrintTo(const Requester& value, std::ostream* os) { *os << value.name; }

class RequesterOf : public ::testing::TestWithParam<Requester> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(alices.ready());
    ASSERT_TRUE(plain.ready());
    root.writeFile("/var/run/ziruvod-audit/" + std::to_string(alices.sid()),
                   "auid=501\nflags=0x10\n");
  }
  pid_t session(Requester::Session which) const {
    switch (which) {
      case Requester::Alices:
        return alices.sid();
      case Requester::Plain:
        return plain.sid();
      case Requester::Outside:
        return 0;
      case Requester::Unknown:
        break;
    }
    return -1;
  }
  testing_support::TempRoot root;
  testing_support::SessionLeader alices;
  testing_support::SessionLeader plain;
};

TEST_P(RequesterOf, ClientIsThePersonsItRunsFor) {
  const Requester& r = GetParam();
  EXPECT_EQ(requesterOf(r.effective, r.real, session(r.session)), r.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RequesterOf,
    ::testing::Values(
        Requester{"UsersOwnProcess", 502, 502, Requester::Plain, 502},
        Requester{"UsersProcessInAlicesSession", 502, 502, Requester::Alices, 502},
        Requester{"SetUidProgramOfAUser", 502, 0, Requester::Plain, 502},
        Requester{"SudoFromAShell", 0, 502, Requester::Plain, 502},
        Requester{"SudoInAlicesSession", 0, 501, Requester::Alices, 501},
        Requester{"SudoOfAnotherUserInAlicesSession", 0, 502, Requester::Alices, 502},
        Requester{"RootShellInAlicesSession", 0, 0, Requester::Alices, 501},
        Requester{"RootsOwnProgram", 0, 0, Requester::Plain, 0},
        Requester{"RootWithoutAKnownRealUid", 0, std::nullopt, Requester::Plain, kUnknownRequester},
        Requester{"RootWithoutAKnownSession", 0, 0, Requester::Unknown, kUnknownRequester},
        Requester{"RootOfASessionLedFromOutside", 0, 0, Requester::Outside, 0},
        Requester{"SudoOfASessionLedFromOutside", 0, 502, Requester::Outside, 502},
        Requester{"SudoWithoutAKnownSession", 0, 502, Requester::Unknown, 502}),
    [](const auto& info) { return std::string(info.param.name); });

// Lowers this process's descriptor limit to the descriptors it has open, so that no new one can be
// made, until it goes.
class NoSpareDescriptors {
 public:
  NoSpareDescriptors() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    // The lowest free number is the one the next descriptor would take.
    int probe = dup(STDIN_FILENO);
    if (probe < 0) return;
    close(probe);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(probe);
    lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~NoSpareDescriptors() {
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoSpareDescriptors(const NoSpareDescriptors&) = delete;
  NoSpareDescriptors& operator=(const NoSpareDescriptors&) = delete;
  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

TEST_F(AuthdServerTest, AcceptWithoutDescriptorsWaitsBeforeItTriesAgain) {
  ManualClock clock;
  Server patient{engine, Random::system(), clock};
  const std::string path = root.runDir() + "/authd-patient";
  ASSERT_TRUE(patient.start(path));
  platform::log::Capture capture;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  {
    NoSpareDescriptors full;
    ASSERT_TRUE(full.lowered());
    ASSERT_EQ(connectTo(fd, path), 0);
    // The connection waits in the queue; accepting it fails, and the server waits on its clock
    // instead of trying again at once.
    EXPECT_TRUE(clock.awaitWaiters(1));
  }
  EXPECT_TRUE(capture.contains(
      "authd cannot accept a connection: Too many open files; it waits and tries again"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(request(fd, wire::Frame(protocol::kCreate)), 0) << "taken once it tried again";
  EXPECT_TRUE(capture.contains("authd accepts connections again"));
  close(fd);
  patient.stop();
}

TEST_F(AuthdServerTest, StopEndsEveryConnection) {
  int fd = connectRaw();
  ASSERT_EQ(request(fd, wire::Frame(protocol::kCreate)), 0);
  server.stop();
  wire::Frame frame;
  EXPECT_EQ(wire::readFrame(fd, frame), wire::Io::Closed);
  close(fd);
  EXPECT_EQ(server.table().size(), 0u);
}

}  // namespace
}  // namespace platform::authorization
