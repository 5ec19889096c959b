#pragma once

// Which event loop watches a connection's socket, and who reads it. Not for callers.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/xpc/event_loop.h"
#include "platform/xpc/xpc.h"

namespace platform::xpc::detail {

// A connection is watched by an event loop once it is up (a client's by the process's shared
// loop, a server's peer by its service queue's until it sends again after its first request,
// then by one of the process's readers): the loop reads its frames, writes what a send could not
// write at once, and closes its socket. A caller of a synchronous send may hold the socket for a
// while and read it itself; the loop leaves it alone meanwhile.
//
// Not thread-safe: the connection's lock guards it, as who reads the socket changes together
// with the connection's state; waitWhileLoopReads() waits on that lock.
class SocketWatch {
 public:
  explicit SocketWatch(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}

  // Changed only on the thread that turns it, when a peer moves to a reader.
  const std::shared_ptr<EventLoop>& loop() const { return loop_; }
  bool watching() const { return token_ != 0; }
  uint32_t events() const { return events_; }

  // Hands `fd` to the loop for `events`; `held` (the caller's handle of the connection) lives as
  // long as the watch, so a handler that keeps only a weak reference still reaches its peer.
  // False when the loop refused it.
  bool add(int fd, uint32_t events, std::shared_ptr<EventLoop::Source> source,
           std::shared_ptr<Connection> held);
  // Tells the loop the events now wanted, if they changed.
  void update(int fd, uint32_t events);
  // Stops the watch; the loop closes `fd`, or, while a caller holds the socket, the caller once
  // it lets go.
  void remove(int fd);
  // Ends the watch at once, from a thread that knows the loop is not using the socket; `fd` is
  // the caller's to close. What the loop held, for the caller to let go of outside its locks.
  struct Released {
    std::shared_ptr<EventLoop::Source> source;
    std::shared_ptr<Connection> held;
  };
  Released removeNow(int fd);

  // A server's peer that keeps sending leaves its service queue's loop for one of the readers:
  // after its first read with data that follows an earlier one.
  void allowMove() { mayMove_ = true; }
  // A read by the loop ended; true when the peer should move now.
  bool shouldMoveAfterRead(bool open, bool gotData);
  bool mayMove() const { return mayMove_; }
  // Moves the watch to `to`; false (the watch lost) when `to` refused it.
  bool moveTo(std::shared_ptr<EventLoop> to, int fd, uint32_t events);

  // The loop reads the socket (or times a frame) right now, outside the lock.
  bool loopReads() const { return loopReads_; }
  void loopStartsReading() { loopReads_ = true; }
  void loopDoneReading();
  // The loop may be reading what came first (the hello, say): a short wait, not a hand-off.
  void waitWhileLoopReads(std::unique_lock<std::mutex>& lock);

  // A caller of a synchronous send reads the socket itself.
  bool callerHolds() const { return callerHolds_; }
  void callerTakes() { callerHolds_ = true; }
  // The caller gives the socket back. When the watch ended meanwhile, the socket is closed here
  // and what the loop held is handed back, for the caller to let go of outside its locks.
  std::optional<Released> callerLetsGo();

  // The loop ticks the connection (to time a frame or a held hello) until it declines.
  void askTicks(std::weak_ptr<EventLoop::Source> source);
  void ticksStopped() { ticking_ = false; }

 private:
  std::shared_ptr<EventLoop> loop_;
  uint64_t token_ = 0;  // the loop's while it watches the socket (and closes it)
  uint32_t events_ = 0;
  std::shared_ptr<Connection> held_;
  // Server: still watched by the service queue's loop, and whether it has sent something yet.
  bool mayMove_ = false;
  bool sentBefore_ = false;
  bool loopReads_ = false;
  std::condition_variable loopDone_;
  int waitingForLoop_ = 0;
  bool callerHolds_ = false;
  // The watch ended while a caller read: the socket it reads, the loop's token and what it held,
  // for the caller to close and drop when it is done.
  uint64_t leftToken_ = 0;
  int leftFd_ = -1;
  std::shared_ptr<Connection> leftHeld_;
  bool ticking_ = false;
};

}  // namespace platform::xpc::detail
