#pragma once

// The one thread per process that watches every socket of the message services: listeners'
// accepts and connections' reads and writes. Not for callers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::xpc::detail {

class EventLoop {
 public:
  // What a watched descriptor reports to. Runs on the loop thread.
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

  // The process's loop; its thread starts on first use and runs until the process ends.
  static EventLoop& shared();

  // Watches `fd` for `events` (level-triggered) on behalf of `source`, which the loop holds until
  // the watch is removed. A token for the watch, or 0 when epoll refused it.
  uint64_t add(int fd, uint32_t events, std::shared_ptr<Source> source);
  void modify(int fd, uint64_t token, uint32_t events);
  // Ends the watch on the loop thread, after the current turn: the descriptor is closed there,
  // then the source and `keep` are let go. Never blocks.
  void remove(uint64_t token, int fd, std::shared_ptr<void> keep = nullptr);
  // Ends the watch at once, from a thread that knows the source is not using `fd` (the loop may
  // still call it once; it must then find itself unwatched): the descriptor is closed and the
  // source handed back, for the caller to let go of outside its own locks.
  std::shared_ptr<Source> removeNow(uint64_t token, int fd);
  // Runs `task` on the loop thread.
  void post(std::function<void()> task);
  // Runs `task` on the loop thread once `delay` has passed on the steady clock.
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  // From the loop thread only: `source` is ticked until its tick() returns false.
  void tickWhileAsked(std::weak_ptr<Source> source);

  struct Impl;

 private:
  EventLoop();
  Impl* impl_;
};

}  // namespace platform::xpc::detail
