#pragma once

// authd's service: it holds the authorizations of its clients and answers their requests over the
// socket "authd" in the run directory. Each client connection holds one authorization (created on
// the connection or imported from an external form); closing the connection releases it.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/authorization/engine.h"
#include "platform/base/clock.h"
#include "platform/base/random.h"

namespace platform::authorization {

// The authorizations the engine holds. An external form is a random 32-byte handle that exists
// only in this table: it is not derived from anything, cannot be guessed, and dies with the
// authorization or the engine.
class AuthorizationTable {
 public:
  using Handle = std::array<char, 32>;
  struct Entry;

  explicit AuthorizationTable(Random& random = Random::system());

  std::shared_ptr<Entry> create(const ClientInfo& creator);
  // Another reference to a live authorization by its external form; null when none matches.
  std::shared_ptr<Entry> import(std::string_view form);
  // Drops one reference; the authorization ends with its last reference, or at once (for every
  // holder) with `destroy`.
  void release(const std::shared_ptr<Entry>& entry, bool destroy);

  bool live(const Entry& entry) const;
  Handle handle(const Entry& entry) const;
  ClientInfo creator(const Entry& entry) const;
  // Keeps the extractable values of a successful evaluation (never the password).
  void setInfo(Entry& entry, const Context& context);
  Context info(const Entry& entry) const;
  size_t size() const;

 private:
  Random& random_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

class Server {
 public:
  // `clock` times the waits of an accept that finds no descriptor to spare.
  explicit Server(const Engine& engine, Random& random = Random::system(),
                  Clock& clock = Clock::monotonic());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `socketPath` (replacing a stale socket), opens it to every local user and serves it on
  // its own threads. False, with the reason in `error`, when it cannot.
  bool start(const std::string& socketPath, std::string* error = nullptr);
  // Stops accepting, ends every connection (aborting their evaluations) and waits for them.
  void stop();

  const AuthorizationTable& table() const { return table_; }

 private:
  struct Connection {
    std::thread thread;
    int fd = -1;
    uid_t uid = 0;  // whose request it carries (ClientInfo::uid)
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  // Takes one connection off the queue; false when none could be taken (it waited a while when
  // the process had no descriptor to spare).
  bool acceptOne();
  // Waits kAcceptBackoff on the clock, or until stop(); false once stopping.
  bool backOff();
  void serve(int fd, ClientInfo client, std::atomic<bool>& done);
  void reapFinished();

  const Engine& engine_;
  AuthorizationTable table_;
  Clock& clock_;
  std::string socketPath_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Connection> connections_;
  bool stopping_ = false;
  std::condition_variable stopped_;  // wakes a backing-off accept when stop() begins
  bool starved_ = false;             // accepting ran out of descriptors and has not recovered
};

// The executable of a connected process, read from /proc at once; empty when the process started
// after `acceptedAtTicks` (clock ticks since boot), which means its pid was reused.
std::string clientExecutable(pid_t pid, uint64_t acceptedAtTicks);
// The POSIX session of a connected process, with the same check; -1 when it cannot be told, 0 when
// its leader lies outside authd's pid namespace (then it is no graphical login session of ours).
pid_t clientSession(pid_t pid, uint64_t acceptedAtTicks);
// The real uid of a connected process, with the same check; none when it cannot be told.
std::optional<uid_t> clientRealUid(pid_t pid, uint64_t acceptedAtTicks);
// Whose request a client makes (ClientInfo::uid), from its effective uid, its real uid and its
// POSIX session as read above: a process that is not root's is its own uid's; a root process is
// the user's whose real uid it has, else the user's whose graphical login session it runs in,
// else root's. kUnknownRequester when a root process's real uid or session is not known.
uid_t requesterOf(uid_t effective, std::optional<uid_t> real, pid_t session);
uint64_t bootTicksNow();

}  // namespace platform::authorization
