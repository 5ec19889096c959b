#pragma once

// Where the sockets of the message services are watched: listeners' accepts and connections'
// reads and writes. A service's sockets are watched by its serial queue's own thread whenever
// that queue is idle, so that what they bring runs on the queue without waking another thread;
// a peer that keeps sending moves to one of a few readers per process, so that the peers of a
// busy service are read side by side; clients' sockets are watched by one thread per process.
// Not for callers.

#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::xpc::detail {

class EventLoop : public dispatch::IdleWork, public std::enable_shared_from_this<EventLoop> {
 public:
  // What a watched descriptor reports to. Runs on the loop's thread.
  class Source {
   public:
    virtual ~Source() = default;
    // `events` are epoll events.
    virtual void ready(uint32_t events) = 0;
    // Called on every turn of the loop (at least every kTick) while the source asked for it;
    // false to stop.
    virtual bool tick() { return false; }
  };

  static constexpr std::chrono::milliseconds kTick{100};

  // The process's loop for clients; its thread starts on first use and runs until the process
  // ends.
  static EventLoop& shared();
  // One of the process's readers of service peers, in turn; each turns on a thread of its own,
  // and they start together on first use and run until the process ends.
  static std::shared_ptr<EventLoop> reader();
  // The loop that `queue`'s thread runs while the queue is idle; its work and the queue's tasks
  // never run at the same time. Once the queue has stopped, what is posted to it runs on the
  // shared loop.
  static std::shared_ptr<EventLoop> of(dispatch::SerialQueue& queue);

  EventLoop();
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches `fd` for `events` (level-triggered) on behalf of `source`, which the loop holds until
  // the watch is removed. A token for the watch, or 0 when epoll refused it.
  uint64_t add(int fd, uint32_t events, std::shared_ptr<Source> source);
  void modify(int fd, uint64_t token, uint32_t events);
  // Ends the watch on the loop's thread, after the current turn: the descriptor is closed there,
  // then the source and `keep` are let go. Never blocks.
  void remove(uint64_t token, int fd, std::shared_ptr<void> keep = nullptr);
  // Ends the watch at once, from a thread that knows the source is not using `fd` (the loop may
  // still call it once; it must then find itself unwatched): the source is handed back, for the
  // caller to let go of outside its own locks, and the descriptor is the caller's to close.
  std::shared_ptr<Source> removeNow(uint64_t token, int fd);
  // Runs `task` on the loop's thread.
  void post(std::function<void()> task);
  // Runs `task` on the loop's thread once `delay` has passed on the steady clock.
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  // True on the thread that turns the loop now.
  bool onLoopThread();
  // `source` is ticked until its tick() returns false.
  void tickWhileAsked(std::weak_ptr<Source> source);

  // Run by the serial queue whose loop this is.
  void waitAndRun() override;
  void wake() override;
  void finish() override;

 private:
  using SteadyClock = std::chrono::steady_clock;

  // One wait for the descriptors (none when `block` is false) and the work it brings.
  void turn(bool block);
  void runTicks();
  void runTasks();

  const int epollFd_;
  const int wakeFd_;
  std::mutex mutex_;
  uint64_t nextToken_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Source>> sources_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<SteadyClock::time_point, std::function<void()>> timers_;
  bool finished_ = false;   // its queue has stopped
  std::thread::id runner_;  // the thread that turns it
  std::vector<std::weak_ptr<Source>> ticking_;
  std::array<struct epoll_event, 64> events_{};  // the turning thread's alone
};

}  // namespace platform::xpc::detail
