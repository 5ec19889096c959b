#include "platform/authorization/authd_server.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <poll.h>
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
#include "platform/base/process.h"
#include "platform/base/unix_socket.h"
#include "platform/log/log.h"
#include "platform/log/refusal_log.h"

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
// closed, so nobody can crowd out the login window (root) or other users.
constexpr size_t kMaxConnectionsPerUser = 32;
constexpr size_t kMaxRights = 64;
constexpr size_t kMaxRightName = 1024;

// Connections closed over the cap, logged so that no user can flood the log with them.
log::RefusalLog& overCapLog() {
  static auto* const refusals =
      new log::RefusalLog(logger(), "connections closed over the per-uid cap");
  return *refusals;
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
  pid_t sid = ::getsid(pid);
  if (sid <= 0) return -1;
  // As for the executable: read first, then make sure the pid was not taken over meanwhile.
  auto started = processStartTicks(pid);
  if (!started || *started > acceptedAtTicks) return -1;
  return sid;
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

Server::Server(const Engine& engine, Random& random) : engine_(engine), table_(random) {}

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
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    uint64_t acceptedAt = bootTicksNow();
    reapFinished();

    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) {
      ::close(fd);
      continue;
    }
    ClientInfo client{peer.pid, peer.uid, peer.gid, clientExecutable(peer.pid, acceptedAt),
                      clientSession(peer.pid, acceptedAt)};

    std::lock_guard lock(mutex_);
    size_t held = std::count_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
      return c.uid == peer.uid && !c.done.load();
    });
    if (peer.uid != 0 && held >= kMaxConnectionsPerUser) {
      overCapLog().refused(peer.uid, "uid %u holds too many connections; one was closed",
                           {peer.uid});
      ::close(fd);
      continue;
    }
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.uid = peer.uid;
    c.thread = std::thread([this, fd, client, &c] { serve(fd, client, c.done); });
  }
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
