/*
 * Waits on one epoll descriptor per loop and does, on the thread that turns the loop, whatever the
 * wait brings. A turn picks a timeout, hands ready descriptors to their sources, ticks the sources
 * that asked, then runs posted tasks and due timers. Other threads change the shared state under
 * mutex_ and write to the eventfd when a sleeping loop must look again. Sources and tasks are
 * called with that mutex released, so they may call back into the loop. remove() relies on tasks
 * coming last in a turn.
 */
#include "platform/xpc/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/xpc/support.h"

namespace platform::xpc::detail {

EventLoop::EventLoop()
    : epollFd_(::epoll_create1(EPOLL_CLOEXEC)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epollFd_ < 0 || wakeFd_ < 0) {
    xpcLogger().error("the message services have no event loop: %{public}s",
                      {std::strerror(errno)});
    return;
  }
  struct epoll_event event {};
  event.events = EPOLLIN;
  // Token 0 marks the wake descriptor; nextToken_ starts at 1, so no source gets it and add() can
  // return it for failure.
  event.data.u64 = 0;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event);
}

EventLoop::~EventLoop() {
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

EventLoop& EventLoop::shared() {
  // Never destroyed: its thread may be mid-turn when the process exits.
  static std::shared_ptr<EventLoop>* const loop = [] {
    auto* instance = new std::shared_ptr<EventLoop>(std::make_shared<EventLoop>());
    std::thread([loop = *instance] {
      while (true) loop->turn(true);
    }).detach();
    return instance;
  }();
  return **loop;
}

std::shared_ptr<EventLoop> EventLoop::reader() {
  // Never destroyed, like the shared loop. Half the cores, up to four: the rest are left to the
  // handlers and the work they hand on.
  static const std::vector<std::shared_ptr<EventLoop>>* const readers = [] {
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound: 0 or 2
    // cores give 1 reader, 6 give 3, 16 give 4.
    const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    auto* loops = new std::vector<std::shared_ptr<EventLoop>>;
    for (size_t i = 0; i < count; ++i) {
      auto loop = std::make_shared<EventLoop>();
      std::thread([loop] {
        while (true) loop->turn(true);
      }).detach();
      loops->push_back(std::move(loop));
    }
    return loops;
  }();
  static std::atomic<size_t> next{0};
  return (*readers)[next.fetch_add(1, std::memory_order_relaxed) % readers->size()];
}

std::shared_ptr<EventLoop> EventLoop::of(dispatch::SerialQueue& queue) {
  return std::static_pointer_cast<EventLoop>(
      queue.idleWork([] { return std::make_shared<EventLoop>(); }));
}

void EventLoop::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::waitAndRun() { turn(true); }

void EventLoop::finish() {
  // What is still to do (closing what was removed) is done now; later posts go to the shared
  // loop.
  turn(false);
  std::lock_guard<std::mutex> guard(mutex_);
  finished_ = true;
  // Done under the same lock as setting finished_, so a later post cannot overtake these tasks.
  // This takes the shared loop's mutex while holding this one, so the shared loop itself must
  // never be finished.
  for (auto& task : tasks_) EventLoop::shared().post(std::move(task));
  tasks_.clear();
}

void EventLoop::turn(bool block) {
  auto& events = events_;
  int timeoutMs = block ? -1 : 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    runner_ = std::this_thread::get_id();
    if (!tasks_.empty()) timeoutMs = 0;
    if (timeoutMs != 0 && !timers_.empty()) {
      // Rounded up: a timer 40.2 ms away waits 41 ms. Rounded down, the wait could end before the
      // timer is due, and the loop would spin on zero timeouts until it was.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - SteadyClock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    // With a source ticking, an endless wait (-1) and one of 250 ms both become 100 ms, while 41
    // ms stays.
    if (!ticking_.empty() && (timeoutMs < 0 || timeoutMs > kTick.count())) {
      timeoutMs = static_cast<int>(kTick.count());
    }
  }
  const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeoutMs);
  if (n < 0 && errno != EINTR) {
    xpcLogger().error("the event loop failed: %{public}s", {std::strerror(errno)});
    // Not a busy spin when epoll is gone for good.
    std::this_thread::sleep_for(kTick);
  }
  for (int i = 0; i < n; ++i) {
    const uint64_t token = events[i].data.u64;
    if (token == 0) {
      uint64_t count;
      [[maybe_unused]] auto r = ::read(wakeFd_, &count, sizeof count);
      continue;
    }
    std::shared_ptr<Source> source;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = sources_.find(token);
      // A watch that removeNow() ended after the wait returned is not found, and its event is
      // skipped. The copied pointer keeps the source alive through ready().
      if (it != sources_.end()) source = it->second;
    }
    if (source) source->ready(events[i].events);
  }
  runTicks();
  runTasks();
}

void EventLoop::runTicks() {
  std::vector<std::weak_ptr<Source>> current;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    current.swap(ticking_);
  }
  if (current.empty()) return;
  std::vector<std::weak_ptr<Source>> again;
  for (auto& weak : current) {
    auto source = weak.lock();
    if (source && source->tick()) again.push_back(std::move(weak));
  }
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& weak : again) ticking_.push_back(std::move(weak));
}

void EventLoop::runTasks() {
  std::deque<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Tasks posted while these run stay in tasks_ for the next turn, which then does not block.
    // Due timers follow the posted tasks, earliest first.
    due.swap(tasks_);
    const auto now = SteadyClock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
  }
  for (auto& task : due) task();
}

uint64_t EventLoop::add(int fd, uint32_t events, std::shared_ptr<Source> source) {
  uint64_t token;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    token = nextToken_++;
    // Stored before epoll knows the descriptor, since the loop's thread may receive an event
    // before epoll_ctl returns here.
    sources_.emplace(token, std::move(source));
  }
  struct epoll_event event {};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0) return token;
  xpcLogger().error("cannot watch a socket: %{public}s", {std::strerror(errno)});
  // Declared before the guard, so it is destroyed after the unlock and a source released here does
  // not run its destructor under mutex_.
  std::shared_ptr<Source> drop;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = sources_.find(token);
  drop = std::move(it->second);
  sources_.erase(it);
  return 0;
}

void EventLoop::modify(int fd, uint64_t token, uint32_t events) {
  struct epoll_event event {};
  event.events = events;
  event.data.u64 = token;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::remove(uint64_t token, int fd, std::shared_ptr<void> keep) {
  // On this loop the task follows the turn's ready() calls, so none of them meets a closed
  // descriptor. `self` keeps the epoll descriptor open even when a finished loop passes the task
  // to the shared one.
  post([self = shared_from_this(), token, fd, keep = std::move(keep)]() mutable {
    ::epoll_ctl(self->epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    std::shared_ptr<Source> source;
    {
      std::lock_guard<std::mutex> guard(self->mutex_);
      auto it = self->sources_.find(token);
      if (it != self->sources_.end()) {
        source = std::move(it->second);
        self->sources_.erase(it);
      }
    }
    keep.reset();
  });
}

std::shared_ptr<EventLoop::Source> EventLoop::removeNow(uint64_t token, int fd) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = sources_.find(token);
  if (it == sources_.end()) return nullptr;
  auto source = std::move(it->second);
  sources_.erase(it);
  return source;
}

void EventLoop::post(std::function<void()> task) {
  // With tasks already waiting no wake is needed: the post that found tasks_ empty either wrote to
  // the eventfd or came from the loop's own thread.
  bool wakeUp;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (finished_) {
      EventLoop::shared().post(std::move(task));
      return;
    }
    // From the loop's own thread the task runs before the loop waits again.
    wakeUp = tasks_.empty() && runner_ != std::this_thread::get_id();
    tasks_.push_back(std::move(task));
  }
  if (wakeUp) wake();
}

void EventLoop::after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    timers_.emplace(SteadyClock::now() + delay, std::move(task));
  }
  // A sleeping loop chose its timeout before this timer existed and must choose again.
  wake();
}

bool EventLoop::onLoopThread() {
  std::lock_guard<std::mutex> guard(mutex_);
  return runner_ == std::this_thread::get_id();
}

void EventLoop::tickWhileAsked(std::weak_ptr<Source> source) {
  bool wakeUp;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ticking_.push_back(std::move(source));
    // A caller reading for itself asks from outside: the loop must start ticking.
    wakeUp = runner_ != std::this_thread::get_id();
  }
  if (wakeUp) wake();
}

}  // namespace platform::xpc::detail
