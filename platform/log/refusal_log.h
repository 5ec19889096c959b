#pragma once

// Lines about peers that are turned away, kept from flooding the log: whoever is refused can
// repeat it thousands of times a second.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/clock.h"
#include "platform/log/log.h"

namespace platform::log {

// The first refusal of a uid is logged as it comes (at error level unless told); those that follow
// within the interval are counted, and the count is logged when the interval is over, on the clock.
// A uid that was not refused for a whole interval is logged in full again.
class RefusalLog {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  // `what` names the refusals in the count line, e.g. "refused peers on <service>"; both kinds of
  // line are logged at `level`.
  RefusalLog(const Logger& logger, std::string what, Clock& clock = Clock::real(),
             Clock::Duration interval = kInterval, Level level = Level::Error);
  // Logs the counts not logged yet.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // One refusal of `uid`: the line (as Logger::log formats it), or one more in the count.
  void refused(uid_t uid, std::string_view fmt, std::initializer_list<Arg> args);

 private:
  struct Window {
    Clock::TimePoint start;
    uint64_t more = 0;  // refusals counted, not logged
  };

  // Logs the counts of the intervals that are over, until none is left to wait for.
  void flushWhileCounting();
  void logCount(uid_t uid, uint64_t more) const;

  const Logger logger_;  // a copy: the caller's may be a static destroyed first at exit
  const std::string what_;
  Clock& clock_;
  const Clock::Duration interval_;
  const Level level_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uid_t, Window> windows_;
  bool counting_ = false;  // the flushing thread runs
  bool wake_ = false;
  bool stopping_ = false;
  std::thread flusher_;
};

}  // namespace platform::log
