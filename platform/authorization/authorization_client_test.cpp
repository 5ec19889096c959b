// The client calls against a scripted engine on the run directory's socket: what they send, what
// they make of the answers, and that nothing but the engine's own "denied" or "cancelled" ever
// comes out as one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/authorization/authorization.h"
#include "platform/authorization/engine_wire.h"
#include "testing/support/temp_root.h"

namespace platform::authorization {
namespace {

// What the scripted engine sends back: bytes, or nothing (the connection is closed).
using Answer = std::function<std::optional<std::string>(const wire::Frame& request)>;

// Encodes a complete answer as raw bytes. FakeEngine sends what it is given unchanged, so
// well-formed answers and deliberately broken ones take the same path.
std::string reply(OSStatus status, std::vector<wire::Field> more = {}) {
  wire::Frame frame;
  for (auto& f : more) frame.add(f.key, f.value);
  frame.addInt("status", status);
  return *wire::encode(frame);
}

// Returns a socket that is bound but not yet listening. The caller calls listen itself, because
// the user who does so is the one the client's peer check sees. A socket file left at the path is
// removed first, as bind would fail on it; one test binds the same path twice.
int listenOn(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zeroed last byte still ends the
  // path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// Serves the socket with one accepting thread and one thread per connection. Requests, connection
// count, client descriptors and the thread list are shared under mutex_, which is not held while
// an answer is computed.
class FakeEngine {
 public:
  FakeEngine(const std::string& path, Answer answer) : answer_(std::move(answer)) {
    fd_ = listenOn(path);
    // Listening starts in the constructor, so a client may connect as soon as the object exists;
    // the connection waits in the backlog until acceptLoop takes it.
    listen(fd_, 8);
    pipe2(wake_, O_CLOEXEC);
    // Started last, when the socket and the wake-up pipe it polls are ready.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeEngine() {
    (void)!write(wake_[1], "x", 1);
    // The acceptor must end first: after that no client or thread can be added, and the two lists
    // can be walked to their end.
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes serving threads that are blocked reading from a client that has not closed; without
      // it the joins below could wait forever.
      for (int fd : clients_) shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because a serving thread may still need mutex_ to record a request.
    for (auto& t : threads_) t.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
  }

  // Returns a copy. Views and iterators taken from it are valid only while that copy lives, so
  // tests that look at several requests keep it in a variable.
  std::vector<wire::Frame> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Waits until a request with `op` has arrived.
  bool awaitRequest(std::string_view op) {
    std::unique_lock lock(mutex_);
    // The predicate searches everything recorded so far, so a request that came before the call
    // counts too. After ten seconds without one the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (auto& r : requests_) {
        if (r.op() == op) return true;
      }
      return false;
    });
  }

 private:
  void acceptLoop() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      // The wake-up is looked at before the listening socket, so a connection arriving during
      // shutdown is not accepted any more.
      if (fds[1].revents != 0) return;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Held while the thread is started, so a connection is already counted when its first
      // request can be recorded.
      std::lock_guard lock(mutex_);
      ++connections_;
      clients_.push_back(client);
      threads_.emplace_back([this, client] { serve(client); });
    }
  }
  void serve(int client) {
    wire::Frame request;
    while (wire::readFrame(client, request) == wire::Io::Ok) {
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is sent: once a client call has its answer, its request is
        // sure to be in requests(), and tests need not wait for it.
        requests_.push_back(request);
      }
      changed_.notify_all();
      // Runs without the lock, since an answer may block on purpose; awaitRequest and requests()
      // must go on working meanwhile.
      auto bytes = answer_(request);
      if (!bytes) break;
      // MSG_NOSIGNAL makes a client that has already gone a failed send and not a SIGPIPE that
      // ends the test program.
      send(client, bytes->data(), bytes->size(), MSG_NOSIGNAL);
    }
    // A client still waiting for its answer reads end of file here, which is how an empty Answer
    // becomes a closed connection.
    shutdown(client, SHUT_RDWR);
  }

  Answer answer_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<wire::Frame> requests_;
  std::list<std::thread> threads_;
  std::vector<int> clients_;
  int connections_ = 0;
};

// Answers "create" and "free" with success and everything else with `status`.
Answer answering(OSStatus status, std::vector<wire::Field> more = {}) {
  // Captures by value, because the function is used long after the arguments are gone. An "import"
  // also gets `status`, as it is neither "create" nor "free".
  return [status, more](const wire::Frame& request) -> std::optional<std::string> {
    if (request.op() == "create" || request.op() == "free") return reply(0);
    return reply(status, more);
  };
}

class AuthorizationClientTest : public ::testing::Test {
 protected:
  // Has to match the path connectEngine builds, or the client would never find the scripted
  // engine.
  std::string socketPath() const { return root.runDir() + "/authd"; }

  // The default flags, 3, are interaction allowed (1) plus extend rights (2). The item array lives
  // only for the duration of the call.
  OSStatus copy(AuthorizationRef ref, std::vector<const char*> names,
                AuthorizationFlags flags = 3) {
    std::vector<AuthorizationItem> items;
    for (const char* n : names) items.push_back({n, 0, nullptr, 0});
    AuthorizationRights rights{static_cast<uint32_t>(items.size()), items.data()};
    return AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr);
  }

  AuthorizationRef create() {
    AuthorizationRef ref = nullptr;
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    return ref;
  }

  testing_support::TempRoot root;
};

// Creating does not connect, so the first failure shows up in the rights request. That marks the
// reference broken, and the two calls after it fail in bind without another attempt. Freeing
// succeeds all the same, as nothing was registered.
TEST_F(AuthorizationClientTest, WithoutAnEngineCreatingWorksAndUsingItIsAnInternalError) {
  AuthorizationRef ref = create();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(copy(ref, {"com.ziruvod.identity.sudo"}), errAuthorizationInternal);
  AuthorizationExternalForm form{};
  EXPECT_EQ(AuthorizationMakeExternalForm(ref, &form), errAuthorizationInternal);
  AuthorizationItemSet* info = nullptr;
  EXPECT_EQ(AuthorizationCopyInfo(ref, nullptr, &info), errAuthorizationInternal);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);

  // A non-null start value shows that the failing call really clears the out parameter.
  AuthorizationRef imported = reinterpret_cast<AuthorizationRef>(1);
  EXPECT_EQ(AuthorizationCreateFromExternalForm(&form, &imported), errAuthorizationInternal);
  EXPECT_EQ(imported, nullptr);
}

class StatusPassThrough : public AuthorizationClientTest,
                          public ::testing::WithParamInterface<OSStatus> {};

// The fake answers create and free with success, so the tested status can only come from the
// rights request.
TEST_P(StatusPassThrough, EngineStatusComesBackUnchanged) {
  FakeEngine engine(socketPath(), answering(GetParam()));
  AuthorizationRef ref = create();
  EXPECT_EQ(copy(ref, {"com.ziruvod.identity.sudo", "authenticate"}), GetParam());
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);

  auto requests = engine.requests();
  // Three requests hold even for errAuthorizationInternal: when it arrives in a well-formed answer
  // the connection stays usable, so the free is still sent.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].op(), "create");
  EXPECT_EQ(requests[1].op(), "copyRights");
  EXPECT_EQ(requests[1].all("right"),
            (std::vector<std::string_view>{"com.ziruvod.identity.sudo", "authenticate"}));
  EXPECT_EQ(requests[1].getInt("flags"), 3);
  EXPECT_EQ(requests[2].op(), "free");
  EXPECT_EQ(requests[2].getInt("flags"), kAuthorizationFlagDestroyRights);
  EXPECT_EQ(engine.connections(), 1) << "one connection for the authorization's whole life";
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusPassThrough,
                         ::testing::Values(errAuthorizationSuccess, errAuthorizationDenied,
                                           errAuthorizationCanceled,
                                           errAuthorizationInteractionNotAllowed,
                                           errAuthorizationInternal, errAuthorizationInvalidRef));

// One malformed answer to a rights request; `name` also becomes the suffix of the test's name.
struct BrokenAnswer {
  const char* name;
  std::optional<std::string> bytes;  // nullopt: the engine closes without answering
};
// Makes the test framework print the case by its name instead of dumping the raw bytes.
void PrintTo(const BrokenAnswer& value, std::ostream* os) { *os << value.name; }

class BrokenAnswers : public AuthorizationClientTest,
                      public ::testing::WithParamInterface<BrokenAnswer> {};

TEST_P(BrokenAnswers, AreInternalErrorsAndEndTheAuthorization) {
  FakeEngine engine(socketPath(), [](const wire::Frame& request) -> std::optional<std::string> {
    // The create is answered properly, so the broken answer meets an authorization that is already
    // registered.
    if (request.op() == "create") return reply(0);
    return GetParam().bytes;
  });
  AuthorizationRef ref = create();
  EXPECT_EQ(copy(ref, {"com.ziruvod.identity.sudo"}), errAuthorizationInternal);
  // Two by now, the create and the failed rights request. The second attempt must leave the number
  // unchanged, which shows that the client neither reconnects nor registers again.
  size_t sent = engine.requests().size();
  EXPECT_EQ(copy(ref, {"com.ziruvod.identity.sudo"}), errAuthorizationInternal)
      << "the authorization went with its connection";
  EXPECT_EQ(engine.requests().size(), sent);
  AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
}

wire::Frame withStatusText(const char* text) {
  wire::Frame frame;
  frame.add("status", text);
  return frame;
}

// Raw answers are given with an explicit length because they contain zero bytes, at which a string
// built from the bare literal would stop. The last three are properly encoded frames that lack a
// usable status: none at all, a word, and a number below INT32_MIN. They reach the status check in
// exchange and do not fail earlier.
INSTANTIATE_TEST_SUITE_P(
    Answers, BrokenAnswers,
    ::testing::Values(BrokenAnswer{"Closed", std::nullopt},
                      BrokenAnswer{"OverTheCap", std::string("\x01\x00\x00\x00", 4)},
                      BrokenAnswer{"NotAFrame", std::string("\x00\x00\x00\x02\x00\x05", 6)},
                      BrokenAnswer{"NoStatus", *wire::encode(wire::Frame("copyRights"))},
                      BrokenAnswer{"StatusNotANumber", *wire::encode(withStatusText("denied"))},
                      BrokenAnswer{"StatusOutOfRange",
                                   *wire::encode(withStatusText("-9999999999"))}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses a working engine that would grant everything, so only the directory check can cause the
// failure. Changing the owner needs root, and so does this test.
TEST_F(AuthorizationClientTest, RunDirectoryOthersCouldChangeIsNotTrusted) {
  FakeEngine engine(socketPath(), answering(errAuthorizationSuccess));
  struct Case {
    mode_t mode;
    uid_t owner;
  };
  // In turn writable by everyone, writable by the group, and with a harmless mode but an owner
  // other than root.
  for (Case c : {Case{0777, 0}, Case{0775, 0}, Case{0755, 65534}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(root.runDir().c_str(), c.mode), 0);
    ASSERT_EQ(chown(root.runDir().c_str(), c.owner, 0), 0);
    // Each case needs a new reference, because one that failed stays broken and would fail again
    // whatever the directory looks like.
    AuthorizationRef ref = create();
    EXPECT_EQ(copy(ref, {"com.ziruvod.identity.sudo"}), errAuthorizationInternal);
    AuthorizationFree(ref, 0);
  }
  // Zero connections, not just zero requests: the directory is refused before the client opens a
  // socket.
  EXPECT_EQ(engine.connections(), 0);
  ASSERT_EQ(chmod(root.runDir().c_str(), 0755), 0);
  ASSERT_EQ(chown(root.runDir().c_str(), 0, 0), 0);
}

TEST_F(AuthorizationClientTest, EngineNotRunningAsRootIsNeverAsked) {
  // A process that serves the socket as someone other than root (the credentials a client sees
  // are the ones the server listened with); it reports whether anything reached it.
  int fd = listenOn(socketPath());
  ASSERT_GE(fd, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it. Both
    // happen before listen, which fixes the credentials the client will see.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    if (listen(fd, 1) != 0 || write(ready[1], "x", 1) != 1) _exit(4);
    int client = accept(fd, nullptr, nullptr);
    char byte;
    // Exit code 0 means that a client connected and closed without sending a byte; 1 means that
    // something arrived or accept failed. _exit keeps the child from running the parent's
    // clean-up.
    _exit(client >= 0 && read(client, &byte, 1) == 0 ? 0 : 1);
  }
  close(fd);
  // With the parent's write end closed, the read below sees end of file if the child dies early,
  // and does not hang.
  close(ready[1]);
  char byte;
  // Waits until the child listens. A connection tried sooner would be refused, giving the expected
  // status for the wrong reason and leaving the child in accept.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  AuthorizationRef ref = create();
  EXPECT_EQ(copy(ref, {"com.ziruvod.identity.sudo"}), errAuthorizationInternal);
  AuthorizationFree(ref, 0);
  int raw = 0;
  // Can finish because connectEngine closes its socket when it refuses the peer, which ends the
  // child's read.
  waitpid(pid, &raw, 0);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << "a request reached the impostor";
}

std::atomic<int> interruptions{0};
// Runs as a signal handler, so it does no more than raise an atomic counter.
void countInterruption(int) { ++interruptions; }

// Holds back the answer to the rights request while signals hit the waiting thread, then lets it
// through. The call must return the engine's -60006, not an error caused by the interruption.
TEST_F(AuthorizationClientTest, InterruptedWaitGoesOnUntilTheAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeEngine engine(socketPath(), [released](const wire::Frame& request) {
    if (request.op() == "copyRights") released.wait();
    return std::optional<std::string>(reply(request.op() == "copyRights" ? -60006 : 0));
  });
  struct sigaction action {};
  action.sa_handler = countInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the read really comes back with EINTR
  struct sigaction previous {};
  sigaction(SIGUSR1, &action, &previous);

  std::promise<OSStatus> result;
  std::thread caller([&] {
    AuthorizationRef ref = create();
    result.set_value(copy(ref, {"com.ziruvod.identity.sudo"}));
    AuthorizationFree(ref, 0);
  });
  // Once the request has been recorded, the caller has sent it and can only be waiting for the
  // answer or about to.
  ASSERT_TRUE(engine.awaitRequest("copyRights"));
  // Sent to the calling thread alone. Pending signals of the same kind merge, so fewer than five
  // may be counted; the check at the end asks only for more than none.
  for (int i = 0; i < 5; ++i) pthread_kill(caller.native_handle(), SIGUSR1);
  release.set_value();
  EXPECT_EQ(result.get_future().get(), errAuthorizationCanceled);
  caller.join();
  // Restored only after the join: the default action of SIGUSR1 would end the whole program if a
  // signal were still on its way to the caller.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GT(interruptions.load(), 0);
}

TEST_F(AuthorizationClientTest, ExternalFormIsTheEnginesHandleOfExactly32Bytes) {
  std::string handle(32, '\0');
  // Bytes 0, 7, 14 up to 217. The leading zero would make the handle look empty to any code
  // treating it as a C string, and the different values show up a shift or a swap.
  for (size_t i = 0; i < handle.size(); ++i) handle[i] = static_cast<char>(i * 7);
  {
    FakeEngine engine(socketPath(), answering(0, {{"form", handle}}));
    AuthorizationRef ref = create();
    AuthorizationExternalForm form{};
    ASSERT_EQ(AuthorizationMakeExternalForm(ref, &form), errAuthorizationSuccess);
    EXPECT_EQ(std::string(form.bytes, sizeof form.bytes), handle);
    AuthorizationFree(ref, 0);

    AuthorizationRef imported = nullptr;
    ASSERT_EQ(AuthorizationCreateFromExternalForm(&form, &imported), errAuthorizationSuccess);
    AuthorizationFree(imported, 0);
    auto requests = engine.requests();
    // Both iterators must come from the one copy held in `requests`; each call to
    // engine.requests() returns a different vector.
    auto import = std::find_if(requests.begin(), requests.end(),
                               [](const wire::Frame& f) { return f.op() == "import"; });
    ASSERT_NE(import, requests.end());
    EXPECT_EQ(import->get("form"), handle);
  }
  // One byte short, 31 instead of 32. The block above has ended the first engine, so the path can
  // be bound again.
  FakeEngine shortForm(socketPath(), answering(0, {{"form", handle.substr(1)}}));
  AuthorizationRef ref = create();
  AuthorizationExternalForm form{};
  EXPECT_EQ(AuthorizationMakeExternalForm(ref, &form), errAuthorizationInternal);
  AuthorizationFree(ref, 0);
}

// Here the engine answers properly and says no, so its own status must come through and not
// errAuthorizationInternal.
TEST_F(AuthorizationClientTest, RefusedImportGivesNoReference) {
  FakeEngine engine(socketPath(), answering(errAuthorizationInvalidRef));
  AuthorizationExternalForm form{};
  AuthorizationRef imported = reinterpret_cast<AuthorizationRef>(1);
  EXPECT_EQ(AuthorizationCreateFromExternalForm(&form, &imported), errAuthorizationInvalidRef);
  EXPECT_EQ(imported, nullptr);
}

// The first value ends in a zero byte of its own, so its length must be 3 and not the 2 that
// strlen would give.
TEST_F(AuthorizationClientTest, InfoItemsAreCopiedWithASpareNul) {
  FakeEngine engine(socketPath(),
                    answering(0, {{"item", wire::packItem("username", 1, std::string("al\0", 3))},
                                  {"item", wire::packItem("blob", 1, "xyz")}}));
  AuthorizationRef ref = create();
  AuthorizationItemSet* info = nullptr;
  // Asks for one tag but gets two items: the client passes on what the engine sends and does not
  // filter by name.
  ASSERT_EQ(AuthorizationCopyInfo(ref, "username", &info), errAuthorizationSuccess);
  ASSERT_EQ(info->count, 2u);
  EXPECT_STREQ(info->items[0].name, "username");
  EXPECT_EQ(info->items[0].flags, 1u);
  EXPECT_EQ(std::string(static_cast<char*>(info->items[0].value), info->items[0].valueLength),
            std::string("al\0", 3));
  EXPECT_EQ(info->items[1].valueLength, 3u);
  // Index 3 lies just past the three value bytes and must still be readable as the spare NUL.
  EXPECT_EQ(static_cast<char*>(info->items[1].value)[3], '\0');
  EXPECT_EQ(AuthorizationFreeItemSet(info), errAuthorizationSuccess);
  AuthorizationFree(ref, 0);
  EXPECT_EQ(engine.requests().back().op(), "free");
  // Index 0 is the create that bind sent ahead of it.
  EXPECT_EQ(engine.requests()[1].get("tag"), "username");
}

// An engine that would answer everything with success is running, so a bad argument that got
// through would show as a wrong status or as a connection.
TEST_F(AuthorizationClientTest, BadArgumentsAreRefusedWithoutTheEngine) {
  FakeEngine engine(socketPath(), answering(0));
  AuthorizationRef ref = create();
  AuthorizationItem empty{"", 0, nullptr, 0};
  AuthorizationItem nameless{nullptr, 0, nullptr, 0};
  AuthorizationItem fine{"authenticate", 0, nullptr, 0};
  // Sets that differ in one respect each: an empty name, a null name, a count of 1 with no array,
  // and a valid one for the cases where something else is wrong.
  AuthorizationRights emptyName{1, &empty}, noName{1, &nameless}, noItems{1, nullptr},
      good{1, &fine};
  AuthorizationRights* out = nullptr;
  struct Case {
    const char* name;
    std::function<OSStatus()> call;
    OSStatus expected;
  };
  Case cases[] = {
      {"null reference",
       [&] { return AuthorizationCopyRights(nullptr, &good, nullptr, 3, nullptr); },
       errAuthorizationInvalidRef},
      {"null rights", [&] { return AuthorizationCopyRights(ref, nullptr, nullptr, 3, nullptr); },
       errAuthorizationInvalidSet},
      {"empty name", [&] { return AuthorizationCopyRights(ref, &emptyName, nullptr, 3, nullptr); },
       errAuthorizationInvalidSet},
      {"null name", [&] { return AuthorizationCopyRights(ref, &noName, nullptr, 3, nullptr); },
       errAuthorizationInvalidSet},
      {"null items", [&] { return AuthorizationCopyRights(ref, &noItems, nullptr, 3, nullptr); },
       errAuthorizationInvalidSet},
      {"partial rights",
       [&] {
         return AuthorizationCopyRights(ref, &good, nullptr, 3 | kAuthorizationFlagPartialRights,
                                        nullptr);
       },
       errAuthorizationInvalidFlags},
      {"pre-authorize",
       [&] {
         return AuthorizationCopyRights(ref, &good, nullptr, kAuthorizationFlagPreAuthorize,
                                        nullptr);
       },
       errAuthorizationInvalidFlags},
      {"unknown flag",
       [&] { return AuthorizationCopyRights(ref, &good, nullptr, 1u << 20, nullptr); },
       errAuthorizationInvalidFlags},
      {"granted rights wanted",
       [&] { return AuthorizationCopyRights(ref, &good, nullptr, 3, &out); },
       errAuthorizationInvalidPointer},
      {"no out reference", [&] { return AuthorizationCreate(nullptr, nullptr, 0, nullptr); },
       errAuthorizationInvalidPointer},
      {"no form", [&] { return AuthorizationMakeExternalForm(ref, nullptr); },
       errAuthorizationInvalidPointer},
      {"free nothing", [&] { return AuthorizationFree(nullptr, 0); }, errAuthorizationInvalidRef},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  // With a count of 0 the null array is allowed, unlike `noItems`, which claims one entry.
  AuthorizationRights none{0, nullptr};
  EXPECT_EQ(AuthorizationCopyRights(ref, &none, nullptr, 3, nullptr), errAuthorizationSuccess)
      << "nothing asked, nothing to refuse";
  AuthorizationFree(ref, 0);
  // Covers the free as well: a reference that was never bound is released without a request.
  EXPECT_EQ(engine.connections(), 0) << "an authorization never used never reaches the engine";
}

}  // namespace
}  // namespace platform::authorization
