/*
 * Keeps power assertions, declared user activity, idle time and power properties in two ways. One
 * holds them in process memory under a mutex, timed by the clock it is given, and logs the calls
 * made on it. The other keeps them in a JSON file for each uid, so separate processes share one
 * state; its changes all go through one helper that locks, reads, edits and rewrites the file. In
 * both, assertions and activity declarations draw ids from a single counter. Display changes are
 * written to the file first and then announced as session events.
 */
#include "platform/power/power.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/session_events/session_events.h"

namespace platform::power {
namespace {

using json::Json;

// Reads, changes and writes the session's power state under an exclusive lock of the file, so
// that the helper and `pmset` never lose each other's change. `change` returns false to write
// nothing. False when the state is missing or cannot be written.
bool update(uid_t uid, const std::function<bool(Json&)>& change) {
  const std::string path = SessionPower::stateFile(uid);
  // Without O_CREAT a missing state file is a failure and is not created here; O_NOFOLLOW also
  // fails the open when the path's last component is a symlink.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  auto text = readFile(path, 1 << 16);
  auto state = text ? json::parseObject(*text) : std::nullopt;
  bool ok = state.has_value();
  // When `change` declines to write, the result is still true, so callers that need to know what
  // happened capture it in their own variable.
  if (ok && change(*state)) {
    // Written in place under the lock: the lock lives on this very file.
    const std::string out = json::dump(*state, 2) + "\n";
    // Truncating first keeps a shorter text from leaving old bytes behind it: 200 bytes written
    // over 300 would otherwise end in 100 stale ones. A short write counts as failure.
    ok = ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

std::optional<Json> read(uid_t uid) {
  auto text = readFile(SessionPower::stateFile(uid), 1 << 16);
  return text ? json::parseObject(*text) : std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// MemoryPower

MemoryPower::MemoryPower(Clock& clock) : clock_(clock), lastInput_(clock.now()) {}

std::optional<AssertionId> MemoryPower::createAssertion(std::string_view type, uint32_t level,
                                                        std::string_view name) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A forced failure returns before the counter and the log are touched, so it uses up no id and
  // leaves no "create" entry.
  if (fail_) return std::nullopt;
  const AssertionId id = next_++;
  active_[id] = Assertion{id, std::string(type), level, std::string(name)};
  calls_.push_back({"create", clock_.now(), id});
  return id;
}

bool MemoryPower::releaseAssertion(AssertionId id) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Logged before the lookup, so releasing an unknown or already released id is recorded too,
  // though it returns false.
  calls_.push_back({"release", clock_.now(), id});
  return active_.erase(id) == 1;
}

// The id comes from the assertions' counter but is never put in `active_`, so releasing it returns
// false.
std::optional<AssertionId> MemoryPower::declareUserActivity(std::string_view, int) {
  std::function<void()> hook;
  AssertionId id;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    id = next_++;
    calls_.push_back({"activity", clock_.now(), id});
    hook = onActivity_;
  }
  // Runs on a copy after the mutex is released: the mutex is not recursive, and a hook that called
  // back into this object would otherwise deadlock.
  if (hook) hook();
  return id;
}

double MemoryPower::secondsSinceLastInput() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::chrono::duration<double>(clock_.now() - lastInput_).count();
}

std::optional<PropertyValue> MemoryPower::rootDomainProperty(std::string_view key) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = properties_.find(key);
  if (it == properties_.end()) return std::nullopt;
  return it->second;
}

void MemoryPower::setLastInput(Clock::TimePoint at) {
  std::lock_guard<std::mutex> guard(mutex_);
  lastInput_ = at;
}

void MemoryPower::setProperty(std::string key, std::optional<PropertyValue> value) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (value) {
    properties_[std::move(key)] = *value;
  } else {
    properties_.erase(key);
  }
}

void MemoryPower::failAssertions(bool fail) {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_ = fail;
}

void MemoryPower::onUserActivity(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  onActivity_ = std::move(hook);
}

std::vector<Assertion> MemoryPower::activeAssertions() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Assertion> out;
  for (const auto& [id, assertion] : active_) out.push_back(assertion);
  return out;
}

std::vector<MemoryPower::Call> MemoryPower::calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

void MemoryPower::clearCalls() {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.clear();
}

// ---------------------------------------------------------------------------------------------
// SessionPower

SessionPower::SessionPower(uid_t uid) : uid_(uid) {}

std::string SessionPower::stateFile(uid_t uid) {
  return session_events::sessionDirectory(uid) + "/power.json";
}

std::optional<AssertionId> SessionPower::createAssertion(std::string_view type, uint32_t level,
                                                         std::string_view name) {
  std::optional<AssertionId> made;
  update(uid_, [&](Json& state) {
    const int64_t next = json::getInt(state, "next").value_or(1);
    // Ids stay within 1 and UINT32_MAX. With "next" at 4294967295 that id is still given out and
    // 4294967296 is stored, so the following call is refused and writes nothing.
    if (next <= 0 || next > UINT32_MAX) return false;
    if (!state.contains("assertions") || !state["assertions"].is_array()) {
      state["assertions"] = Json::array();
    }
    state["assertions"].push_back(
        {{"id", next}, {"type", std::string(type)}, {"level", level}, {"name", std::string(name)}});
    state["next"] = next + 1;
    made = static_cast<AssertionId>(next);
    return true;
  });
  return made;
}

bool SessionPower::releaseAssertion(AssertionId id) {
  bool found = false;
  update(uid_, [&](Json& state) {
    const Json* list = json::getArray(state, "assertions");
    if (list == nullptr) return false;
    Json kept = Json::array();
    for (const Json& a : *list) {
      // Entries are copied to a new list unless their id matches: releasing 2 from 1, 2, 3 keeps 1
      // and 3. An unknown id returns false, which leaves the file unwritten.
      if (json::getInt(a, "id") == static_cast<int64_t>(id)) {
        found = true;
      } else {
        kept.push_back(a);
      }
    }
    state["assertions"] = kept;
    return found;
  });
  return found;
}

std::optional<AssertionId> SessionPower::declareUserActivity(std::string_view, int) {
  std::optional<AssertionId> id;
  const bool woke = update(uid_, [&](Json& state) {
    const int64_t next = json::getInt(state, "next").value_or(1);
    id = static_cast<AssertionId>(next);
    state["next"] = next + 1;
    state["display"] = "awake";
    return true;
  });
  // Posted after `update` has written the file and dropped the lock, so a listener that reads the
  // state finds the change already there.
  if (woke) session_events::post(uid_, session_events::SessionEvent::screensDidWake);
  return woke ? id : std::nullopt;
}

double SessionPower::secondsSinceLastInput() {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto state = read(uid_);
  auto last = state ? json::getNumber(*state, "lastInput") : std::nullopt;
  // Without a recorded "lastInput" this is the whole time since the epoch, so the session counts
  // as long idle. With one, 1000.5 minus 990 gives 10.5 seconds.
  return now - last.value_or(0);
}

std::optional<PropertyValue> SessionPower::rootDomainProperty(std::string_view key) {
  auto state = read(uid_);
  if (!state || !state->contains(key)) return std::nullopt;
  const Json& value = (*state)[std::string(key)];
  if (value.is_boolean()) return PropertyValue(value.get<bool>());
  // Integers are tested before numbers in general, which include them, so that 5 stays an integer
  // and does not become a double.
  if (value.is_number_integer()) return PropertyValue(value.get<int64_t>());
  if (value.is_number()) return PropertyValue(value.get<double>());
  if (value.is_string()) return PropertyValue(value.get<std::string>());
  // What is left, such as an array, an object or null, is returned as its JSON text.
  return PropertyValue(json::dump(value));
}

bool SessionPower::sleepDisplay() {
  const bool slept = update(uid_, [](Json& state) {
    state["display"] = "asleep";
    return true;
  });
  if (slept) session_events::post(uid_, session_events::SessionEvent::screensDidSleep);
  return slept;
}

}  // namespace platform::power
