#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "platform/base/paths.h"
#include "platform/base/pid_file.h"
#include "platform/base/unix_socket.h"
#include "platform/log/log.h"
#include "platform/xpc/connection_core.h"
#include "platform/xpc/frame.h"

namespace platform::xpc {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A peer that stops reading gets its connection closed once this much waits to be written to it.
constexpr size_t kMaxPendingOutput = 64u << 20;
// Reading from a peer pauses while this much of what it sent still waits for its handler.
constexpr size_t kMaxUndelivered = 16u << 20;
// A peer's frame must arrive whole this soon after its first byte, or its connection is closed:
// a half-sent frame must not hold a reader (and a place on the service) for ever.
constexpr auto kFrameTime = std::chrono::seconds(5);

std::atomic<Connection::Id> nextConnectionId{1};

Error makeError(ErrorKind kind, std::string description) {
  return Error{kind, std::move(description)};
}

const char* describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Interrupted:
      return "connection interrupted";
    case ErrorKind::Invalid:
      return "connection invalid";
    case ErrorKind::PeerRequirementFailed:
      return "peer requirement failed";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::TooLarge:
      return "message too large";
  }
  return "error";
}

// Runs one handler so that nothing it throws reaches the delivery machinery.
void runHandler(const EventHandler& handler, const Event& event) {
  try {
    handler(event);
  } catch (const std::exception& e) {
    xpcLogger().error("an event handler threw: %s", {e.what()});
  } catch (...) {
    xpcLogger().error("an event handler threw a non-standard exception");
  }
}

// Delivers a client connection's events one at a time, in order, on a queue that may itself run
// tasks at the same time.
class SerialDelivery : public std::enable_shared_from_this<SerialDelivery> {
 public:
  explicit SerialDelivery(dispatch::Queue& queue) : queue_(queue) {}

  void post(dispatch::Task task) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      tasks_.push_back(std::move(task));
      if (running_) return;
      running_ = true;
    }
    queue_.async([self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    while (true) {
      dispatch::Task task;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (tasks_.empty()) {
          running_ = false;
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();  // tasks run handlers through runHandler and do not throw
    }
  }

  dispatch::Queue& queue_;
  std::mutex mutex_;
  std::deque<dispatch::Task> tasks_;
  bool running_ = false;
};

// Where a client whose server is not accepting at once waits to connect (rare: the server's
// backlog is full). Never destroyed: a connect may still be waiting when the process ends.
dispatch::ConcurrentQueue& waitingConnects() {
  static auto* pool = new dispatch::ConcurrentQueue("com.ziruvod.identity.xpc.connects", 64);
  return *pool;
}

struct ReadResult {
  enum class Type { Data, Again, End, Broken, Foreign } type;
  std::string reason;
};

}  // namespace

const log::Logger& xpcLogger() {
  static const log::Logger instance("xpc");
  return instance;
}

std::chrono::nanoseconds bootTimeNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool validServiceName(std::string_view name) {
  if (name.empty() || name.size() > 96 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<PeerCredentials> socketPeer(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool enablePassCred(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

// ---------------------------------------------------------------------------------------------
// Core

Connection::Core::Core(Role r, std::string serviceName, Options options, Poster poster,
                       std::shared_ptr<detail::EventLoop> eventLoop,
                       std::optional<dispatch::SerialQueue::Handle> serviceQueue)
    : role(r),
      service(std::move(serviceName)),
      id(nextConnectionId.fetch_add(1)),
      clock(options.clock != nullptr ? *options.clock : Clock::real()),
      resolver(options.resolver ? std::move(options.resolver) : systemIdentityResolver()),
      post(std::move(poster)),
      queue(std::move(serviceQueue)),
      loop(eventLoop ? std::move(eventLoop) : detail::EventLoop::shared().shared_from_this()) {}

Connection::Core::~Core() {
  if (fd >= 0) ::close(fd);
  notifyClosed();
}

void Connection::Core::notifyClosed() {
  if (onClose) {
    auto callback = std::move(onClose);
    onClose = nullptr;
    callback();
  }
}

void Connection::Core::postEventLocked(Event event) {
  if (!handler) return;
  post([h = handler, event = std::move(event)] { runHandler(*h, event); });
}

void Connection::Core::completeLocked(Pending pending, Event event) {
  if (pending.slot) {
    std::lock_guard<std::mutex> guard(pending.slot->mutex);
    pending.slot->result = std::move(event);
    pending.slot->cv.notify_all();
    return;
  }
  pending.queue->async(
      [h = std::move(pending.handler), event = std::move(event)] { runHandler(h, event); });
}

void Connection::Core::failPendingLocked(ErrorKind kind, const std::string& reason) {
  auto all = std::move(pending);
  pending.clear();
  for (auto& [messageId, p] : all) completeLocked(std::move(p), makeError(kind, reason));
}

void Connection::Core::closeLocked(ErrorKind kind, const std::string& reason) {
  if (state == State::Closed) return;
  state = State::Closed;
  // A hello held past the first turn for a reply still goes: the peer learns that it was
  // admitted before it learns of the end, as it would have without the hold.
  if (helloWaitsForReply && fd >= 0) releaseLocked();
  out.clear();
  failPendingLocked(kind == ErrorKind::PeerRequirementFailed ? ErrorKind::Invalid : kind, reason);
  postEventLocked(makeError(kind, reason));
  // The handler often holds this connection; letting go of it here ends that cycle.
  handler.reset();
  if (watch != 0) {
    // The peer sees the end at once; the loop closes the socket.
    ::shutdown(fd, SHUT_RDWR);
    unwatchLocked();
  } else if (connecting) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // whoever connects closes it
  } else if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  notifyClosed();
}

void Connection::Core::interruptLocked() {
  state = State::Interrupted;
  serverChecked = false;
  out.clear();
  failPendingLocked(ErrorKind::Interrupted, describe(ErrorKind::Interrupted));
  postEventLocked(makeError(ErrorKind::Interrupted, describe(ErrorKind::Interrupted)));
}

void Connection::Core::abortLocked(ErrorKind kind, const std::string& reason) {
  xpcLogger().error("closing a connection of %{public}s: %{public}s", {service, reason});
  if (watch == 0) {
    closeLocked(kind, reason);
    return;
  }
  if (!abortWith) abortWith = kind;
  ::shutdown(fd, SHUT_RDWR);
  loop->post([self = shared_from_this()] { self->end(true, {}); });
}

void Connection::Core::flushLocked() {
  while (!out.empty() && fd >= 0) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      out.clear();
      abortLocked(ErrorKind::Invalid, std::string("write failed: ") + std::strerror(errno));
      return;
    }
    out.erase(0, static_cast<size_t>(n));
  }
}

void Connection::Core::writeLocked(std::string_view bytes) {
  // A held hello leaves with the first bytes sent after it.
  const bool wasEmpty = out.empty() || holdOutput;
  holdOutput = false;
  helloWaitsForReply = false;
  out.append(bytes);
  if (out.size() > kMaxPendingOutput) {
    out.clear();
    if (state == State::Established) {
      abortLocked(ErrorKind::Invalid, "the peer does not read what is sent to it");
    } else {
      closeLocked(ErrorKind::Invalid, "too much waits for the connection to come up");
    }
    return;
  }
  // Until the connection may be written to the bytes wait; they go once it may.
  if (!mayWriteLocked() || !wasEmpty) return;
  flushLocked();
  updateEventsLocked();
}

bool Connection::Core::mayWriteLocked() const {
  return state == State::Established ||
         (role == Role::Client && state == State::Connecting && serverChecked);
}

uint32_t Connection::Core::wantedEventsLocked() const {
  // A caller reads and writes the socket itself: the loop is told nothing, not even a hang-up
  // more than once.
  if (callerReads) return EPOLLONESHOT;
  uint32_t events = 0;
  if (undelivered.load(std::memory_order_relaxed) < kMaxUndelivered) events |= EPOLLIN;
  if (!out.empty() && mayWriteLocked() && !holdOutput) events |= EPOLLOUT;
  return events;
}

void Connection::Core::updateEventsLocked() {
  if (watch == 0 || state == State::Closed) return;
  const uint32_t wanted = wantedEventsLocked();
  if (wanted == watchedEvents) return;
  watchedEvents = wanted;
  loop->modify(fd, watch, wanted);
}

void Connection::Core::watchLocked() {
  if (state == State::Closed || fd < 0) return;
  held = owner.lock();
  watchedEvents = wantedEventsLocked();
  watch = loop->add(fd, watchedEvents, shared_from_this());
  if (watch == 0) {
    held.reset();
    closeLocked(ErrorKind::Invalid, "the connection cannot be watched");
  }
}

void Connection::Core::unwatchLocked() {
  if (callerReads) {
    // The caller is still in poll or read on it: it closes the socket once it lets go.
    leftWatch = watch;
    leftFd = fd;
    leftHeld = std::move(held);
    watch = 0;
    fd = -1;
    held = nullptr;
    return;
  }
  loop->remove(watch, fd, std::move(held));
  watch = 0;
  fd = -1;
  held = nullptr;
}

void Connection::Core::connectLaterLocked() {
  connecting = true;
  try {
    waitingConnects().async([self = shared_from_this(), handle = owner.lock()] {
      const int s = self->connectToServer(true);
      std::lock_guard<std::mutex> guard(self->mutex);
      self->connecting = false;
      if (s < 0) return;
      if (self->state == State::Closed) {
        ::close(s);
        if (self->fd == s) self->fd = -1;
        return;
      }
      self->flushLocked();  // what was sent meanwhile
      self->watchLocked();
    });
  } catch (const std::exception& e) {
    connecting = false;
    closeLocked(ErrorKind::Invalid, std::string("no thread to connect: ") + e.what());
  }
}

// Client: checks the run directory, connects and checks the server before anything is sent.
// Returns the socket, or -1 after closing the connection as invalid.
int Connection::Core::connectToServer(bool mayBlock) {
  // A service that is simply not there is routine for clients that retry; a server that cannot
  // be trusted is not.
  auto fail = [&](const std::string& reason, int s, log::Level level = log::Level::Error) {
    xpcLogger().log(level, "cannot use %{public}s: %{public}s", {service, reason});
    std::lock_guard<std::mutex> guard(mutex);
    closeLocked(ErrorKind::Invalid, reason);
    // Closed under the lock: cancel() must never shut down a number reused meanwhile.
    if (s >= 0) {
      if (fd == s) fd = -1;
      ::close(s);
    }
    return -1;
  };
  const std::string dir = runDir();
  if (auto why = unix_socket::untrustedDirectory(dir)) return fail(*why, -1);
  const std::optional<sockaddr_un> address = unix_socket::addressOf(dir + "/" + service);
  if (!address) return fail("the socket path is too long", -1);

  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (mayBlock ? 0 : SOCK_NONBLOCK), 0);
  if (s < 0) return fail(std::string("socket: ") + std::strerror(errno), -1);
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (state == State::Closed) {
      ::close(s);
      return -1;
    }
    fd = s;  // published so that cancel() can shut it down
    serverChecked = false;
  }
  // On before connecting, so that every byte the server writes carries its credentials.
  if (!enablePassCred(s)) return fail("cannot receive credentials", s);
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && !mayBlock && errno == EAGAIN) {
    std::lock_guard<std::mutex> guard(mutex);
    if (fd == s) fd = -1;
    ::close(s);
    return kConnectLater;
  }
  if (rc != 0) {
    return fail(std::string("the service is not available: ") + std::strerror(errno), s,
                log::Level::Debug);
  }
  const auto connectedAtNow = bootTimeNow();
  auto server = socketPeer(s);
  if (!server) return fail("the server's credentials are unreadable", s);
  if (server->uid != 0) return fail("the server does not run as root", s);
  IdentityCheck check = resolver->resolve(*server, connectedAtNow);
  if (check.outcome == IdentityCheck::Outcome::Refused) {
    return fail("the server is not an identified program: " + check.reason, s);
  }
  if (check.outcome == IdentityCheck::Outcome::Unreadable) {
    // This process may not see the server's program: the server must be the daemon, the one
    // process that holds its lock in the root-only run directory (any other root program could
    // serve a socket there).
    std::string why;
    auto daemon = PidFile::holder(daemonLockPath(), &why);
    if (!daemon) return fail("the server cannot be told to be the daemon: " + why, s);
    if (*daemon != server->pid) {
      return fail("the server is pid " + std::to_string(server->pid) + ", the daemon pid " +
                      std::to_string(*daemon),
                  s);
    }
  }
  bool mismatch;
  {
    std::lock_guard<std::mutex> guard(mutex);
    mismatch = check.outcome == IdentityCheck::Outcome::Identified && requirement &&
               !requirement->matches(check.identity);
    if (!mismatch) {
      peer = *server;
      serverChecked = true;
    }
  }
  if (mismatch) return fail("the server does not satisfy the requirement", s);
  return s;
}

// Server: holds the identity found at accept against the requirement; a peer that passes gets
// the hello and is watched, one that fails is closed without a word.
void Connection::Core::admitLocked(bool holdHello) {
  std::string reason;
  if (admission.outcome != IdentityCheck::Outcome::Identified) {
    reason = admission.reason;
  } else if (requirement && !requirement->matches(admission.identity)) {
    reason = "identity " + admission.identity.identifier + " does not satisfy the requirement";
  }
  if (!reason.empty()) {
    refusals->refused(peer.uid, "refused pid %d uid %u on %{public}s: %{public}s",
                      {peer.pid, peer.uid, service, reason});
    refuseLocked();
    closeLocked(ErrorKind::PeerRequirementFailed, "the peer does not satisfy the requirement");
    return;
  }
  state = State::Established;
  // The hello goes first, ahead of anything sent to this peer before it was resumed.
  std::string queued = std::move(out);
  out = *detail::encodeFrame(detail::FrameKind::Hello, 0, 0, {});
  out += queued;
  holdOutput = true;
  if (!holdHello) releaseLocked();
  watchLocked();
}

void Connection::Core::refuseLocked() {
  if (role != Role::Server || fd < 0 || state == State::Established) return;
  // A few bytes on a socket nothing was written to yet: they fit, or the peer is not worth a wait.
  static const std::string refusal = *detail::encodeFrame(detail::FrameKind::Refusal, 0, 0, {});
  [[maybe_unused]] auto n = ::send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void Connection::Core::releaseLocked() {
  helloWaitsForReply = false;
  if (!holdOutput) return;
  holdOutput = false;
  flushLocked();
  updateEventsLocked();
}

void Connection::Core::end(bool peerClosed, const std::string& reason) {
  std::lock_guard<std::mutex> guard(mutex);
  if (watch == 0) return;  // already ended
  if (state != State::Closed) {
    if (abortWith) {
      closeLocked(*abortWith, reason.empty() ? describe(*abortWith) : reason);
    } else if (peerClosed && role == Role::Client) {
      // Only a refusal says that the service will not serve this client; a server that ends
      // before its hello (one that dies while holding it back, say) is gone, as after it.
      interruptLocked();
    } else {
      if (!peerClosed) {
        xpcLogger().error("closing a connection of %{public}s: %{public}s", {service, reason});
      }
      closeLocked(ErrorKind::Invalid, peerClosed ? describe(ErrorKind::Invalid) : reason);
    }
  }
  abortWith.reset();
  if (watch != 0) unwatchLocked();
  // What was read is the reader's: a caller holding the socket drops it as it lets go.
  if (!callerReads) {
    in.clear();
    frameStarted.reset();
  }
}

void Connection::Core::ready(uint32_t events) {
  auto self = shared_from_this();  // the loop may let go of it while this runs
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (watch == 0) return;
    if ((events & EPOLLOUT) != 0) {
      flushLocked();
      updateEventsLocked();
      if (watch == 0) return;
    }
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readReady();
}

bool Connection::Core::tick() {
  bool paused;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // A caller reading for itself times the frame meanwhile, or the loop that watches it now
    // reads it: it is looked at again later.
    if (callerReads || reading) return true;
    if (watch == 0) {
      ticking = false;
      return false;
    }
    if (helloWaitsForReply && clock.now() - helloHeldSince >= kHelloHold) releaseLocked();
    paused = (watchedEvents & EPOLLIN) == 0;
    reading = true;
  }
  auto check = [&] {
    if (!frameStarted) return false;
    if (paused) {
      // Not reading for now (its handlers lag behind): the rest may be waiting on us.
      frameStarted = clock.now();
    } else if (clock.now() - *frameStarted >= kFrameTime) {
      end(false, "a frame not finished within " + std::to_string(kFrameTime.count()) + " s");
      return false;
    }
    return true;
  };
  bool again = check();
  std::lock_guard<std::mutex> guard(mutex);
  reading = false;
  if (callersWaiting > 0) readDone.notify_all();
  again = again || (helloWaitsForReply && watch != 0);
  if (!again) ticking = false;
  return again;
}

namespace {

// One read from the peer. Every chunk must come from the admitted peer process: bytes written by
// any other holder of the socket, or without credentials, break the connection.
ReadResult readChunk(int s, const PeerCredentials& expected, std::string& in) {
  // One buffer per reading thread serves every connection it reads; left uninitialised, as the
  // kernel fills what is used.
  thread_local const std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  struct iovec iov {
    buffer.get(), kReadChunk
  };
  // Room for the credentials and for descriptors a peer may try to pass (closed at once).
  alignas(
      struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * 16)];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(s, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return {ReadResult::Type::Again, {}};
    }
    if (errno == ECONNRESET) return {ReadResult::Type::End, {}};
    return {ReadResult::Type::Broken, std::string("read failed: ") + std::strerror(errno)};
  }
  bool passedDescriptors = false;
  std::optional<struct ucred> cred;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      passedDescriptors = true;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        ::close(passed);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      struct ucred u;
      std::memcpy(&u, CMSG_DATA(c), sizeof u);
      cred = u;
    }
  }
  if (n == 0) return {ReadResult::Type::End, {}};
  if (passedDescriptors || (msg.msg_flags & MSG_CTRUNC) != 0) {
    return {ReadResult::Type::Foreign, "the peer passed descriptors"};
  }
  if (!cred || cred->pid != expected.pid || cred->uid != expected.uid ||
      cred->gid != expected.gid) {
    return {ReadResult::Type::Foreign, "bytes came from another process than the peer"};
  }
  in.append(buffer.get(), static_cast<size_t>(n));
  return {ReadResult::Type::Data, {}};
}

}  // namespace

bool Connection::Core::readReady(bool byCaller) {
  int s;
  PeerCredentials expected;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (watch == 0) return false;
    if (state == State::Closed || abortWith) {
      // Closed meanwhile: the end is on its way.
      return false;
    }
    // A caller holds the socket: what the loop saw is the caller's to read. Or the loop the
    // peer has left times its frame right now: the watch reports it again.
    if (!byCaller && (callerReads || reading)) return true;
    s = fd;
    expected = peer;
    if (!byCaller) reading = true;
  }
  // The service queue's turn, when the reader took it for the messages it read: their handlers
  // run here once the socket is let go of, and whatever is submitted to the queue meanwhile
  // (the end of the connection, say) waits behind them.
  Delivery delivery;
  bool gotData = false;
  // `in` and the frame timing are the reader's: the loop's, or a caller's that holds the socket.
  auto readAndHandle = [&]() -> bool {
    ReadResult r = readChunk(s, expected, in);
    switch (r.type) {
      case ReadResult::Type::Again:
        return true;
      case ReadResult::Type::End:
        end(true, {});
        return false;
      case ReadResult::Type::Broken:
      case ReadResult::Type::Foreign:
        end(false, r.reason);
        return false;
      case ReadResult::Type::Data:
        gotData = true;
        break;
    }
    // Taken before any frame of this chunk is handled: once the peer has the answer to one, the
    // time of an unfinished frame after it is already running.
    const auto readAt = clock.now();
    size_t offset = 0;
    while (in.size() - offset >= 4) {
      const uint32_t length = detail::readLength(std::string_view(in).substr(offset, 4));
      if (length > detail::kMaxFrameBody || length < detail::kFrameHeader) {
        end(false, "a frame of " + std::to_string(length) + " bytes");
        return false;
      }
      if (in.size() - offset - 4 < length) break;
      auto frame = detail::decodeBody(std::string_view(in).substr(offset + 4, length));
      offset += 4 + length;
      if (!frame) {
        end(false, "a malformed frame");
        return false;
      }
      if (role == Role::Server && (frame->kind == detail::FrameKind::Plain ||
                                   frame->kind == detail::FrameKind::WantsReply)) {
        // A peer may exec another program on the same connection: each message is checked
        // against the program admitted at accept.
        if (!runsAdmittedProgram(expected, admission)) {
          end(false, "the peer runs another program than the one admitted");
          return false;
        }
      }
      if (!handleFrame(std::move(*frame), length, delivery)) {
        end(false, "an unexpected frame");
        return false;
      }
    }
    in.erase(0, offset);
    if (in.empty()) {
      frameStarted.reset();
    } else if (role == Role::Server && (offset > 0 || !frameStarted)) {
      frameStarted = readAt;  // the unfinished frame began in this chunk
      if (!ticking) {
        ticking = true;
        loop->tickWhileAsked(weak_from_this());
      }
    }
    std::lock_guard<std::mutex> guard(mutex);
    updateEventsLocked();
    return true;
  };
  const bool open = readAndHandle();
  bool move = false;
  if (!byCaller) {
    std::lock_guard<std::mutex> guard(mutex);
    reading = false;
    if (callersWaiting > 0) readDone.notify_all();
    move = open && gotData && mayMove && sentBefore;
    if (gotData) sentBefore = true;
  }
  if (delivery.turn) {
    // Outside the lock and after the socket is let go of: a handler run here may use the
    // connection, even for a synchronous send.
    for (auto& task : delivery.tasks) delivery.turn->run(std::move(task));
    delivery.turn.reset();
  }
  if (move) {
    // After what was read is on the queue: what the reader reads next comes after it there.
    std::lock_guard<std::mutex> guard(mutex);
    moveToReaderLocked();
  }
  return open;
}

void Connection::Core::moveToReaderLocked() {
  if (!mayMove || watch == 0 || callerReads || reading || state != State::Established) return;
  mayMove = false;
  auto source = loop->removeNow(watch, fd);
  if (!source) return;
  loop = detail::EventLoop::reader();
  watchedEvents = wantedEventsLocked();
  watch = loop->add(fd, watchedEvents, std::move(source));
  if (watch == 0) {
    held.reset();
    closeLocked(ErrorKind::Invalid, "the connection cannot be watched");
  }
  // A frame being timed is timed on by the loop it leaves.
}

bool Connection::Core::handleFrame(detail::Frame frame, size_t size, Delivery& delivery) {
  std::lock_guard<std::mutex> guard(mutex);
  if (state == State::Closed) return true;
  if (role == Role::Client && state == State::Connecting) {
    if (frame.kind == detail::FrameKind::Refusal) {
      closeLocked(ErrorKind::Invalid, "the service refused this client");
      return true;
    }
    if (frame.kind != detail::FrameKind::Hello) return false;
    state = State::Established;
    flushLocked();
    updateEventsLocked();
    return true;
  }
  switch (frame.kind) {
    case detail::FrameKind::Hello:
    case detail::FrameKind::Refusal:
      return false;
    case detail::FrameKind::Reply: {
      auto it = pending.find(frame.inReplyTo);
      // A reply nobody waits for any more (a synchronous send that timed out) is dropped.
      if (it == pending.end()) return true;
      Pending p = std::move(it->second);
      pending.erase(it);
      completeLocked(std::move(p), detail::toMessage(std::move(frame)));
      return true;
    }
    case detail::FrameKind::Plain:
    case detail::FrameKind::WantsReply:
      if (!handler) return true;
      if (frame.kind == detail::FrameKind::WantsReply) requestWaiting = true;
      undelivered += size;
      dispatch::Task task = [self = shared_from_this(), h = handler, size,
                             event = Event(detail::toMessage(std::move(frame)))] {
        runHandler(*h, event);
        self->delivered(size);
      };
      // The service queue's turn is taken here, under the lock, so that nothing submitted to
      // the queue after this (the connection's end, a caller's wait for the queue) can come
      // before the message.
      if (queue && !delivery.turn && delivery.tasks.empty()) {
        if (auto turn = queue->take()) delivery.turn.emplace(std::move(*turn));
      }
      if (delivery.turn) {
        delivery.tasks.push_back(std::move(task));
      } else {
        post(std::move(task));
      }
      return true;
  }
  return false;
}

void Connection::Core::delivered(size_t size) {
  // Without the lock unless reading resumes: a reply may be on its way out under it right now.
  const size_t before = undelivered.fetch_sub(size, std::memory_order_relaxed);
  if (before >= kMaxUndelivered && before - size < kMaxUndelivered) {
    std::lock_guard<std::mutex> guard(mutex);
    updateEventsLocked();
  }
}

// Called with the lock held: makes the connection usable for a send, reconnecting a client
// whose server went away. False when the connection is closed.
bool Connection::Core::readyForSendLocked() {
  if (state == State::Closed) return false;
  if (role == Role::Client && state == State::Interrupted) {
    state = State::Connecting;
    connectLaterLocked();
    return state != State::Closed;
  }
  return true;
}

uint64_t Connection::Core::sendLocked(const Message& message, detail::FrameKind kind,
                                      std::optional<Pending> waiter) {
  if (!readyForSendLocked()) {
    if (waiter)
      completeLocked(std::move(*waiter), makeError(ErrorKind::Invalid, "connection invalid"));
    return 0;
  }
  const uint64_t messageId = nextMessageId++;
  auto bytes = detail::encodeMessage(message, kind, messageId);
  if (!bytes) {
    xpcLogger().error("a message for %{public}s is too large to send", {service});
    if (waiter)
      completeLocked(std::move(*waiter),
                     makeError(ErrorKind::TooLarge, describe(ErrorKind::TooLarge)));
    return 0;
  }
  if (waiter) pending.emplace(messageId, std::move(*waiter));
  writeLocked(*bytes);
  return messageId;
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::createClient(std::string serviceName,
                                                     std::string_view requirement,
                                                     dispatch::Queue* queue, Options options) {
  auto parsed = Requirement::parse(requirement);
  if (!parsed) return nullptr;
  auto delivery =
      std::make_shared<SerialDelivery>(queue != nullptr ? *queue : dispatch::globalQueue());
  auto core =
      std::make_shared<Core>(Core::Role::Client, std::move(serviceName), std::move(options),
                             [delivery](dispatch::Task task) { delivery->post(std::move(task)); });
  core->requirement = std::move(parsed);
  if (!validServiceName(core->service)) {
    std::lock_guard<std::mutex> guard(core->mutex);
    core->closeLocked(ErrorKind::Invalid, "not a service name");
  }
  std::shared_ptr<Connection> connection(new Connection(core));
  core->owner = connection;
  return connection;
}

int Connection::setPeerRequirement(std::string_view text) {
  auto parsed = Requirement::parse(text);
  std::lock_guard<std::mutex> guard(core_->mutex);
  if (!parsed) return EINVAL;
  if (core_->resumed || core_->state == Core::State::Closed) return EALREADY;
  core_->requirement = std::move(parsed);
  return 0;
}

void Connection::setEventHandler(EventHandler handler) {
  std::lock_guard<std::mutex> guard(core_->mutex);
  if (core_->state == Core::State::Closed) return;
  core_->handler = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
}

void Connection::resume() {
  {
    std::lock_guard<std::mutex> guard(core_->mutex);
    if (core_->resumed || core_->state == Core::State::Closed) return;
    core_->resumed = true;
    core_->state = Core::State::Connecting;
    if (core_->role == Core::Role::Server) {
      // A client writes its first request without waiting for the hello: on the loop's own
      // thread it is read now rather than after another wait for the socket, and the hello is
      // held until the handlers of what was read have had their turn on the queue.
      const bool here = core_->loop->onLoopThread();
      core_->admitLocked(here);
      if (core_->watch == 0 || !here) return;
    } else {
      core_->connecting = true;  // this call connects
    }
  }
  if (core_->role == Core::Role::Server) {
    core_->readReady();
    std::lock_guard<std::mutex> guard(core_->mutex);
    if (core_->holdOutput && core_->requestWaiting && core_->watch != 0) {
      // The peer waits for a reply, which the hello goes with once it is sent; a handler that
      // takes longer does not keep the peer from knowing it was admitted for long: the loop
      // lets the hello go once kHelloHold has passed on the connection's clock.
      core_->helloWaitsForReply = true;
      core_->helloHeldSince = core_->clock.now();
      if (!core_->ticking) {
        core_->ticking = true;
        core_->loop->tickWhileAsked(core_->weak_from_this());
      }
    } else {
      core_->post([core = core_] {
        std::lock_guard<std::mutex> guard(core->mutex);
        core->releaseLocked();
      });
    }
    return;
  }
  // The connect and the server check happen right here when the server takes the connection at
  // once, so the connection is on its way before resume returns; a server that is not accepting
  // leaves the (waiting) connect to another thread.
  int s = core_->connectToServer(false);
  std::lock_guard<std::mutex> guard(core_->mutex);
  core_->connecting = false;
  if (s == Core::kConnectLater) {
    if (core_->state != Core::State::Closed) core_->connectLaterLocked();
  } else if (s >= 0) {
    if (core_->state == Core::State::Closed) {
      ::close(s);
      if (core_->fd == s) core_->fd = -1;
    } else {
      core_->flushLocked();  // what was sent meanwhile
      core_->watchLocked();
    }
  }
}

void Connection::cancel() {
  // Let go of outside the lock.
  std::shared_ptr<detail::EventLoop::Source> source;
  std::shared_ptr<Connection> held;
  std::lock_guard<std::mutex> guard(core_->mutex);
  // A server that turns a peer away before resuming it tells the peer so.
  if (core_->state == Core::State::Idle) core_->refuseLocked();
  if (core_->helloWaitsForReply) core_->releaseLocked();  // before the socket is taken away
  if (core_->watch != 0 && !core_->reading && !core_->callerReads &&
      core_->state != Core::State::Closed) {
    // The loop is not using the socket: it is let go of here and now, which spares the loop a
    // turn. Closing it wakes the peer, which costs the closing thread about as much as waking
    // one; the last event wakes a thread anyway, so that thread closes it first.
    const int s = core_->fd;
    source = core_->loop->removeNow(core_->watch, s);
    held = std::move(core_->held);
    core_->watch = 0;
    core_->fd = -1;
    if (core_->handler) {
      core_->post([s] { ::close(s); });
    } else {
      ::close(s);
    }
  }
  core_->closeLocked(ErrorKind::Invalid, "connection cancelled");
}

void Connection::send(const Message& message) {
  std::lock_guard<std::mutex> guard(core_->mutex);
  const auto kind =
      message.kind() == MessageKind::Reply ? detail::FrameKind::Reply : detail::FrameKind::Plain;
  core_->sendLocked(message, kind, std::nullopt);
}

void Connection::sendWithReply(const Message& message, dispatch::Queue& queue,
                               EventHandler handler) {
  std::lock_guard<std::mutex> guard(core_->mutex);
  core_->sendLocked(message, detail::FrameKind::WantsReply,
                    Core::Pending{&queue, std::move(handler), nullptr});
}

std::optional<Event> Connection::Core::sendAndReadHere(const Message& message,
                                                       std::optional<Clock::TimePoint> deadline) {
  auto slot = std::make_shared<SyncSlot>();
  uint64_t messageId;
  int s;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The loop may be reading what came first (the hello, say): a short wait, not a hand-off.
    while (reading) {
      ++callersWaiting;
      readDone.wait(lock);
      --callersWaiting;
    }
    if (watch == 0 || callerReads || (state != State::Connecting && state != State::Established)) {
      return std::nullopt;
    }
    releaseLocked();  // the peer must have the hello to answer
    callerReads = true;
    s = fd;
    // The request goes first; the loop is told to leave the socket alone after it.
    messageId = sendLocked(message, detail::FrameKind::WantsReply, Pending{nullptr, {}, slot});
    updateEventsLocked();
  }
  auto answered = [&] {
    std::lock_guard<std::mutex> guard(slot->mutex);
    return slot->result.has_value();
  };
  // Until the reply is here, the connection has ended (its error is then in the slot, or its end
  // is on its way from the loop), the time is up, or polling fails.
  const bool realTime = dynamic_cast<RealClock*>(&clock) != nullptr;
  bool timedOut = false;
  std::string failed;
  while (!answered()) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock.now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      // A test's clock does not move with real time: it is looked at again every tick.
      timeoutMs = static_cast<int>(
          std::min<int64_t>(left.count(), realTime ? INT_MAX : detail::EventLoop::kTick.count()));
    }
    struct pollfd p {
      s, POLLIN, 0
    };
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!out.empty() && mayWriteLocked()) p.events |= POLLOUT;
    }
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = std::string("waiting for the reply failed: ") + std::strerror(errno);
      break;
    }
    if ((p.revents & POLLOUT) != 0) {
      std::lock_guard<std::mutex> guard(mutex);
      flushLocked();
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !readReady(true)) break;
  }
  // The socket goes back to the loop, or is closed here when the connection ended meanwhile.
  std::shared_ptr<detail::EventLoop::Source> source;
  std::shared_ptr<Connection> keep;
  {
    std::lock_guard<std::mutex> guard(mutex);
    callerReads = false;
    if (leftWatch != 0) {
      source = loop->removeNow(leftWatch, leftFd);
      ::close(leftFd);
      keep = std::move(leftHeld);
      in.clear();
      leftWatch = 0;
      leftFd = -1;
    }
    updateEventsLocked();
    if (timedOut && pending.erase(messageId) == 1) {
      return makeError(ErrorKind::TimedOut, describe(ErrorKind::TimedOut));
    }
    if (auto error = unansweredLocked(messageId, failed)) return error;
  }
  // Answered.
  std::unique_lock<std::mutex> lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

std::optional<Event> Connection::Core::unansweredLocked(uint64_t messageId,
                                                        const std::string& failed) {
  // The end of a broken connection goes through the loop, which may be the very thread that
  // waits (a task of the service queue, or a reader that holds its turn): the caller learns of
  // it here instead, and the handler when the loop gets to it.
  std::string reason = failed;
  ErrorKind kind = ErrorKind::Invalid;
  if (reason.empty() && abortWith) {
    kind = *abortWith;
    reason = describe(kind);
  }
  if (reason.empty() || pending.erase(messageId) != 1) return std::nullopt;
  return makeError(kind, reason);
}

Event Connection::sendWithReplySync(const Message& message,
                                    std::optional<Clock::Duration> timeout) {
  const auto deadline = timeout ? std::optional(core_->clock.now() + *timeout) : std::nullopt;
  // On real time the caller reads its own reply; a test's clock is followed by waiting on it,
  // unless the caller is the thread that watches the connection, which could not read it then.
  auto watchedHere = [this] {
    std::shared_ptr<detail::EventLoop> loop;
    {
      std::lock_guard<std::mutex> guard(core_->mutex);
      loop = core_->loop;
    }
    return loop->onLoopThread();
  };
  if (dynamic_cast<RealClock*>(&core_->clock) != nullptr || watchedHere()) {
    if (auto event = core_->sendAndReadHere(message, deadline)) return std::move(*event);
  }
  auto slot = std::make_shared<Core::SyncSlot>();
  uint64_t messageId;
  {
    std::lock_guard<std::mutex> guard(core_->mutex);
    core_->releaseLocked();  // the peer must have the hello to answer
    messageId =
        core_->sendLocked(message, detail::FrameKind::WantsReply, Core::Pending{nullptr, {}, slot});
    if (auto error = core_->unansweredLocked(messageId, {})) return std::move(*error);
  }
  std::unique_lock<std::mutex> lock(slot->mutex);
  auto ready = [&] { return slot->result.has_value(); };
  if (!deadline) {
    slot->cv.wait(lock, ready);
    return std::move(*slot->result);
  }
  if (core_->clock.waitUntil(lock, slot->cv, *deadline, ready)) return std::move(*slot->result);
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(core_->mutex);
    // Still pending: nobody will answer this call any more.
    if (core_->pending.erase(messageId) == 1) {
      return makeError(ErrorKind::TimedOut, describe(ErrorKind::TimedOut));
    }
  }
  // The answer came in just as the time ran out.
  lock.lock();
  slot->cv.wait(lock, ready);
  return std::move(*slot->result);
}

uid_t Connection::euid() const {
  std::lock_guard<std::mutex> guard(core_->mutex);
  return core_->peer.uid;
}

bool Connection::closed() const {
  std::lock_guard<std::mutex> guard(core_->mutex);
  return core_->state == Core::State::Closed;
}

pid_t Connection::pid() const {
  std::lock_guard<std::mutex> guard(core_->mutex);
  return core_->peer.pid;
}

Connection::Id Connection::id() const { return core_->id; }

}  // namespace platform::xpc
