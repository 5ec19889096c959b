#pragma once

// Power management as the session helper uses it: an assertion that keeps the system from idle
// sleep, a declaration of user activity that wakes the display (without counting as input), the
// time since the last input, and the root power domain's properties (the lid's clamshell state).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/clock.h"

namespace platform::power {

using AssertionId = uint32_t;  // never 0
inline constexpr std::string_view kPreventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr uint32_t kAssertionLevelOn = 255;
inline constexpr int kUserActiveLocal = 0;
inline constexpr std::string_view kClamshellState = "AppleClamshellState";

// A registry property as it is stored: a Boolean, a number or a text.
using PropertyValue = std::variant<bool, int64_t, double, std::string>;

struct Assertion {
  AssertionId id = 0;
  std::string type;
  uint32_t level = 0;
  std::string name;
  bool operator==(const Assertion&) const = default;
};

class PowerManagement {
 public:
  virtual ~PowerManagement() = default;
  // A held assertion's id; none when it could not be made.
  virtual std::optional<AssertionId> createAssertion(std::string_view type, uint32_t level,
                                                     std::string_view name) = 0;
  virtual bool releaseAssertion(AssertionId id) = 0;
  // Wakes the display; the input-idle time goes on counting.
  virtual std::optional<AssertionId> declareUserActivity(std::string_view name, int type) = 0;
  virtual double secondsSinceLastInput() = 0;
  // A property of the root power domain; none when the domain or the property is missing.
  virtual std::optional<PropertyValue> rootDomainProperty(std::string_view key) = 0;
};

// In memory, on a clock, for tests: every call is recorded with its time.
class MemoryPower final : public PowerManagement {
 public:
  struct Call {
    std::string what;  // "create", "release", "activity"
    Clock::TimePoint at;
    AssertionId id = 0;
    bool operator==(const Call&) const = default;
  };

  explicit MemoryPower(Clock& clock);
  std::optional<AssertionId> createAssertion(std::string_view type, uint32_t level,
                                             std::string_view name) override;
  bool releaseAssertion(AssertionId id) override;
  std::optional<AssertionId> declareUserActivity(std::string_view name, int type) override;
  double secondsSinceLastInput() override;
  std::optional<PropertyValue> rootDomainProperty(std::string_view key) override;

  void setLastInput(Clock::TimePoint at);
  // nullopt: the property is missing.
  void setProperty(std::string key, std::optional<PropertyValue> value);
  void failAssertions(bool fail);
  // Runs on every user-activity declaration (the display waking).
  void onUserActivity(std::function<void()> hook);
  std::vector<Assertion> activeAssertions() const;
  std::vector<Call> calls() const;
  void clearCalls();

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  Clock::TimePoint lastInput_;
  std::map<std::string, PropertyValue, std::less<>> properties_;
  std::map<AssertionId, Assertion> active_;
  std::vector<Call> calls_;
  AssertionId next_ = 1;
  bool fail_ = false;
  std::function<void()> onActivity_;
};

// The power state of one person's session, in "power.json" of the session directory, for
// whole-system runs: {"display": "awake"|"asleep", "lastInput": seconds since the epoch,
// "AppleClamshellState": any value, "assertions": [...], "next": n}. A missing file stands for a
// missing root power domain. Waking and sleeping the display post the display notifications to
// the session.
class SessionPower final : public PowerManagement {
 public:
  explicit SessionPower(uid_t uid);
  std::optional<AssertionId> createAssertion(std::string_view type, uint32_t level,
                                             std::string_view name) override;
  bool releaseAssertion(AssertionId id) override;
  std::optional<AssertionId> declareUserActivity(std::string_view name, int type) override;
  double secondsSinceLastInput() override;
  std::optional<PropertyValue> rootDomainProperty(std::string_view key) override;

  // `pmset displaysleepnow`: the display goes to sleep.
  bool sleepDisplay();

  static std::string stateFile(uid_t uid);

 private:
  uid_t uid_;
};

}  // namespace platform::power
