/*
 * Each uid has a window in a map guarded by one mutex. refused() logs in full the refusal that
 * opens a window and counts those that fall inside it. The first one counted starts a thread, or
 * wakes the running one, which sleeps until the earliest window with a count ends and then logs
 * that count. The thread ends by itself once no window holds a count, and a later count starts a
 * new one. Log calls are made with the mutex released. The destructor stops and joins the thread,
 * then logs what is left.
 */
#include "platform/log/refusal_log.h"

#include <optional>
#include <utility>
#include <vector>

namespace platform::log {

RefusalLog::RefusalLog(const Logger& logger, std::string what, Clock& clock,
                       Clock::Duration interval, Level level)
    : logger_(logger), what_(std::move(what)), clock_(clock), interval_(interval), level_(level) {}

RefusalLog::~RefusalLog() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  for (const auto& [uid, window] : windows_) {
    if (window.more > 0) logCount(uid, window.more);
  }
}

void RefusalLog::refused(uid_t uid, std::string_view fmt, std::initializer_list<Arg> args) {
  std::thread finished;  // a flusher that has ended, joined outside the lock
  std::optional<uint64_t> overdue;
  bool counted = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto now = clock_.now();
    auto it = windows_.find(uid);
    if (it != windows_.end() && now < it->second.start + interval_) {
      counted = true;
      // The step from 0 to 1 alone gives the thread a new end to wait for; later refusals change
      // nothing but the number.
      if (it->second.more++ == 0) {
        wake_ = true;
        changed_.notify_all();
        if (!counting_ && !stopping_) {
          counting_ = true;
          // The old thread clears counting_ as its last act under the mutex, so joining it is
          // brief. Assigning to flusher_ while it is still joinable would terminate the program.
          finished = std::move(flusher_);
          flusher_ = std::thread([this] { flushWhileCounting(); });
        }
      }
    } else {
      if (it != windows_.end() && it->second.more > 0) overdue = it->second.more;
      windows_[uid] = Window{now, 0};
    }
  }
  if (finished.joinable()) finished.join();
  if (overdue) logCount(uid, *overdue);
  if (!counted) logger_.log(level_, fmt, args);
}

void RefusalLog::flushWhileCounting() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_ = false;
    const auto now = clock_.now();
    std::vector<std::pair<uid_t, uint64_t>> due;
    std::optional<Clock::TimePoint> next;
    for (auto it = windows_.begin(); it != windows_.end();) {
      const auto end = it->second.start + interval_;
      if (end <= now) {
        if (it->second.more == 0) {
          it = windows_.erase(it);
          continue;
        }
        // Still refused: counted on in the next interval, not logged in full again.
        due.emplace_back(it->first, it->second.more);
        // The next interval begins where this one ended, not at now, so a late wake-up does not
        // shift the boundaries.
        it->second = Window{end, 0};
      } else if (it->second.more > 0 && (!next || end < *next)) {
        next = end;
      }
      ++it;
    }
    if (!due.empty()) {
      lock.unlock();
      for (const auto& [uid, more] : due) logCount(uid, more);
      lock.lock();
      continue;
    }
    if (!next) break;
    clock_.waitUntil(lock, changed_, *next, [this] { return stopping_ || wake_; });
  }
  counting_ = false;
}

void RefusalLog::logCount(uid_t uid, uint64_t more) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
  logger_.log(level_, "%{public}s: %llu more from uid %u in the last %lld s",
              {what_, more, uid, static_cast<long long>(seconds)});
}

}  // namespace platform::log
