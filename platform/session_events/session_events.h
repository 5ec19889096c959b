#pragma once

// The notifications of a person's session that the session helper observes: the screen locked
// and unlocked, the displays asleep and awake, the session leaving the console, and the system
// going to sleep and waking. Each session has its own channel: a datagram socket in a directory of
// the run directory that only that user (and root) can reach, each datagram one notification name.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::session_events {

enum class SessionEvent {
  screenIsLocked,
  screenIsUnlocked,
  screensDidSleep,
  screensDidWake,
  sessionDidResignActive,
  willSleep,
  didWake,
};
// The name a notification is posted under.
std::string_view eventName(SessionEvent event);
std::optional<SessionEvent> parseEventName(std::string_view name);

class SessionEventSource {
 public:
  using Handler = std::function<void()>;
  virtual ~SessionEventSource() = default;
  // `handler` runs on the source's queue each time `event` is posted; observers stay for good.
  virtual void addObserver(SessionEvent event, Handler handler) = 0;
};

// Events handed in by the caller (tests): deliver() runs the observers on the queue.
class DirectEventSource final : public SessionEventSource {
 public:
  explicit DirectEventSource(dispatch::Queue& queue) : queue_(queue) {}
  void addObserver(SessionEvent event, Handler handler) override;
  void deliver(SessionEvent event);

 private:
  dispatch::Queue& queue_;
  std::mutex mutex_;
  std::multimap<SessionEvent, Handler> observers_;
};

// The directory of `uid`'s session channel: <run dir>/session/<uid>.
std::string sessionDirectory(uid_t uid);
// Makes that directory, owned by the user and reachable by nobody else (root only). False, with
// the reason, when it cannot.
bool prepareSession(uid_t uid, std::string* error = nullptr);
// Posts a notification to the session of `uid`. False when nobody listens there or this process
// may not reach it.
bool post(uid_t uid, SessionEvent event, std::string* error = nullptr);

// The channel of the calling user's session: binds its socket and delivers every notification
// posted by that user or by root on `queue`; others' datagrams are dropped.
class SocketEventSource final : public SessionEventSource {
 public:
  SocketEventSource(uid_t uid, dispatch::Queue& queue);
  ~SocketEventSource() override;  // stops listening
  SocketEventSource(const SocketEventSource&) = delete;
  SocketEventSource& operator=(const SocketEventSource&) = delete;

  // Starts listening. False, with the reason, when the session's directory is missing or unsafe.
  bool start(std::string* error = nullptr);
  void addObserver(SessionEvent event, Handler handler) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::session_events
