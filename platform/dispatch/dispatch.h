#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace platform::dispatch {

using Task = std::function<void()>;

// A place to run tasks. Tasks never see an exception escape: one that throws is logged and dropped.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual const std::string& label() const = 0;
  virtual void async(Task task) = 0;
  // Runs `task` on the queue and waits for it. Never call on a serial queue from its own thread.
  void sync(const Task& task);
};

// What a serial queue's thread does while it has no task, in place of sleeping: watch
// descriptors, say, and handle what they report right there, on the queue's own thread, so that
// the tasks this makes run without another thread being woken.
class IdleWork {
 public:
  virtual ~IdleWork() = default;
  // Waits until there is something to do or wake() is called, and does it.
  virtual void waitAndRun() = 0;
  // Makes a waitAndRun() under way, or the next one, return soon. From any thread.
  virtual void wake() = 0;
  // The queue stops: the last call on its thread.
  virtual void finish() = 0;
};

// Runs tasks one at a time, in submission order, on its own thread (or on a thread that has
// taken the queue's turn while the queue was free).
class SerialQueue final : public Queue {
  struct Impl;

 public:
  // The queue, taken by one thread: until it is let go of, nothing else of the queue runs, and
  // what is submitted meanwhile waits behind it. For a thread that reads many peers, say: it
  // takes the turn as it reads a message, and runs the handler itself once it holds no lock a
  // handler may take, which spares waking the queue's thread for each message.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : impl_(std::move(other.impl_)) {}
    Turn& operator=(Turn&&) = delete;
    // Runs what was submitted meanwhile (a few tasks at most; the queue's thread takes the rest)
    // and lets the queue go.
    ~Turn();
    // Runs `task` as the queue, on this thread.
    void run(Task task);

   private:
    friend class SerialQueue;
    explicit Turn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
  };

  // Submits to the queue and stays safe to use after the queue is gone: what it submits once the
  // queue has stopped is dropped.
  class Handle {
   public:
    void async(Task task) const;
    // The queue's turn, when the queue has nothing running or waiting and this thread is in no
    // queue's task (nor the queue's own thread).
    std::optional<Turn> take() const;

   private:
    friend class SerialQueue;
    explicit Handle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
  };

  explicit SerialQueue(std::string label);
  ~SerialQueue() override;  // runs the tasks already submitted, then stops
  const std::string& label() const override;
  void async(Task task) override;
  Handle handle() const { return Handle(impl_); }
  // True when called from a task of this queue (on its thread, or on a thread that holds its
  // turn), or from its thread's idle work.
  bool isCurrent() const;
  // The idle work of this queue's thread: made by `make` on the first call, the same for every
  // later call.
  std::shared_ptr<IdleWork> idleWork(const std::function<std::shared_ptr<IdleWork>()>& make);

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs tasks at the same time on a pool that grows while its threads are busy or blocked (a new
// thread whenever no thread is idle, up to `maxThreads`), and shrinks when threads stay idle
// (a thread idle for kIdleExit on `clock` exits). Work goes to the most recently idle thread, so
// the threads a burst added are the ones left idle, and they exit.
class ConcurrentQueue final : public Queue {
 public:
  static constexpr std::chrono::seconds kIdleExit{5};
  explicit ConcurrentQueue(std::string label, size_t maxThreads = 64, Clock& clock = Clock::real());
  ~ConcurrentQueue() override;  // runs the tasks already submitted, then joins
  const std::string& label() const override;
  void async(Task task) override;
  size_t threadCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide concurrent queue for background jobs (user-initiated work).
ConcurrentQueue& globalQueue();

// Fires `handler` on `queue` first after `first`, then every `interval` (no repeat when zero),
// measured on `clock` with zero leeway. Firings do not pile up: a firing that comes due while the
// previous one still runs is run after it, and deadlines passed together give one firing (the
// schedule stays on first + k * interval). Destroying or cancelling the timer stops further
// firings; the destructor also waits for a handler that is running, unless the handler itself
// destroys the timer.
class Timer {
 public:
  Timer(Queue& queue, Clock& clock, Clock::Duration first, Clock::Duration interval, Task handler);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void cancel();
  bool cancelled() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A counting semaphore whose waits end at a deadline on the injected clock.
class Semaphore {
 public:
  explicit Semaphore(long value = 0, Clock& clock = Clock::real());
  void signal();
  // Waits forever.
  void wait();
  // Waits until the clock reaches `deadline`; false on time-out.
  bool waitUntil(Clock::TimePoint deadline);
  bool waitFor(Clock::Duration timeout) { return waitUntil(clock_.now() + timeout); }

 private:
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  long value_;
};

// Parks the calling (main) thread for good, as a daemon's main loop does once its queues run.
// Returns only after requestMainExit() (used by tests and by an orderly test shutdown).
void parkMain();
// Parks for at most `timeout` (real time); true when it returns for requestMainExit().
bool parkMainFor(std::chrono::milliseconds timeout);
void requestMainExit();

}  // namespace platform::dispatch
