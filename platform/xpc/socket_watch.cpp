/*
 * Tracks which loop watches a connection's socket and passes that watch between loops, or to a
 * caller reading the socket itself. A nonzero token means a live watch; ending one while a caller
 * holds the socket parks its token, descriptor and handle until callerLetsGo() finishes the job.
 */
#include "platform/xpc/socket_watch.h"

#include <unistd.h>

namespace platform::xpc::detail {

bool SocketWatch::add(int fd, uint32_t events, std::shared_ptr<EventLoop::Source> source,
                      std::shared_ptr<Connection> held) {
  held_ = std::move(held);
  events_ = events;
  token_ = loop_->add(fd, events_, std::move(source));
  // A refused watch must not keep the connection alive.
  if (token_ == 0) held_.reset();
  return token_ != 0;
}

void SocketWatch::update(int fd, uint32_t events) {
  if (events == events_) return;
  events_ = events;
  loop_->modify(fd, token_, events);
}

void SocketWatch::remove(int fd) {
  if (callerHolds_) {
    // The caller is still in poll or read on it: it closes the socket once it lets go.
    leftToken_ = token_;
    leftFd_ = fd;
    leftHeld_ = std::move(held_);
  } else {
    loop_->remove(token_, fd, std::move(held_));
  }
  token_ = 0;
  held_ = nullptr;
}

SocketWatch::Released SocketWatch::removeNow(int fd) {
  Released released{loop_->removeNow(token_, fd), std::move(held_)};
  token_ = 0;
  held_ = nullptr;
  return released;
}

bool SocketWatch::shouldMoveAfterRead(bool open, bool gotData) {
  // Decided before sentBefore_ changes: the first read with data answers false, the second true if
  // moving is allowed and the connection open.
  const bool move = open && gotData && mayMove_ && sentBefore_;
  if (gotData) sentBefore_ = true;
  return move;
}

bool SocketWatch::moveTo(std::shared_ptr<EventLoop> to, int fd, uint32_t events) {
  mayMove_ = false;
  auto source = loop_->removeNow(token_, fd);
  // No source came back, so there is nothing to hand to the new loop; this does not count as a
  // refusal.
  if (!source) return true;
  loop_ = std::move(to);
  events_ = events;
  token_ = loop_->add(fd, events_, std::move(source));
  if (token_ != 0) return true;
  held_.reset();
  return false;
}

void SocketWatch::loopDoneReading() {
  loopReads_ = false;
  if (waitingForLoop_ > 0) loopDone_.notify_all();
}

void SocketWatch::waitWhileLoopReads(std::unique_lock<std::mutex>& lock) {
  // Checked again after each wake-up, which may be spurious or come after another read began.
  while (loopReads_) {
    ++waitingForLoop_;
    loopDone_.wait(lock);
    --waitingForLoop_;
  }
}

std::optional<SocketWatch::Released> SocketWatch::callerLetsGo() {
  callerHolds_ = false;
  if (leftToken_ == 0) return std::nullopt;
  // Taken out of the loop before the close, as a closed descriptor's number can be reused at once.
  Released released{loop_->removeNow(leftToken_, leftFd_), std::move(leftHeld_)};
  ::close(leftFd_);
  leftToken_ = 0;
  leftFd_ = -1;
  leftHeld_ = nullptr;
  return released;
}

void SocketWatch::askTicks(std::weak_ptr<EventLoop::Source> source) {
  if (ticking_) return;
  ticking_ = true;
  loop_->tickWhileAsked(std::move(source));
}

}  // namespace platform::xpc::detail
