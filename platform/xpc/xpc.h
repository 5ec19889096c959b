#pragma once

// Named message services between local processes, the way the product's daemon and its clients
// talk: one Unix stream socket per service name in the run directory, flat dictionaries of typed
// values, replies tied to their requests, and every peer identified before it may speak.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/xpc/identity.h"

namespace platform::xpc {

struct Null {
  bool operator==(const Null&) const = default;
};
using Data = std::vector<uint8_t>;
// A dictionary value as it travels: string, int64, bool, data or null.
using Value = std::variant<std::string, int64_t, bool, Data, Null>;

using StringMap = std::map<std::string, std::string>;

enum class MessageKind : uint8_t { Plain = 1, WantsReply = 2, Reply = 3 };

// A flat dictionary of typed values. A message built by the caller is plain; one received keeps
// the kind it was sent with, so a reply can be made only for a message that asked for one.
class Message {
 public:
  Message() = default;

  // Stores the value as given (a string may carry any bytes, a NUL included).
  void set(std::string key, Value value);
  // Stores key and value the way a C string is stored: each is cut at its first NUL.
  void setString(std::string_view key, std::string_view value);
  const Value* find(std::string_view key) const;
  const std::map<std::string, Value, std::less<>>& entries() const { return entries_; }

  MessageKind kind() const { return kind_; }
  // A reply to this message: only a received message that wants one has it.
  std::optional<Message> createReply() const;

 private:
  friend struct MessageAccess;
  std::map<std::string, Value, std::less<>> entries_;
  MessageKind kind_ = MessageKind::Plain;
  uint64_t id_ = 0;
  uint64_t inReplyTo_ = 0;
};

// The string entries of a message: key and value read as C strings (cut at a NUL) and repaired
// to valid UTF-8; entries of any other type are left out.
StringMap decode(const Message& message);
// A plain message holding every pair as a string entry, each cut at a NUL.
Message encode(const StringMap& values);

enum class ErrorKind {
  Interrupted,            // client: the server closed the connection, or went away before its hello
  Invalid,                // the connection is unusable (no service, refused, cancelled, broken)
  PeerRequirementFailed,  // server: the peer failed its identity check; it was closed
  TimedOut,               // a synchronous send ran out of time
  TooLarge,               // the message does not fit in a frame; nothing was sent
};
struct Error {
  ErrorKind kind;
  std::string description;
};

// What a connection delivers: a message, or an error.
using Event = std::variant<Message, Error>;
using EventHandler = std::function<void(const Event&)>;

struct Options {
  // Measures the time-outs of synchronous sends; the real clock when null.
  Clock* clock = nullptr;
  // Tells who a peer is; the /proc resolver over the code-identity table when null.
  std::shared_ptr<IdentityResolver> resolver;
};

class Listener;

// One conversation with a peer. Both ends may send plain messages and messages that want a
// reply; every reply handler runs exactly once, with the reply or with an error. Sends may come
// from any thread. An open connection keeps itself alive (handlers may hold it weakly) until its
// last error event; its id is unique for the life of the process.
class Connection {
 public:
  using Id = uint64_t;

  // A connection to the service `serviceName` in the run directory. The server must pass
  // `requirement` (and be root in a root-owned, not group/world-writable directory) before anything
  // is sent; where this process may not see the server's program, the server must be the daemon,
  // the holder of its lock in the run directory. Events arrive one at a time, in order, on `queue`
  // (the global queue when null). When the server closes the connection (or ends before it greets
  // the client) the client gets Interrupted and the next send reconnects; no service, a refusal
  // (the server says so) or a failed check make it Invalid for good. Null when the requirement does
  // not parse.
  static std::shared_ptr<Connection> createClient(std::string serviceName,
                                                  std::string_view requirement,
                                                  dispatch::Queue* queue = nullptr,
                                                  Options options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets what the peer's code identity must satisfy; only before resume(). Non-zero when the text
  // does not parse or the connection is already resumed.
  int setPeerRequirement(std::string_view text);
  void setEventHandler(EventHandler handler);
  // Starts the connection: a server peer is checked and greeted, a client connects.
  void resume();
  // Ends the connection: the event handler gets a last Invalid error, as does every pending reply.
  // Once this returns, nothing more is posted for this connection. A server's peer cancelled
  // before it was resumed is told that it is refused.
  void cancel();

  // A received message's reply goes out as the reply to it; anything else as a plain message.
  void send(const Message& message);
  // `handler` runs once on `queue` with the reply, or with an error when the connection breaks,
  // is interrupted or cancelled. `queue` must outlive that call.
  void sendWithReply(const Message& message, dispatch::Queue& queue, EventHandler handler);
  // Waits for the reply (forever without a time-out); an Error when there is none, at once when
  // the connection ends, from whatever thread (a task of the service's queue too).
  Event sendWithReplySync(const Message& message,
                          std::optional<Clock::Duration> timeout = std::nullopt);

  // The peer's effective uid and pid when it connected (a client sees the server's).
  uid_t euid() const;
  pid_t pid() const;
  Id id() const;
  // True once the connection is closed for good (cancelled, refused or broken); its error event
  // has then been posted or is about to be. A server's peer connection never comes back.
  bool closed() const;

  struct Core;

 private:
  friend class Listener;
  explicit Connection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// Accepts the peers of one service. Every new peer is handed to the handler on `queue`; its events
// arrive on that same queue, in the order they arrived. The queue's own thread accepts and reads
// the service's peers while the queue is idle, so a task there that waits for something to come
// over one of them gets it only through sendWithReplySync; long work belongs on another queue.
class Listener {
 public:
  using Handler = std::function<void(std::shared_ptr<Connection>)>;

  // Binds <runDir>/<serviceName>. Null (the reason logged and put in `error`) when the name, the
  // run directory or the bind is not usable. `queue` must outlive the listener and its peers.
  static std::shared_ptr<Listener> create(const std::string& serviceName,
                                          dispatch::SerialQueue& queue, Handler handler,
                                          Options options = {}, std::string* error = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& serviceName() const;
  // Stops accepting, removes the socket and cancels every peer still open; nothing more reaches
  // the queue from this listener once it returns. The daemon never does this; tests do.
  void cancel();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::xpc
