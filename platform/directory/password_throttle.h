#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace platform::directory {

// Failed checks of typed passwords, per account. After kFreeFailures failures in a row an account
// waits kFirstWait before its next typed password may be checked, twice as long after every
// further failure, at most kLongestWait. A check counts as failed from its start, so that guesses
// sent at once meet the wait as guesses sent one after another do; a right password takes that
// back and starts the count afresh.
class TypedPasswordThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kFirstWait{5};
  static constexpr std::chrono::seconds kLongestWait{300};

  // With `remembered`, at most that many keys keep their failures: when another one fails, the
  // one whose wait ends first (one not waiting before any) is forgotten.
  explicit TypedPasswordThrottle(const Clock& clock,
                                 std::optional<size_t> remembered = std::nullopt);

  // Starts the check of a typed password of `key`, counted as failed. False, counting nothing,
  // while `key` waits: the password is then not to be checked.
  bool begin(const std::string& key);
  // The check begun for `key` found the right password.
  void succeeded(const std::string& key);

 private:
  struct Failures {
    int count = 0;
    Clock::TimePoint last;
    Clock::TimePoint until;
  };

  const Clock& clock_;
  const std::optional<size_t> remembered_;
  std::mutex mutex_;
  std::map<std::string, Failures> failures_;
};

}  // namespace platform::directory
