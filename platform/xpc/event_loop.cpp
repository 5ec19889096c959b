#include "platform/xpc/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/xpc/connection_core.h"

namespace platform::xpc::detail {

struct EventLoop::Impl {
  using SteadyClock = std::chrono::steady_clock;

  Impl() : epollFd(::epoll_create1(EPOLL_CLOEXEC)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epollFd < 0 || wakeFd < 0) {
      xpcLogger().error("the message services have no event loop: %{public}s",
                        {std::strerror(errno)});
      return;
    }
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    std::thread([this] { run(); }).detach();
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  void run() {
    std::vector<struct epoll_event> events(64);
    while (true) {
      int timeoutMs = -1;
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (!timers.empty()) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first -
                                                                         SteadyClock::now());
          timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
      }
      if (!ticking.empty() && (timeoutMs < 0 || timeoutMs > kTick.count())) {
        timeoutMs = static_cast<int>(kTick.count());
      }
      const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeoutMs);
      if (n < 0 && errno != EINTR) {
        xpcLogger().error("the event loop stopped: %{public}s", {std::strerror(errno)});
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t token = events[i].data.u64;
        if (token == 0) {
          uint64_t count;
          [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
          continue;
        }
        std::shared_ptr<Source> source;
        {
          std::lock_guard<std::mutex> guard(mutex);
          auto it = sources.find(token);
          if (it != sources.end()) source = it->second;
        }
        if (source) source->ready(events[i].events);
      }
      runTicks();
      runTasks();
    }
  }

  void runTicks() {
    if (ticking.empty()) return;
    std::vector<std::weak_ptr<Source>> current;
    current.swap(ticking);
    for (auto& weak : current) {
      auto source = weak.lock();
      if (source && source->tick()) ticking.push_back(std::move(weak));
    }
  }

  void runTasks() {
    std::deque<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> guard(mutex);
      due.swap(tasks);
      const auto now = SteadyClock::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        due.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
    }
    for (auto& task : due) task();
  }

  const int epollFd;
  const int wakeFd;
  std::mutex mutex;
  uint64_t nextToken = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Source>> sources;
  std::deque<std::function<void()>> tasks;
  std::multimap<SteadyClock::time_point, std::function<void()>> timers;
  std::vector<std::weak_ptr<Source>> ticking;  // the loop thread's alone
};

EventLoop::EventLoop() : impl_(new Impl) {}

EventLoop& EventLoop::shared() {
  // Never destroyed: its thread may be mid-turn when the process exits.
  static EventLoop* loop = new EventLoop;
  return *loop;
}

uint64_t EventLoop::add(int fd, uint32_t events, std::shared_ptr<Source> source) {
  uint64_t token;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    token = impl_->nextToken++;
    impl_->sources.emplace(token, std::move(source));
  }
  struct epoll_event event {};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, fd, &event) == 0) return token;
  xpcLogger().error("cannot watch a socket: %{public}s", {std::strerror(errno)});
  std::shared_ptr<Source> drop;
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->sources.find(token);
  drop = std::move(it->second);
  impl_->sources.erase(it);
  return 0;
}

void EventLoop::modify(int fd, uint64_t token, uint32_t events) {
  struct epoll_event event {};
  event.events = events;
  event.data.u64 = token;
  ::epoll_ctl(impl_->epollFd, EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::remove(uint64_t token, int fd, std::shared_ptr<void> keep) {
  post([impl = impl_, token, fd, keep = std::move(keep)]() mutable {
    ::epoll_ctl(impl->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    std::shared_ptr<Source> source;
    {
      std::lock_guard<std::mutex> guard(impl->mutex);
      auto it = impl->sources.find(token);
      if (it != impl->sources.end()) {
        source = std::move(it->second);
        impl->sources.erase(it);
      }
    }
    keep.reset();
  });
}

std::shared_ptr<EventLoop::Source> EventLoop::removeNow(uint64_t token, int fd) {
  ::epoll_ctl(impl_->epollFd, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->sources.find(token);
  if (it == impl_->sources.end()) return nullptr;
  auto source = std::move(it->second);
  impl_->sources.erase(it);
  return source;
}

void EventLoop::post(std::function<void()> task) {
  bool first;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    first = impl_->tasks.empty();
    impl_->tasks.push_back(std::move(task));
  }
  if (first) impl_->wake();
}

void EventLoop::after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->timers.emplace(Impl::SteadyClock::now() + delay, std::move(task));
  }
  impl_->wake();
}

void EventLoop::tickWhileAsked(std::weak_ptr<Source> source) {
  impl_->ticking.push_back(std::move(source));
}

}  // namespace platform::xpc::detail
