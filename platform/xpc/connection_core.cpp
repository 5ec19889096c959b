#include "platform/xpc/connection_core.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"
#include "platform/log/log.h"

namespace platform::xpc {

using detail::describe;
using detail::makeError;

namespace {

std::atomic<Connection::Id> nextConnectionId{1};

// Where a client whose server is not accepting at once waits to connect (rare: the server's
// backlog is full). Never destroyed: a connect may still be waiting when the process ends.
dispatch::ConcurrentQueue& waitingConnects() {
  static auto* pool = new dispatch::ConcurrentQueue("com.ziruvod.identity.xpc.connects", 64);
  return *pool;
}

}  // namespace

Connection::Core::Core(Role r, std::string serviceName, Options options,
                       detail::EventDispatch::Poster poster,
                       std::shared_ptr<detail::EventLoop> eventLoop,
                       std::optional<dispatch::SerialQueue::Handle> serviceQueue)
    : role(r),
      service(std::move(serviceName)),
      id(nextConnectionId.fetch_add(1)),
      clock(options.clock != nullptr ? *options.clock : Clock::real()),
      resolver(options.resolver ? std::move(options.resolver) : systemIdentityResolver()),
      queue(std::move(serviceQueue)),
      events(std::move(poster)),
      watch(eventLoop ? std::move(eventLoop) : detail::EventLoop::shared().shared_from_this()) {}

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

// ---------------------------------------------------------------------------------------------
// What callers ask

void Connection::Core::resume() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (resumed || state == State::Closed) return;
    resumed = true;
    state = State::Connecting;
    if (role == Role::Server) {
      // A peer that writes its first request without waiting for the hello (ours wait for it)
      // has it read now on the loop's own thread rather than after another wait for the socket,
      // and the hello is held until the handlers of what was read have had their turn.
      const bool here = watch.loop()->onLoopThread();
      admitLocked(here);
      if (!watch.watching() || !here) return;
    } else {
      connecting = true;  // this call connects
    }
  }
  if (role == Role::Server) {
    readReady();
    std::lock_guard<std::mutex> guard(mutex);
    if (out.held() && out.requestWaiting() && watch.watching()) {
      // The peer waits for a reply, which the hello goes with once it is sent; a handler that
      // takes longer does not keep the peer from knowing it was admitted for long: the loop
      // lets the hello go once kHelloHold has passed on the connection's clock.
      out.waitForReply(clock.now());
      watch.askTicks(weak_from_this());
    } else {
      events.postTask([core = shared_from_this()] {
        std::lock_guard<std::mutex> guard(core->mutex);
        core->releaseLocked();
      });
    }
    return;
  }
  // The connect and the server check happen right here when the server takes the connection at
  // once, so the connection is on its way before resume returns; a server that is not accepting
  // leaves the (waiting) connect to another thread.
  int s = connectToServer(false);
  std::lock_guard<std::mutex> guard(mutex);
  connecting = false;
  if (s == kConnectLater) {
    if (state != State::Closed) connectLaterLocked();
  } else if (s >= 0) {
    connectedLocked(s);
  }
}

void Connection::Core::cancel() {
  // Let go of outside the lock.
  detail::SocketWatch::Released released;
  std::lock_guard<std::mutex> guard(mutex);
  // A server that turns a peer away before resuming it tells the peer so.
  if (state == State::Idle) refuseLocked();
  if (out.waitsForReply()) releaseLocked();  // before the socket is taken away
  if (watch.watching() && !watch.loopReads() && !watch.callerHolds() && state != State::Closed) {
    // The loop is not using the socket: it is let go of here and now, which spares the loop a
    // turn. Closing it wakes the peer, which costs the closing thread about as much as waking
    // one; the last event wakes a thread anyway, so that thread closes it first.
    const int s = fd;
    released = watch.removeNow(s);
    fd = -1;
    if (events.hasHandler()) {
      events.postTask([s] { ::close(s); });
    } else {
      ::close(s);
    }
  }
  closeLocked(ErrorKind::Invalid, "connection cancelled");
}

void Connection::Core::send(const Message& message, detail::FrameKind kind,
                            std::optional<detail::PendingReply> waiter) {
  std::lock_guard<std::mutex> guard(mutex);
  sendLocked(message, kind, std::move(waiter));
}

Event Connection::Core::sendWithReplySync(const Message& message,
                                          std::optional<Clock::Duration> timeout) {
  const auto deadline = timeout ? std::optional(clock.now() + *timeout) : std::nullopt;
  // On real time the caller reads its own reply; a test's clock is followed by waiting on it,
  // unless the caller is the thread that watches the connection, which could not read it then.
  auto watchedHere = [this] {
    std::shared_ptr<detail::EventLoop> loop;
    {
      std::lock_guard<std::mutex> guard(mutex);
      loop = watch.loop();
    }
    return loop->onLoopThread();
  };
  if (dynamic_cast<RealClock*>(&clock) != nullptr || watchedHere()) {
    if (auto event = sendAndReadHere(message, deadline)) return std::move(*event);
  }
  auto slot = std::make_shared<detail::SyncSlot>();
  uint64_t messageId;
  {
    std::lock_guard<std::mutex> guard(mutex);
    releaseLocked();  // the peer must have the hello to answer
    messageId =
        sendLocked(message, detail::FrameKind::WantsReply, detail::PendingReply{nullptr, {}, slot});
    if (auto error = unansweredLocked(messageId, {})) return std::move(*error);
  }
  std::unique_lock<std::mutex> lock(slot->mutex);
  auto ready = [&] { return slot->result.has_value(); };
  if (!deadline) {
    slot->cv.wait(lock, ready);
    return std::move(*slot->result);
  }
  if (clock.waitUntil(lock, slot->cv, *deadline, ready)) return std::move(*slot->result);
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Still pending: nobody will answer this call any more.
    if (replies.forget(messageId)) {
      return makeError(ErrorKind::TimedOut, describe(ErrorKind::TimedOut));
    }
  }
  // The answer came in just as the time ran out.
  lock.lock();
  slot->cv.wait(lock, ready);
  return std::move(*slot->result);
}

// ---------------------------------------------------------------------------------------------
// The end of a connection

void Connection::Core::closeLocked(ErrorKind kind, const std::string& reason) {
  if (state == State::Closed) return;
  state = State::Closed;
  // A hello held past the first turn for a reply still goes: the peer learns that it was
  // admitted before it learns of the end, as it would have without the hold.
  if (out.waitsForReply() && fd >= 0) releaseLocked();
  out.clear();
  replies.failAll(
      makeError(kind == ErrorKind::PeerRequirementFailed ? ErrorKind::Invalid : kind, reason));
  events.post(makeError(kind, reason));
  // The handler often holds this connection; letting go of it here ends that cycle.
  events.dropHandler();
  if (watch.watching()) {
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
  out.clear();
  replies.failAll(makeError(ErrorKind::Interrupted, describe(ErrorKind::Interrupted)));
  events.post(makeError(ErrorKind::Interrupted, describe(ErrorKind::Interrupted)));
}

void Connection::Core::abortLocked(ErrorKind kind, const std::string& reason) {
  // A server gone is routine for a client, as when its end is read.
  if (kind != ErrorKind::Interrupted) {
    xpcLogger().error("closing a connection of %{public}s: %{public}s", {service, reason});
  }
  if (!watch.watching()) {
    closeLocked(kind, reason);
    return;
  }
  if (!abortWith) abortWith = kind;
  ::shutdown(fd, SHUT_RDWR);
  watch.loop()->post([self = shared_from_this()] { self->end(true, {}); });
}

void Connection::Core::end(bool peerClosed, const std::string& reason) {
  std::lock_guard<std::mutex> guard(mutex);
  if (!watch.watching()) return;  // already ended
  if (state != State::Closed) {
    if (role == Role::Client &&
        (abortWith == ErrorKind::Interrupted || (!abortWith && peerClosed))) {
      // Only a refusal says that the service will not serve this client; a server that ends
      // before its hello, or that is found gone by a write, is gone, as after it.
      interruptLocked();
    } else if (abortWith) {
      closeLocked(*abortWith, reason.empty() ? describe(*abortWith) : reason);
    } else {
      if (!peerClosed) {
        xpcLogger().error("closing a connection of %{public}s: %{public}s", {service, reason});
      }
      closeLocked(ErrorKind::Invalid, peerClosed ? describe(ErrorKind::Invalid) : reason);
    }
  }
  abortWith.reset();
  if (watch.watching()) unwatchLocked();
  // What was read is the reader's: a caller holding the socket drops it as it lets go.
  if (!watch.callerHolds()) reader.clear();
}

// ---------------------------------------------------------------------------------------------
// Writing

void Connection::Core::flushLocked() {
  // A client's bytes wait for the hello: a server that goes before it has greeted the client
  // finds no request to reset, and the client reads that it has gone.
  if (fd < 0 || (role == Role::Client && state != State::Established)) return;
  auto failed = out.writeTo(fd);
  if (!failed) return;
  // A server that closed or died meets a client's write as a broken pipe or a reset: it has
  // gone, the same as when its end is read.
  const bool serverGone =
      role == Role::Client && (failed->error == EPIPE || failed->error == ECONNRESET);
  abortLocked(serverGone ? ErrorKind::Interrupted : ErrorKind::Invalid, failed->reason);
}

void Connection::Core::writeLocked(std::string_view bytes) {
  switch (out.add(bytes)) {
    case detail::Outgoing::Added::Overflow:
      if (state == State::Established) {
        abortLocked(ErrorKind::Invalid, "the peer does not read what is sent to it");
      } else {
        closeLocked(ErrorKind::Invalid, "too much waits for the connection to come up");
      }
      return;
    case detail::Outgoing::Added::Behind:
      return;
    case detail::Outgoing::Added::First:
      break;
  }
  // Until the connection may be written to the bytes wait; they go once it may.
  if (!mayWriteLocked()) return;
  flushLocked();
  updateEventsLocked();
}

bool Connection::Core::mayWriteLocked() const { return state == State::Established; }

// Makes the connection usable for a send, reconnecting a client whose server went away. False
// when the connection is closed.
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
                                      std::optional<detail::PendingReply> waiter) {
  if (!readyForSendLocked()) {
    if (waiter) {
      std::move(*waiter).complete(makeError(ErrorKind::Invalid, "connection invalid"));
    }
    return 0;
  }
  const uint64_t messageId = replies.nextId();
  auto bytes = detail::encodeMessage(message, kind, messageId);
  if (!bytes) {
    xpcLogger().error("a message for %{public}s is too large to send", {service});
    if (waiter) {
      std::move(*waiter).complete(makeError(ErrorKind::TooLarge, describe(ErrorKind::TooLarge)));
    }
    return 0;
  }
  if (waiter) replies.add(messageId, std::move(*waiter));
  writeLocked(*bytes);
  return messageId;
}

// ---------------------------------------------------------------------------------------------
// The watch

uint32_t Connection::Core::wantedEventsLocked() const {
  // A caller reads and writes the socket itself: the loop is told nothing, not even a hang-up
  // more than once.
  if (watch.callerHolds()) return EPOLLONESHOT;
  uint32_t wanted = 0;
  if (!backlog.full()) wanted |= EPOLLIN;
  if (!out.empty() && mayWriteLocked() && !out.held()) wanted |= EPOLLOUT;
  return wanted;
}

void Connection::Core::updateEventsLocked() {
  if (!watch.watching() || state == State::Closed) return;
  watch.update(fd, wantedEventsLocked());
}

void Connection::Core::watchLocked() {
  if (state == State::Closed || fd < 0) return;
  if (!watch.add(fd, wantedEventsLocked(), shared_from_this(), owner.lock())) {
    closeLocked(ErrorKind::Invalid, "the connection cannot be watched");
  }
}

void Connection::Core::unwatchLocked() {
  watch.remove(fd);
  fd = -1;
}

void Connection::Core::moveToReaderLocked() {
  if (!watch.mayMove() || !watch.watching() || watch.callerHolds() || watch.loopReads() ||
      state != State::Established) {
    return;
  }
  // A frame being timed is timed on by the loop it leaves.
  if (!watch.moveTo(detail::EventLoop::reader(), fd, wantedEventsLocked())) {
    closeLocked(ErrorKind::Invalid, "the connection cannot be watched");
  }
}

void Connection::Core::ready(uint32_t what) {
  auto self = shared_from_this();  // the loop may let go of it while this runs
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (!watch.watching()) return;
    if ((what & EPOLLOUT) != 0) {
      flushLocked();
      updateEventsLocked();
      if (!watch.watching()) return;
    }
  }
  if ((what & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readReady();
}

bool Connection::Core::tick() {
  bool paused;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // A caller reading for itself times the frame meanwhile, or the loop that watches it now
    // reads it: it is looked at again later.
    if (watch.callerHolds() || watch.loopReads()) return true;
    if (!watch.watching()) {
      watch.ticksStopped();
      return false;
    }
    if (out.waitsForReply() && out.holdExpired(clock.now())) releaseLocked();
    paused = (watch.events() & EPOLLIN) == 0;
    watch.loopStartsReading();
  }
  auto check = [&] {
    if (!reader.timing()) return false;
    if (paused) {
      // Not reading for now (its handlers lag behind): the rest may be waiting on us.
      reader.restartTiming(clock.now());
    } else if (reader.overdue(clock.now())) {
      end(false, "a frame not finished within " +
                     std::to_string(detail::FrameReader::kFrameTime.count()) + " s");
      return false;
    }
    return true;
  };
  bool again = check();
  std::lock_guard<std::mutex> guard(mutex);
  watch.loopDoneReading();
  again = again || (out.waitsForReply() && watch.watching());
  if (!again) watch.ticksStopped();
  return again;
}

// ---------------------------------------------------------------------------------------------
// Reading

bool Connection::Core::readReady(bool byCaller) {
  int s;
  PeerCredentials expected;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (!watch.watching()) return false;
    if (state == State::Closed || abortWith) {
      // Closed meanwhile: the end is on its way.
      return false;
    }
    // A caller holds the socket: what the loop saw is the caller's to read. Or the loop the
    // peer has left times its frame right now: the watch reports it again.
    if (!byCaller && (watch.callerHolds() || watch.loopReads())) return true;
    s = fd;
    expected = peer;
    if (!byCaller) watch.loopStartsReading();
  }
  detail::ReadBatch batch;
  const detail::ReadResult result = reader.readFrom(s, expected);
  bool open = true;
  switch (result.type) {
    case detail::ReadResult::Type::Again:
      break;
    case detail::ReadResult::Type::End:
      end(true, {});
      open = false;
      break;
    case detail::ReadResult::Type::Broken:
    case detail::ReadResult::Type::Foreign:
      end(false, result.reason);
      open = false;
      break;
    case detail::ReadResult::Type::Data:
      open = handleChunk(expected, batch);
      break;
  }
  const bool gotData = result.type == detail::ReadResult::Type::Data;
  bool move = false;
  if (!byCaller) {
    std::lock_guard<std::mutex> guard(mutex);
    watch.loopDoneReading();
    move = watch.shouldMoveAfterRead(open, gotData);
  }
  batch.runTaken();
  if (move) {
    // After what was read is on the queue: what the reader reads next comes after it there.
    std::lock_guard<std::mutex> guard(mutex);
    moveToReaderLocked();
  }
  return open;
}

bool Connection::Core::handleChunk(const PeerCredentials& expected, detail::ReadBatch& batch) {
  // Taken before any frame of this chunk is handled: once the peer has the answer to one, the
  // time of an unfinished frame after it is already running.
  const auto readAt = clock.now();
  while (true) {
    auto next = reader.next();
    if (!next.error.empty()) {
      end(false, next.error);
      return false;
    }
    if (!next.frame) break;
    if (role == Role::Server && (next.frame->kind == detail::FrameKind::Plain ||
                                 next.frame->kind == detail::FrameKind::WantsReply)) {
      // Each message is checked against the program admitted at accept.
      if (!admission.stillRunsAdmitted(expected)) {
        end(false, "the peer runs another program than the one admitted");
        return false;
      }
    }
    if (!handleFrame(std::move(*next.frame), next.size, batch)) {
      end(false, "an unexpected frame");
      return false;
    }
  }
  const bool unfinished = reader.finishChunk(readAt, role == Role::Server);
  std::lock_guard<std::mutex> guard(mutex);
  // Under the lock: the loop's tick clears the same flag when it stops ticking.
  if (unfinished) watch.askTicks(weak_from_this());
  updateEventsLocked();
  return true;
}

bool Connection::Core::handleFrame(detail::Frame frame, size_t size, detail::ReadBatch& batch) {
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
    case detail::FrameKind::Reply:
      // A reply nobody waits for any more (a synchronous send that timed out) is dropped.
      replies.complete(frame.inReplyTo, detail::toMessage(std::move(frame)));
      return true;
    case detail::FrameKind::Plain:
    case detail::FrameKind::WantsReply:
      if (!events.hasHandler()) return true;
      if (frame.kind == detail::FrameKind::WantsReply) out.requestCame();
      backlog.add(size);
      dispatch::Task task = [self = shared_from_this(), h = events.handler(), size,
                             event = Event(detail::toMessage(std::move(frame)))] {
        detail::runHandler(*h, event);
        self->delivered(size);
      };
      batch.add(std::move(task), queue, events);
      return true;
  }
  return false;
}

void Connection::Core::delivered(size_t size) {
  // Without the lock unless reading resumes: a reply may be on its way out under it right now.
  if (backlog.remove(size)) {
    std::lock_guard<std::mutex> guard(mutex);
    updateEventsLocked();
  }
}

// ---------------------------------------------------------------------------------------------
// A synchronous send that reads its own reply

std::optional<Event> Connection::Core::sendAndReadHere(const Message& message,
                                                       std::optional<Clock::TimePoint> deadline) {
  auto slot = std::make_shared<detail::SyncSlot>();
  uint64_t messageId;
  int s;
  {
    std::unique_lock<std::mutex> lock(mutex);
    watch.waitWhileLoopReads(lock);
    if (!watch.watching() || watch.callerHolds() ||
        (state != State::Connecting && state != State::Established)) {
      return std::nullopt;
    }
    releaseLocked();  // the peer must have the hello to answer
    watch.callerTakes();
    s = fd;
    // The request goes first; the loop is told to leave the socket alone after it.
    messageId =
        sendLocked(message, detail::FrameKind::WantsReply, detail::PendingReply{nullptr, {}, slot});
    updateEventsLocked();
  }
  bool timedOut = false;
  std::string failed;
  readUntilAnswered(s, *slot, deadline, timedOut, failed);
  // The socket goes back to the loop, or is closed here when the connection ended meanwhile.
  std::optional<detail::SocketWatch::Released> left;
  {
    std::lock_guard<std::mutex> guard(mutex);
    left = watch.callerLetsGo();
    if (left) reader.clear();
    updateEventsLocked();
    if (timedOut && replies.forget(messageId)) {
      return makeError(ErrorKind::TimedOut, describe(ErrorKind::TimedOut));
    }
    if (auto error = unansweredLocked(messageId, failed)) return error;
  }
  // Answered.
  std::unique_lock<std::mutex> lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

void Connection::Core::readUntilAnswered(int s, detail::SyncSlot& slot,
                                         std::optional<Clock::TimePoint> deadline, bool& timedOut,
                                         std::string& failed) {
  auto answered = [&] {
    std::lock_guard<std::mutex> guard(slot.mutex);
    return slot.result.has_value();
  };
  // Until the reply is here, the connection has ended (its error is then in the slot, or its end
  // is on its way from the loop), the time is up, or polling fails.
  const bool realTime = dynamic_cast<RealClock*>(&clock) != nullptr;
  while (!answered()) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock.now());
      if (left.count() <= 0) {
        timedOut = true;
        return;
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
      return;
    }
    if ((p.revents & POLLOUT) != 0) {
      std::lock_guard<std::mutex> guard(mutex);
      flushLocked();
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !readReady(true)) return;
  }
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
  if (reason.empty() || !replies.forget(messageId)) return std::nullopt;
  return makeError(kind, reason);
}

// ---------------------------------------------------------------------------------------------
// Coming up: a client's connect, a server's admission

void Connection::Core::connectedLocked(int s) {
  if (state == State::Closed) {
    ::close(s);
    if (fd == s) fd = -1;
    return;
  }
  watchLocked();  // what was sent meanwhile waits for the hello
}

void Connection::Core::connectLaterLocked() {
  connecting = true;
  try {
    waitingConnects().async([self = shared_from_this(), handle = owner.lock()] {
      const int s = self->connectToServer(true);
      std::lock_guard<std::mutex> guard(self->mutex);
      self->connecting = false;
      if (s >= 0) self->connectedLocked(s);
    });
  } catch (const std::exception& e) {
    connecting = false;
    closeLocked(ErrorKind::Invalid, std::string("no thread to connect: ") + e.what());
  }
}

// Client: checks the run directory, connects and checks the server before anything is sent.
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
  const detail::ServerCheck check = detail::checkServer(s, *resolver);
  if (!check.failure.empty()) return fail(check.failure, s);
  bool mismatch;
  {
    std::lock_guard<std::mutex> guard(mutex);
    mismatch = !check.satisfies(requirement);
    if (!mismatch) peer = check.server;
  }
  if (mismatch) return fail("the server does not satisfy the requirement", s);
  return s;
}

void Connection::Core::admitLocked(bool holdHello) {
  if (!admission.admits(peer, service, requirement)) {
    refuseLocked();
    closeLocked(ErrorKind::PeerRequirementFailed, "the peer does not satisfy the requirement");
    return;
  }
  state = State::Established;
  out.holdHello(*detail::encodeFrame(detail::FrameKind::Hello, 0, 0, {}));
  if (!holdHello) releaseLocked();
  watchLocked();
}

void Connection::Core::refuseLocked() {
  if (role != Role::Server || fd < 0 || state == State::Established) return;
  detail::PeerAdmission::sendRefusal(fd);
}

void Connection::Core::releaseLocked() {
  if (!out.release()) return;
  flushLocked();
  updateEventsLocked();
}

}  // namespace platform::xpc
