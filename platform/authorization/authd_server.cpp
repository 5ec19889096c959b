#include "platform/authorization/authd_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/authorization/engine_protocol.h"
#include "platform/authorization/engine_wire.h"
#include "platform/base/files.h"
#include "platform/base/process.h"
#include "platform/base/unix_socket.h"
#include "platform/log/log.h"
#include "platform/log/refusal_log.h"
#include "platform/system/session_state.h"

namespace platform::authorization {

struct AuthorizationTable::Entry {
  Handle handle{};
  ClientInfo creator;
  Context info;
  int references = 1;
  bool live = true;
};

namespace {

const log::Logger& logger() {
  static const log::Logger instance("authd");
  return instance;
}

// More connections at once than any one user needs; beyond it a user's new connections are
// closed, so nobody can crowd out the login window (root) or other users. A user's `sudo`
// counts as the user's: it would otherwise hold root's connections, which have no cap.
constexpr size_t kMaxConnectionsPerUser = 32;
// Descriptors kept for root's own programs: a user's connection is closed when taking it would
// leave fewer free, so the login window is answered whatever users hold. An evaluation of root's
// needs a few at once (its connection, the agent host's channel and process, the password check).
constexpr size_t kRootReserve = 16;
// How long accepting waits after it failed for want of descriptors or memory: the pending
// connection stays queued, so trying again at once would only spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr size_t kMaxRights = 64;
constexpr size_t kMaxRightName = 1024;

// Connections closed over the cap, logged so that no user can flood the log with them.
log::RefusalLog& overCapLog() {
  static auto* const refusals =
      new log::RefusalLog(logger(), "connections closed over the per-uid cap");
  return *refusals;
}

log::RefusalLog& reserveLog() {
  static auto* const refusals =
      new log::RefusalLog(logger(), "connections closed to keep descriptors for root");
  return *refusals;
}

// Whether taking one more user's connection still leaves kRootReserve descriptors free. When the
// count cannot be made, there is no room to spare.
bool roomBesideRootsReserve() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY) return true;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(dir);
  // The count includes the directory's own descriptor, which stands for the next connection's
  // own needs.
  return open + kRootReserve <= limit.rlim_cur;
}

// Errors after which the pending connection is still queued and nothing will change at once.
bool outOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void writeReply(int fd, wire::Frame& reply, OSStatus status) {
  reply.addInt("status", status);
  wire::writeFrame(fd, reply);
}

}  // namespace

uint64_t bootTicksNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const uint64_t hz = ticksPerSecond();
  return static_cast<uint64_t>(ts.tv_sec) * hz +
         static_cast<uint64_t>(ts.tv_nsec) / (1000000000ull / hz);
}

std::string clientExecutable(pid_t pid, uint64_t acceptedAtTicks) {
  std::string proc = "/proc/" + std::to_string(pid);
  char target[PATH_MAX];
  ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  // The program first, the start time after: a pid taken over in between shows up as a process
  // that started after the connection was made.
  auto started = processStartTicks(pid);
  if (!started || *started > acceptedAtTicks) return {};
  return std::string(target, static_cast<size_t>(n));
}

pid_t clientSession(pid_t pid, uint64_t acceptedAtTicks) {
  // 0 names a session whose leader lies outside this pid namespace (a container's or a sandbox's
  // whole tree, say): no login window of ours made it, so it is no one's graphical session.
  pid_t sid = ::getsid(pid);
  if (sid < 0) return -1;
  // As for the executable: read first, then make sure the pid was not taken over meanwhile.
  auto started = processStartTicks(pid);
  if (!started || *started > acceptedAtTicks) return -1;
  return sid;
}

std::optional<uid_t> clientRealUid(pid_t pid, uint64_t acceptedAtTicks) {
  auto read = readFile("/proc/" + std::to_string(pid) + "/status", 64u << 10);
  if (!read) return std::nullopt;
  const std::string& status = *read;
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
  constexpr std::string_view kKey = "\nUid:\t";
  size_t at = status.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  at += kKey.size();
  uint64_t uid = 0;
  size_t digits = 0;
  for (; at < status.size() && status[at] >= '0' && status[at] <= '9' && digits < 11; ++at) {
    uid = uid * 10 + static_cast<uint64_t>(status[at] - '0');
    ++digits;
  }
  if (digits == 0 || digits > 10 || uid >= kUnknownRequester) return std::nullopt;
  if (at >= status.size() || status[at] != '\t') return std::nullopt;
  // As for the executable: read first, then make sure the pid was not taken over meanwhile.
  auto started = processStartTicks(pid);
  if (!started || *started > acceptedAtTicks) return std::nullopt;
  return static_cast<uid_t>(uid);
}

uid_t requesterOf(uid_t effective, std::optional<uid_t> real, pid_t session) {
  if (effective != 0) return effective;
  // Never root's on a guess: a process whose real uid or session cannot be told may be a user's.
  if (!real) return kUnknownRequester;
  if (*real != 0) return *real;
  if (session < 0) return kUnknownRequester;
  for (const auto& graphical : system::graphicalSessions()) {
    if (graphical.sid == session) return static_cast<uid_t>(graphical.uid);
  }
  return 0;
}

AuthorizationTable::AuthorizationTable(Random& random) : random_(random) {}

std::shared_ptr<AuthorizationTable::Entry> AuthorizationTable::create(const ClientInfo& creator) {
  auto entry = std::make_shared<Entry>();
  random_.fill(entry->handle.data(), entry->handle.size());
  entry->creator = creator;
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
  return entry;
}

std::shared_ptr<AuthorizationTable::Entry> AuthorizationTable::import(std::string_view form) {
  if (form.size() != std::tuple_size_v<Handle>) return nullptr;
  std::lock_guard lock(mutex_);
  std::shared_ptr<Entry> found;
  // Every entry is compared in full, so the time taken tells nothing about the handles.
  for (const auto& entry : entries_) {
    if (CRYPTO_memcmp(entry->handle.data(), form.data(), form.size()) == 0) found = entry;
  }
  if (found) ++found->references;
  return found;
}

void AuthorizationTable::release(const std::shared_ptr<Entry>& entry, bool destroy) {
  std::lock_guard lock(mutex_);
  if (entry->references > 0) --entry->references;
  if (!entry->live || (!destroy && entry->references > 0)) return;
  entry->live = false;
  entry->info.clear();
  entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
}

bool AuthorizationTable::live(const Entry& entry) const {
  std::lock_guard lock(mutex_);
  return entry.live;
}

AuthorizationTable::Handle AuthorizationTable::handle(const Entry& entry) const {
  std::lock_guard lock(mutex_);
  return entry.handle;
}

ClientInfo AuthorizationTable::creator(const Entry& entry) const {
  std::lock_guard lock(mutex_);
  return entry.creator;
}

void AuthorizationTable::setInfo(Entry& entry, const Context& context) {
  Context kept;
  for (const auto& [key, value] : context) {
    if ((value.flags & 1) != 0 && key != protocol::kPassword) kept.emplace(key, value);
  }
  std::lock_guard lock(mutex_);
  if (entry.live) entry.info = std::move(kept);
}

Context AuthorizationTable::info(const Entry& entry) const {
  std::lock_guard lock(mutex_);
  return entry.info;
}

size_t AuthorizationTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Server::Server(const Engine& engine, Random& random, Clock& clock)
    : engine_(engine), table_(random), clock_(clock) {}

Server::~Server() { stop(); }

bool Server::start(const std::string& socketPath, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  };
  // Every local process may ask; the rules decide what it gets, and only root and the person at
  // the console are shown a prompt (see the engine).
  std::string why;
  UniqueFd listening = unix_socket::listenAt(socketPath, 0666, 64, &why);
  if (!listening.ok()) {
    if (error != nullptr) *error = why;
    return false;
  }
  listenFd_ = listening.release();
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) return fail("cannot make a pipe");
  socketPath_ = socketPath;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void Server::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
  }
  stopped_.notify_all();
  char byte = 0;
  (void)!::write(wakeFds_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  ::unlink(socketPath_.c_str());
  std::list<Connection> connections;
  {
    std::lock_guard lock(mutex_);
    for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
    connections.splice(connections.end(), connections_);
  }
  for (Connection& c : connections) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void Server::reapFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done.load()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& c : finished) c.thread.join();
}

void Server::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger().error("authd stopped accepting: %{public}s", {std::strerror(errno)});
      return;
    }
    if (fds[1].revents != 0) return;
    if (!acceptOne() && !backOff()) return;
  }
}

// This runs when no descriptor can be made, and the sanitizer's check of a virtual call needs a
// pipe of its own; without one it takes the clock for a broken object.
__attribute__((no_sanitize("vptr"))) bool Server::backOff() {
  std::unique_lock lock(mutex_);
  clock_.waitUntil(lock, stopped_, clock_.now() + kAcceptBackoff, [this] { return stopping_; });
  return !stopping_;
}

bool Server::acceptOne() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // The peer gave up before it was taken, or a signal came: the next one is taken at once.
    if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EPROTO) return true;
    if (!starved_) {
      logger().error("authd cannot accept a connection: %{public}s; it waits and tries again",
                     {std::strerror(error)});
      starved_ = true;
    }
    // Out of descriptors or memory the pending connection stays queued, and any other failure
    // would come back at once as well: waiting is all that helps. Threads of connections that
    // ended are joined meanwhile, giving their memory back.
    if (outOfResources(error)) reapFinished();
    return false;
  }
  if (starved_) {
    logger().notice("authd accepts connections again");
    starved_ = false;
  }
  uint64_t acceptedAt = bootTicksNow();
  reapFinished();

  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) {
    ::close(fd);
    return true;
  }
  pid_t session = clientSession(peer.pid, acceptedAt);
  uid_t requester = requesterOf(peer.uid, clientRealUid(peer.pid, acceptedAt), session);
  ClientInfo client{peer.pid, requester, peer.gid, clientExecutable(peer.pid, acceptedAt), session};

  std::lock_guard lock(mutex_);
  if (requester != 0) {
    size_t held = std::count_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
      return c.uid == requester && !c.done.load();
    });
    if (held >= kMaxConnectionsPerUser) {
      overCapLog().refused(requester, "uid %u holds too many connections; one was closed",
                           {requester});
      ::close(fd);
      return true;
    }
    if (!roomBesideRootsReserve()) {
      reserveLog().refused(requester, "uid %u asks while descriptors run short; it was closed",
                           {requester});
      ::close(fd);
      return true;
    }
  }
  Connection& c = connections_.emplace_back();
  c.fd = fd;
  c.uid = requester;
  c.thread = std::thread([this, fd, client, &c] { serve(fd, client, c.done); });
  return true;
}

void Server::serve(int fd, ClientInfo client, std::atomic<bool>& done) {
  std::shared_ptr<AuthorizationTable::Entry> authorization;
  while (true) {
    wire::Frame request;
    if (wire::readFrame(fd, request) != wire::Io::Ok) break;
    std::string_view op = request.op();
    wire::Frame reply;

    if (!authorization) {
      if (op == protocol::kCreate) {
        authorization = table_.create(client);
        writeReply(fd, reply, errAuthorizationSuccess);
      } else if (op == protocol::kImport) {
        authorization = table_.import(request.get("form").value_or(""));
        writeReply(fd, reply, authorization ? errAuthorizationSuccess : errAuthorizationInvalidRef);
      } else {
        writeReply(fd, reply, errAuthorizationInvalidRef);
      }
      continue;
    }
    if (!table_.live(*authorization)) {
      writeReply(fd, reply, errAuthorizationInvalidRef);
      continue;
    }

    if (op == protocol::kCopyRights) {
      EvaluationRequest evaluation;
      for (std::string_view right : request.all("right")) evaluation.rights.emplace_back(right);
      auto flags = request.getInt("flags");
      bool namesOk =
          !evaluation.rights.empty() && evaluation.rights.size() <= kMaxRights &&
          std::all_of(evaluation.rights.begin(), evaluation.rights.end(), [](const std::string& r) {
            return !r.empty() && r.size() <= kMaxRightName && r.find('\0') == std::string::npos;
          });
      if (!namesOk) {
        writeReply(fd, reply, errAuthorizationInvalidSet);
        continue;
      }
      if (!flags || (*flags & ~int64_t{kAuthorizationFlagInteractionAllowed |
                                       kAuthorizationFlagExtendRights}) != 0) {
        writeReply(fd, reply, errAuthorizationInvalidFlags);
        continue;
      }
      evaluation.flags = static_cast<AuthorizationFlags>(*flags);
      evaluation.client = table_.creator(*authorization);
      evaluation.clientFd = fd;
      Evaluation result = engine_.evaluate(evaluation);
      if (result.aborted) break;
      if (result.status == errAuthorizationSuccess) table_.setInfo(*authorization, result.context);
      writeReply(fd, reply, result.status);
    } else if (op == protocol::kExternalForm) {
      auto handle = table_.handle(*authorization);
      reply.add("form", std::string_view(handle.data(), handle.size()));
      writeReply(fd, reply, errAuthorizationSuccess);
    } else if (op == protocol::kCopyInfo) {
      auto tag = request.get("tag");
      for (const auto& [key, value] : table_.info(*authorization)) {
        if (!tag || *tag == key) reply.add("item", wire::packItem(key, value.flags, value.bytes));
      }
      writeReply(fd, reply, errAuthorizationSuccess);
    } else if (op == protocol::kFree) {
      bool destroy = (request.getInt("flags").value_or(0) & kAuthorizationFlagDestroyRights) != 0;
      table_.release(authorization, destroy);
      authorization.reset();
      writeReply(fd, reply, errAuthorizationSuccess);
      break;
    } else {
      writeReply(fd, reply, errAuthorizationInvalidRef);
    }
  }
  if (authorization) table_.release(authorization, false);
  {
    // Closed under the lock, so stop() never shuts down a number already reused.
    std::lock_guard lock(mutex_);
    ::close(fd);
    for (Connection& c : connections_) {
      if (c.fd == fd) c.fd = -1;
    }
  }
  done = true;
}

}  // namespace platform::authorization
