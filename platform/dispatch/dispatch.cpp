#include "platform/dispatch/dispatch.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace platform::dispatch {

namespace {

// Never destroyed: threads of the global queue may still log while the process exits.
const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("dispatch");
  return *instance;
}

// Runs one task so that nothing it throws leaves the worker thread.
void runGuarded(const std::string& label, const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    try {
      logger().error("task on %{public}s threw: %s", {label, e.what()});
    } catch (...) {
    }
  } catch (...) {
    try {
      logger().error("task on %{public}s threw a non-standard exception", {label});
    } catch (...) {
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queue

void Queue::sync(const Task& task) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    runGuarded(label(), task);
    // Notify under the lock: the caller's mutex and condition variable live on its stack and go
    // away as soon as it sees `done`.
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return done; });
}

// ---------------------------------------------------------------------------------------------
// SerialQueue

namespace {
// The serial queue whose task this thread runs now, if any.
thread_local const void* currentSerialQueue = nullptr;
}  // namespace

struct SerialQueue::Impl {
  // A thread that gives the turn back runs this many of the tasks submitted meanwhile at most
  // and leaves the rest to the queue's own thread.
  static constexpr int kMaxRunHere = 16;

  explicit Impl(std::string l) : label(std::move(l)) {}

  static void run(const std::shared_ptr<Impl>& self) {
    currentSerialQueue = self.get();
    std::unique_lock<std::mutex> lock(self->mutex);
    while (true) {
      if (!self->tasks.empty() && !self->busy) {
        Task task = std::move(self->tasks.front());
        self->tasks.pop_front();
        self->busy = true;
        lock.unlock();
        runGuarded(self->label, task);
        task = nullptr;  // the task's captures go away outside the lock
        lock.lock();
        self->busy = false;
        continue;
      }
      // Everything submitted has run (a thread that holds the turn runs or hands back what waits).
      if (self->stopping && !self->busy && self->tasks.empty()) break;
      if (self->idle) {
        const auto work = self->idle;
        self->idleWaiting = true;
        lock.unlock();
        work->waitAndRun();
        lock.lock();
        self->idleWaiting = false;
        continue;
      }
      self->cv.wait(lock, [&] {
        return (self->stopping && !self->busy) || (!self->tasks.empty() && !self->busy) ||
               self->idle;
      });
    }
    self->ended = true;
    const auto work = self->idle;
    lock.unlock();
    if (work) work->finish();
  }

  void submit(Task task) {
    std::unique_lock<std::mutex> lock(mutex);
    if (ended) return;
    tasks.push_back(std::move(task));
    // Whoever runs a task now, or holds the turn, takes this one after it (or leaves it to the
    // queue's thread).
    if (busy) return;
    const bool idleWasWaiting = idleWaiting;
    lock.unlock();
    wake(idleWasWaiting);
  }

  bool take() {
    std::lock_guard<std::mutex> guard(mutex);
    if (busy || !tasks.empty() || stopping || ended || currentSerialQueue != nullptr) return false;
    busy = true;
    return true;
  }

  // Called by the thread that holds the turn.
  void runHere(const Task& task) {
    const void* outer = currentSerialQueue;
    currentSerialQueue = this;
    runGuarded(label, task);
    currentSerialQueue = outer;
  }

  void giveBack() {
    std::unique_lock<std::mutex> lock(mutex);
    for (int ran = 0; !tasks.empty() && ran < kMaxRunHere; ++ran) {
      Task task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      runHere(task);
      task = nullptr;
      lock.lock();
    }
    busy = false;
    // The queue's thread takes over what is left, and finishes the queue if it is stopping.
    const bool wakeOwn = !tasks.empty() || stopping;
    const bool idleWasWaiting = idleWaiting;
    lock.unlock();
    if (wakeOwn) wake(idleWasWaiting);
  }

  // Wakes the thread for a task or for stopping; called after changing either under the lock.
  void wake(bool idleWasWaiting) {
    if (idleWasWaiting) {
      // Its own thread is not waiting: what it adds is seen when its idle work returns.
      if (threadId != std::this_thread::get_id()) idle->wake();
    } else {
      cv.notify_one();
    }
  }

  const std::string label;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  bool stopping = false;
  bool ended = false;  // the thread has finished the queue
  bool busy = false;   // a task runs on the queue's thread, or a thread holds the turn
  std::shared_ptr<IdleWork> idle;
  bool idleWaiting = false;  // the thread is in idle->waitAndRun()
  std::thread thread;
  std::thread::id threadId;
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label))) {
  impl_->thread = std::thread([self = impl_] { Impl::run(self); });
  impl_->threadId = impl_->thread.get_id();
}

SerialQueue::~SerialQueue() {
  bool idleWaiting;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->stopping = true;
    idleWaiting = impl_->idleWaiting;
  }
  impl_->wake(idleWaiting);
  if (isCurrent()) {
    // Destroyed by one of its own tasks: the thread finishes the queue after this task returns
    // and holds the state itself until then.
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(Task task) { impl_->submit(std::move(task)); }

void SerialQueue::Handle::async(Task task) const { impl_->submit(std::move(task)); }

std::optional<SerialQueue::Turn> SerialQueue::Handle::take() const {
  if (!impl_->take()) return std::nullopt;
  return Turn(impl_);
}

SerialQueue::Turn::~Turn() {
  if (impl_) impl_->giveBack();
}

void SerialQueue::Turn::run(Task task) { impl_->runHere(task); }

std::shared_ptr<IdleWork> SerialQueue::idleWork(
    const std::function<std::shared_ptr<IdleWork>()>& make) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  if (!impl_->idle) {
    impl_->idle = make();
    // A thread asleep on the condition variable starts on the idle work.
    impl_->cv.notify_one();
  }
  return impl_->idle;
}

bool SerialQueue::isCurrent() const { return currentSerialQueue == impl_.get(); }

// ---------------------------------------------------------------------------------------------
// ConcurrentQueue

struct ConcurrentQueue::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string l, size_t max, Clock& c)
      : label(std::move(l)),
        maxThreads(max == 0 ? 1 : max),
        clock(c),
        realTime(dynamic_cast<RealClock*>(&c) != nullptr) {}
  // Normally every thread is joined by now. When the queue was destroyed by one of its own tasks,
  // the last thread out ends up here; the ones left have finished their work.
  ~Impl() {
    for (auto& t : finished) {
      if (t.joinable()) t.detach();
    }
  }

  // Called with `mutex` held.
  // A new thread counts as woken until it first looks for work.
  void spawn() {
    // The thread waits for the lock held here before it counts itself as started.
    std::thread thread([self = shared_from_this()] { self->run(); });
    ++live;
    ++waking;
    auto id = thread.get_id();
    threads.emplace(id, std::move(thread));
  }

  // An idle thread, waiting on something of its own so that it can be woken alone. Shared, so
  // that it can be notified after the lock is let go: a thread woken under the lock would only
  // block on it again. On real time it sleeps on a futex word, without the queue's lock (a thread
  // woken from a condition variable takes the lock back marked as contended, so that its next
  // unlock costs a system call although nobody waits); on a test clock, on a condition variable
  // the clock can wake.
  struct Idler {
    std::condition_variable cv;     // a test clock's waits
    std::atomic<uint32_t> word{0};  // real time: set once woken
    bool woken = false;

    void notify(bool realTime) {
      if (!realTime) {
        cv.notify_one();
        return;
      }
      word.store(1, std::memory_order_release);
      ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    // Until notified or `timeout` has passed; called without the queue's lock.
    void sleep(std::chrono::nanoseconds timeout) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (word.load(std::memory_order_acquire) == 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        struct timespec ts {
          static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())
        };
        ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
      }
    }
  };

  // Called with `mutex` held: picks the most recently idle thread to wake, for the caller to
  // notify once the lock is let go. The threads idle longest stay asleep, so those a burst added
  // time out once it is over.
  std::shared_ptr<Idler> wakeOneLocked() {
    if (idlers.empty()) return nullptr;
    std::shared_ptr<Idler> idler = std::move(idlers.back());
    idlers.pop_back();
    idler->woken = true;
    ++waking;
    return idler;
  }

  // Called with `mutex` held when work is waiting: wakes a thread for it, or starts one when
  // none is idle. Returns the thread to notify once the lock is let go.
  std::shared_ptr<Idler> wakeForWorkLocked() {
    auto idler = wakeOneLocked();
    // Tasks may block for long; a new thread whenever no idle thread is left for the work.
    if (!idler && tasks.size() > waking && live < maxThreads) spawn();
    return idler;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    --waking;  // started
    while (true) {
      if (!tasks.empty()) {
        Task task = std::move(tasks.front());
        tasks.pop_front();
        // Work left behind and no thread on its way to it: this thread wakes the next one
        // before it runs its own task, so a burst wakes threads one from another instead of all
        // from the thread that submits it.
        std::shared_ptr<Idler> next;
        if (!tasks.empty() && waking == 0) next = wakeForWorkLocked();
        lock.unlock();
        if (next) next->notify(realTime);
        runGuarded(label, task);
        task = nullptr;
        lock.lock();
        continue;
      }
      if (stopping) break;
      const auto me = std::make_shared<Idler>();
      idlers.push_back(me);
      ++idle;
      if (realTime) {
        lock.unlock();
        me->sleep(kIdleExit);
        lock.lock();
      } else {
        clock.waitUntil(lock, me->cv, clock.now() + kIdleExit,
                        [&] { return me->woken || stopping; });
      }
      --idle;
      if (me->woken) {
        --waking;
        continue;
      }
      std::erase(idlers, me);
      if (!stopping) break;  // idle for the whole period and nothing arrived
    }
    auto node = threads.extract(std::this_thread::get_id());
    if (!node.empty()) {
      // A thread that leaves at the queue's end is joined by the destructor. One that leaves
      // idle lets its stack go as it ends: after a burst no further work may come to join it.
      if (stopping) {
        finished.push_back(std::move(node.mapped()));
      } else {
        node.mapped().detach();
      }
    }
    --live;
    exited.notify_all();
  }

  void stopLocked() {
    stopping = true;
    for (const auto& idler : idlers) idler->notify(realTime);
  }

  const std::string label;
  const size_t maxThreads;
  Clock& clock;
  const bool realTime;
  std::mutex mutex;
  std::condition_variable exited;  // a thread left
  std::deque<Task> tasks;
  std::vector<std::shared_ptr<Idler>> idlers;  // idle threads, the most recently idle last
  size_t idle = 0;
  size_t waking = 0;  // threads woken (or started) for work that have not looked for it yet
  size_t live = 0;
  bool stopping = false;
  std::map<std::thread::id, std::thread> threads;  // running threads
  std::vector<std::thread> finished;               // threads that left and still need a join
};

ConcurrentQueue::ConcurrentQueue(std::string label, size_t maxThreads, Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(label), maxThreads, clock)) {}

ConcurrentQueue::~ConcurrentQueue() {
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> joinable;
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->stopLocked();
    // Destroyed by one of its own tasks: that thread drains what is left once the task returns.
    auto own = impl_->threads.find(self);
    const size_t remaining = own == impl_->threads.end() ? 0 : 1;
    if (own != impl_->threads.end()) {
      own->second.detach();
      impl_->threads.erase(own);
    }
    impl_->exited.wait(lock, [&] { return impl_->live == remaining; });
    joinable.swap(impl_->finished);
  }
  for (auto& t : joinable) t.join();
}

const std::string& ConcurrentQueue::label() const { return impl_->label; }

void ConcurrentQueue::async(Task task) {
  std::vector<std::thread> reap;
  std::shared_ptr<Impl::Idler> idler;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
    reap.swap(impl_->finished);
    // A thread already woken takes this task or wakes the next thread for it.
    if (impl_->waking == 0) idler = impl_->wakeForWorkLocked();
  }
  if (idler) idler->notify(impl_->realTime);
  for (auto& t : reap) t.join();
}

size_t ConcurrentQueue::threadCount() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->live;
}

ConcurrentQueue& globalQueue() {
  // Lives for the whole process: its threads may be blocked in tasks when the process exits, so
  // neither it nor the clock its idle threads read is ever destroyed.
  static RealClock* clock = new RealClock;
  static ConcurrentQueue* queue = new ConcurrentQueue("com.ziruvod.identity.global", 64, *clock);
  return *queue;
}

// ---------------------------------------------------------------------------------------------
// Timer

struct Timer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Queue& q, Clock& c, Clock::Duration f, Clock::Duration i, Task h)
      : queue(q), label(q.label()), clock(c), first(f), interval(i), handler(std::move(h)) {}

  void run(Clock::TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      if (clock.waitUntil(lock, cv, deadline, [&] { return cancelled; })) return;
      const auto now = clock.now();
      if (now < deadline) continue;  // the wall clock went back meanwhile
      if (inFlight) {
        pending = true;
      } else {
        inFlight = true;
        lock.unlock();
        post();
        lock.lock();
      }
      if (interval <= Clock::Duration::zero()) return;
      // Stay on the grid first + k * interval; deadlines already passed fold into this firing.
      deadline += ((now - deadline) / interval + 1) * interval;
    }
  }

  void post() {
    queue.async([self = shared_from_this()] { self->fire(); });
  }

  // Runs on the queue.
  void fire() {
    std::unique_lock<std::mutex> lock(mutex);
    if (cancelled) {
      inFlight = false;
      pending = false;
      return;
    }
    running = true;
    runner = std::this_thread::get_id();
    lock.unlock();
    runGuarded(label, handler);
    lock.lock();
    running = false;
    idle.notify_all();
    if (cancelled) {
      inFlight = false;
      pending = false;
      Task drop = std::move(handler);
      handler = nullptr;
      lock.unlock();
      return;
    }
    if (pending) {
      // A deadline passed while the handler ran: run once more, after this one.
      pending = false;
      lock.unlock();
      post();
      return;
    }
    inFlight = false;
  }

  Queue& queue;
  const std::string label;
  Clock& clock;
  const Clock::Duration first;
  const Clock::Duration interval;
  Task handler;

  std::mutex mutex;
  std::condition_variable cv;    // cancellation (and clock advances)
  std::condition_variable idle;  // the handler returned
  bool cancelled = false;
  bool inFlight = false;  // a firing is queued or running
  bool pending = false;   // a deadline passed while a firing was in flight
  bool running = false;   // the handler is running now, on `runner`
  std::thread::id runner;
  std::thread thread;
};

Timer::Timer(Queue& queue, Clock& clock, Clock::Duration first, Clock::Duration interval,
             Task handler)
    : impl_(std::make_shared<Impl>(queue, clock, first, interval, std::move(handler))) {
  const auto deadline = clock.now() + first;
  // The timer thread only waits and posts; the Timer joins it before its state can go away.
  impl_->thread = std::thread([impl = impl_.get(), deadline] { impl->run(deadline); });
}

Timer::~Timer() {
  cancel();
  impl_->thread.join();
  Task drop;
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // After this returns the handler is not running, unless the handler itself destroys the timer.
    const auto self = std::this_thread::get_id();
    impl_->idle.wait(lock, [&] { return !impl_->running || impl_->runner == self; });
    if (!impl_->running) {
      drop = std::move(impl_->handler);
      impl_->handler = nullptr;
    }
  }
}

void Timer::cancel() {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->cancelled = true;
  }
  impl_->cv.notify_all();
}

bool Timer::cancelled() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->cancelled;
}

// ---------------------------------------------------------------------------------------------
// Semaphore

Semaphore::Semaphore(long value, Clock& clock) : clock_(clock), value_(value) {}

void Semaphore::signal() {
  // Notify under the lock: a waiter that wakes may destroy the semaphore right away.
  std::lock_guard<std::mutex> guard(mutex_);
  ++value_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return value_ > 0; });
  --value_;
}

bool Semaphore::waitUntil(Clock::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!clock_.waitUntil(lock, cv_, deadline, [&] { return value_ > 0; })) return false;
  --value_;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Main-thread park

namespace {

struct MainPark {
  std::mutex mutex;
  std::condition_variable cv;
  bool exitRequested = false;
};

MainPark& mainPark() {
  static MainPark* park = new MainPark;  // used until the process ends
  return *park;
}

}  // namespace

void parkMain() {
  MainPark& park = mainPark();
  std::unique_lock<std::mutex> lock(park.mutex);
  park.cv.wait(lock, [&] { return park.exitRequested; });
  // Each request releases one park, so a later parkMain parks again.
  park.exitRequested = false;
}

bool parkMainFor(std::chrono::milliseconds timeout) {
  MainPark& park = mainPark();
  std::unique_lock<std::mutex> lock(park.mutex);
  if (!park.cv.wait_for(lock, timeout, [&] { return park.exitRequested; })) return false;
  park.exitRequested = false;
  return true;
}

void requestMainExit() {
  MainPark& park = mainPark();
  std::lock_guard<std::mutex> guard(park.mutex);
  park.exitRequested = true;
  park.cv.notify_all();
}

}  // namespace platform::dispatch
