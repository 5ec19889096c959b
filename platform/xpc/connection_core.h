#pragma once

// The inside of a connection, shared by the connection and listener code. Not for callers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "platform/log/refusal_log.h"
#include "platform/xpc/event_loop.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc {

const log::Logger& xpcLogger();
// Now on CLOCK_BOOTTIME, the clock of process start times.
std::chrono::nanoseconds bootTimeNow();
// A name usable as one file name in the run directory.
bool validServiceName(std::string_view name);
std::optional<PeerCredentials> socketPeer(int fd);
bool enablePassCred(int fd);

// A connection is watched by an event loop once it is up (a client's by the process's shared
// loop, a server's peer by its service queue's until it sends again after its first request,
// then by one of the process's readers): the loop reads its frames, writes what a send could not
// write at once, and closes its socket.
struct Connection::Core : detail::EventLoop::Source,
                          std::enable_shared_from_this<Connection::Core> {
  enum class Role { Client, Server };
  enum class State { Idle, Connecting, Established, Interrupted, Closed };
  using Poster = std::function<void(dispatch::Task)>;

  // Where a synchronous send waits for its reply.
  struct SyncSlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Event> result;
  };
  // A sent message that wants a reply: a handler on a queue, or a waiting caller.
  struct Pending {
    dispatch::Queue* queue = nullptr;
    EventHandler handler;
    std::shared_ptr<SyncSlot> slot;
  };

  // `loop` watches the socket: the shared loop when null. A server's peer gets its service's
  // `queue`, for a reader to run the handlers of what it reads in place when the queue is free.
  Core(Role role, std::string service, Options options, Poster post,
       std::shared_ptr<detail::EventLoop> loop = nullptr,
       std::optional<dispatch::SerialQueue::Handle> queue = std::nullopt);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A client's connect that is left to a waiting thread: the server was not accepting at once.
  static constexpr int kConnectLater = -2;
  // How long a server holds its hello back for the reply to the first request, on the
  // connection's clock; the hello goes on the loop's next turn after that (within its tick).
  static constexpr std::chrono::milliseconds kHelloHold{10};

  // The socket, or -1 after closing the connection as invalid; without `mayBlock`,
  // kConnectLater when connecting would have to wait.
  int connectToServer(bool mayBlock);
  // On the loop thread.
  void ready(uint32_t events) override;
  bool tick() override;
  // Reads what the socket holds; false once the connection has ended. `byCaller`: from a caller
  // that holds the socket for a synchronous send, not from the loop.
  bool readReady(bool byCaller = false);
  // A synchronous send whose caller writes and reads the socket itself: no other thread is woken
  // for the reply. Nullopt when the socket cannot be taken over now (the loop is reading it, the
  // connection is not up or another caller holds it), with nothing sent.
  std::optional<Event> sendAndReadHere(const Message& message,
                                       std::optional<Clock::TimePoint> deadline);
  // The error for a synchronous send whose request `messageId` will get no answer now: the
  // connection broke under the send (its end not delivered yet), or waiting failed (`failed`).
  // Nullopt when it may still be answered. With `mutex` held.
  std::optional<Event> unansweredLocked(uint64_t messageId, const std::string& failed);
  // The connection ended while watched: true when the peer closed it, false (with `reason`)
  // when it broke.
  void end(bool peerClosed, const std::string& reason);
  // A reader's messages for the handler: posted to the handler's queue, or, when the reader took
  // the service queue's turn, run by the reader once it has let go of the socket.
  struct Delivery {
    std::optional<dispatch::SerialQueue::Turn> turn;
    std::vector<dispatch::Task> tasks;
  };
  bool handleFrame(detail::Frame frame, size_t size, Delivery& delivery);
  void delivered(size_t size);

  // The rest is called with `mutex` held.
  // Hands the connected socket `fd` to the loop.
  void watchLocked();
  // Stops the watch; the loop closes the socket.
  void unwatchLocked();
  uint32_t wantedEventsLocked() const;
  void updateEventsLocked();
  // A client connects (waiting if need be) on a thread of its own and is then watched.
  void connectLaterLocked();
  // `holdHello`: the hello (and what follows it) is written by releaseLocked() instead of at once.
  void admitLocked(bool holdHello = false);
  // Writes what a held hello kept back.
  void releaseLocked();
  // Server: tells a peer that was never greeted that it will not be served (before it is closed).
  void refuseLocked();
  // A server's peer that keeps sending leaves its service queue's loop for one of the readers.
  void moveToReaderLocked();
  bool readyForSendLocked();
  // Whether what is sent may be written now: a server's peer once greeted, a client once its
  // server has been checked (the hello need not have come: the server reads nothing before it
  // has admitted the client, and every byte the client writes carries its credentials).
  bool mayWriteLocked() const;
  uint64_t sendLocked(const Message& message, detail::FrameKind kind,
                      std::optional<Pending> waiter);
  void writeLocked(std::string_view bytes);
  void flushLocked();
  void postEventLocked(Event event);
  void completeLocked(Pending pending, Event event);
  void failPendingLocked(ErrorKind kind, const std::string& reason);
  void closeLocked(ErrorKind kind, const std::string& reason);
  void interruptLocked();
  void abortLocked(ErrorKind kind, const std::string& reason);
  void notifyClosed();

  const Role role;
  const std::string service;
  const Id id;
  Clock& clock;
  const std::shared_ptr<IdentityResolver> resolver;
  const Poster post;
  const std::optional<dispatch::SerialQueue::Handle> queue;

  std::mutex mutex;
  // Changed only under `mutex`, on the thread that turns it, when a peer moves to a reader.
  std::shared_ptr<detail::EventLoop> loop;
  State state = State::Idle;
  bool resumed = false;
  bool connecting = false;     // a connect is under way; whoever connects owns `fd` and closes it
  bool serverChecked = false;  // client: `fd` is connected to a server that passed the check
  // Server: the hello waits in `out` while the first request's handler is given its message, and
  // when that request wants a reply, until the first thing sent to the peer (at most kHelloHold):
  // the hello and the reply leave in one write, one wake-up of the client for both. A close
  // writes a held hello first.
  bool holdOutput = false;
  bool requestWaiting = false;      // a message that wants a reply has come
  bool helloWaitsForReply = false;  // the hold outlasts the first turn
  Clock::TimePoint helloHeldSince{};
  // Server: still watched by the service queue's loop, and whether it has sent something yet.
  bool mayMove = false;
  bool sentBefore = false;
  uint64_t watch = 0;  // the loop's token while the loop watches `fd` (and closes it)
  uint32_t watchedEvents = 0;
  bool reading = false;  // the loop reads `fd` (or times a frame) right now, outside the lock
  std::condition_variable readDone;  // `reading` went false
  int callersWaiting = 0;            // for readDone
  // A caller of a synchronous send reads `fd` itself (the loop leaves it alone meanwhile).
  bool callerReads = false;
  // The watch ended while a caller read: the socket it reads, and the loop's token, for the caller
  // to close and drop when it is done.
  uint64_t leftWatch = 0;
  int leftFd = -1;
  std::shared_ptr<Connection> leftHeld;
  std::optional<Requirement> requirement;
  std::shared_ptr<const EventHandler> handler;
  int fd = -1;
  PeerCredentials peer;
  IdentityCheck admission;  // server: who the peer is, found when it was accepted
  // Server: its listener's log of refused peers.
  std::shared_ptr<log::RefusalLog> refusals;
  std::string out;  // bytes not written yet (before the check: everything sent so far)
  std::map<uint64_t, Pending> pending;
  uint64_t nextMessageId = 1;
  // Bytes of received messages whose handler has not run yet; added to under `mutex`.
  std::atomic<size_t> undelivered{0};
  std::optional<ErrorKind> abortWith;
  std::function<void()> onClose;  // a listener's count of its open peers
  // The caller's handle. The loop holds it while the connection is watched, so a handler that
  // keeps only a weak reference still reaches its peer, as with a system-held connection.
  std::weak_ptr<Connection> owner;
  std::shared_ptr<Connection> held;

  // The reader's alone: the loop's, or a caller's that holds the socket.
  std::string in;  // received bytes of frames not complete yet
  // When the first byte of the unfinished frame in `in` came (a server's peers only), on the
  // connection's clock.
  std::optional<Clock::TimePoint> frameStarted;
  bool ticking = false;
};

}  // namespace platform::xpc
