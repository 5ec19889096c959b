#pragma once

// The inside of a connection, shared by the connection and listener code. Not for callers.
//
// The core ties the pieces of a connection together under its one lock, `mutex`: the state of
// the connection, the socket and the peer, and what each piece holds that changes with them (the
// bytes to write, the event handler, the socket's watch). The pieces with locks of their own take
// them only under it, never the other way round: `mutex`, then the pending replies' lock, then a
// waiting caller's slot or a delivery queue's lock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/xpc/event_delivery.h"
#include "platform/xpc/event_loop.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/frame_reader.h"
#include "platform/xpc/inbound.h"
#include "platform/xpc/outgoing.h"
#include "platform/xpc/peer_check.h"
#include "platform/xpc/pending_replies.h"
#include "platform/xpc/socket_watch.h"
#include "platform/xpc/support.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc {

struct Connection::Core : detail::EventLoop::Source,
                          std::enable_shared_from_this<Connection::Core> {
  enum class Role { Client, Server };
  enum class State { Idle, Connecting, Established, Interrupted, Closed };

  // `loop` watches the socket: the shared loop when null. A server's peer gets its service's
  // `queue`, for a reader to run the handlers of what it reads in place when the queue is free.
  Core(Role role, std::string service, Options options, detail::EventDispatch::Poster post,
       std::shared_ptr<detail::EventLoop> loop = nullptr,
       std::optional<dispatch::SerialQueue::Handle> queue = std::nullopt);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A client's connect that is left to a waiting thread: the server was not accepting at once.
  static constexpr int kConnectLater = -2;

  // What the connection's callers ask, in the words of Connection.
  void resume();
  void cancel();
  void send(const Message& message, detail::FrameKind kind,
            std::optional<detail::PendingReply> waiter);
  Event sendWithReplySync(const Message& message, std::optional<Clock::Duration> timeout);

  // On the loop thread.
  void ready(uint32_t events) override;
  bool tick() override;

  // The rest is called with `mutex` held.
  void closeLocked(ErrorKind kind, const std::string& reason);

  const Role role;
  const std::string service;
  const Id id;
  Clock& clock;
  const std::shared_ptr<IdentityResolver> resolver;
  const std::optional<dispatch::SerialQueue::Handle> queue;

  std::mutex mutex;
  State state = State::Idle;
  bool resumed = false;
  bool connecting = false;  // a connect is under way; whoever connects owns `fd` and closes it
  std::optional<Requirement> requirement;
  int fd = -1;
  PeerCredentials peer;
  detail::PeerAdmission admission;  // server
  detail::EventDispatch events;
  detail::Outgoing out;
  detail::SocketWatch watch;
  // Not under `mutex`: the reader's alone, the loop's or a caller's that holds the socket.
  detail::FrameReader reader;
  // Has its own lock.
  detail::PendingReplies replies;
  // Added to under `mutex`; thread-safe.
  detail::Backlog backlog;
  std::optional<ErrorKind> abortWith;
  std::function<void()> onClose;  // a listener's count of its open peers
  // The caller's handle, held by the watch while the connection is watched.
  std::weak_ptr<Connection> owner;

 private:
  // The socket, or -1 after closing the connection as invalid; without `mayBlock`,
  // kConnectLater when connecting would have to wait.
  int connectToServer(bool mayBlock);
  // Hands a client's socket `s`, connected by this thread, to the loop (or closes it when the
  // connection closed meanwhile).
  void connectedLocked(int s);
  // Reads what the socket holds; false once the connection has ended. `byCaller`: from a caller
  // that holds the socket for a synchronous send, not from the loop.
  bool readReady(bool byCaller = false);
  // The frames of one chunk read; false once the connection has ended.
  bool handleChunk(const PeerCredentials& expected, detail::ReadBatch& batch);
  bool handleFrame(detail::Frame frame, size_t size, detail::ReadBatch& batch);
  void delivered(size_t size);
  // A synchronous send whose caller writes and reads the socket itself: no other thread is woken
  // for the reply. Nullopt when the socket cannot be taken over now (the loop is reading it, the
  // connection is not up or another caller holds it), with nothing sent.
  std::optional<Event> sendAndReadHere(const Message& message,
                                       std::optional<Clock::TimePoint> deadline);
  // Polls the held socket until the reply to a synchronous send is in `slot`, the connection has
  // ended, `deadline` has passed (`timedOut`) or polling fails (the reason in `failed`).
  void readUntilAnswered(int s, detail::SyncSlot& slot, std::optional<Clock::TimePoint> deadline,
                         bool& timedOut, std::string& failed);
  // The connection ended while watched: true when the peer closed it, false (with `reason`)
  // when it broke.
  void end(bool peerClosed, const std::string& reason);

  // Called with `mutex` held.
  // The error for a synchronous send whose request `messageId` will get no answer now: the
  // connection broke under the send (its end not delivered yet), or waiting failed (`failed`).
  // Nullopt when it may still be answered.
  std::optional<Event> unansweredLocked(uint64_t messageId, const std::string& failed);
  // Hands the connected socket `fd` to the loop.
  void watchLocked();
  // Stops the watch; the loop closes the socket.
  void unwatchLocked();
  uint32_t wantedEventsLocked() const;
  void updateEventsLocked();
  // A client connects (waiting if need be) on a thread of its own and is then watched.
  void connectLaterLocked();
  // Server: a peer that passes its check gets the hello and is watched, one that fails is closed
  // without a word. `holdHello`: the hello (and what follows it) is written by releaseLocked()
  // instead of at once.
  void admitLocked(bool holdHello = false);
  // Writes what a held hello kept back.
  void releaseLocked();
  // Server: tells a peer that was never greeted that it will not be served.
  void refuseLocked();
  void moveToReaderLocked();
  bool readyForSendLocked();
  // Whether what is sent may be written now: a server's peer once greeted, a client once it has
  // read the hello (until then a server that goes has only gone, and a refusal is only that).
  bool mayWriteLocked() const;
  uint64_t sendLocked(const Message& message, detail::FrameKind kind,
                      std::optional<detail::PendingReply> waiter);
  void writeLocked(std::string_view bytes);
  void flushLocked();
  void interruptLocked();
  void abortLocked(ErrorKind kind, const std::string& reason);
  void notifyClosed();
};

}  // namespace platform::xpc
