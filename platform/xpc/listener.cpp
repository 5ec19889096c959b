#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"
#include "platform/log/refusal_log.h"
#include "platform/xpc/connection_core.h"

namespace platform::xpc {
namespace {

// Past this many open peers, new peers are closed at once.
constexpr size_t kMaxPeers = 1024;
// No uid but root may hold more peers of one service than this (far more than one session
// needs), so one user's processes cannot shut out another user or root.
constexpr size_t kMaxPeersPerUid = 64;

// The open peers of a listener, in total and by uid, held to the caps. Thread-safe: a peer gives
// its place back as it closes, under its connection's lock, which is taken before this one.
class PeerQuota {
 public:
  // A place for a new peer of `uid`; false when it would go over a cap.
  bool take(uid_t uid) {
    std::lock_guard<std::mutex> guard(mutex_);
    const size_t ofUid = byUid_[uid];
    if (total_ >= kMaxPeers || (uid != 0 && ofUid >= kMaxPeersPerUid)) {
      if (ofUid == 0) byUid_.erase(uid);
      return false;
    }
    ++total_;
    ++byUid_[uid];
    return true;
  }
  void giveBack(uid_t uid) {
    std::lock_guard<std::mutex> guard(mutex_);
    --total_;
    if (--byUid_[uid] == 0) byUid_.erase(uid);
  }

 private:
  std::mutex mutex_;
  size_t total_ = 0;
  std::map<uid_t, size_t> byUid_;
};

// Whether an accepted socket has credentials on when its listening socket has: learnt from the
// first accepted socket, which is asked; where it does not, each socket is set.
bool credentialsOnAtAccept(int s) {
  static std::atomic<int> inherited{-1};
  int known = inherited.load(std::memory_order_relaxed);
  if (known < 0) {
    int on = 0;
    socklen_t length = sizeof on;
    known = ::getsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, &length) == 0 && on != 0 ? 1 : 0;
    inherited.store(known, std::memory_order_relaxed);
  }
  return known == 1 || enablePassCred(s);
}

}  // namespace

struct Listener::State : detail::EventLoop::Source, std::enable_shared_from_this<Listener::State> {
  State(std::string name, dispatch::SerialQueue& q, Handler h, Options o)
      : service(std::move(name)),
        queue(q),
        loop(detail::EventLoop::of(q)),
        handler(std::make_shared<const Handler>(std::move(h))),
        options(std::move(o)),
        refused(std::make_shared<log::RefusalLog>(
            xpcLogger(), "refused peers on " + service,
            options.clock != nullptr ? *options.clock : Clock::real())),
        overCap(xpcLogger(), "peers closed over the cap on " + service,
                options.clock != nullptr ? *options.clock : Clock::real()) {}

  ~State() override {
    if (listenFd >= 0 && !closedByLoop) ::close(listenFd);
  }

  // On the loop thread: takes the peers waiting to be accepted.
  void ready(uint32_t events) override;
  void accepted(int s);

  const std::string service;
  std::string path;
  dispatch::SerialQueue& queue;
  // Run by the queue's thread: peers are accepted and read where their handlers run.
  const std::shared_ptr<detail::EventLoop> loop;
  const std::shared_ptr<const Handler> handler;
  const Options options;
  // Whoever is turned away may come back thousands of times a second: the log keeps up.
  const std::shared_ptr<log::RefusalLog> refused;
  log::RefusalLog overCap;
  int listenFd = -1;
  uint64_t watch = 0;         // the loop's token for `listenFd`
  bool closedByLoop = false;  // cancelled: the loop closes `listenFd`
  ino_t socketInode = 0;
  dev_t socketDevice = 0;
  std::shared_ptr<PeerQuota> live = std::make_shared<PeerQuota>();

  std::mutex mutex;
  bool cancelled = false;
  std::vector<std::weak_ptr<Connection::Core>> peers;
};

void Listener::State::ready(uint32_t) {
  // One peer per turn: its admission runs on the queue before the next peer is taken, and a
  // listener with more waiting is reported again on the next turn, so no accept is spent on
  // learning that nobody else waits.
  for (int i = 0; i < 64; ++i) {
    int s = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s >= 0) {
      accepted(s);
      return;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    xpcLogger().error("accept on %{public}s failed: %{public}s", {service, std::strerror(errno)});
    // Out of descriptors or memory: give the system a moment instead of spinning.
    std::lock_guard<std::mutex> guard(mutex);
    if (cancelled) return;
    loop->modify(listenFd, watch, 0);
    loop->after(std::chrono::milliseconds(50), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> guard(self->mutex);
      if (!self->cancelled) self->loop->modify(self->listenFd, self->watch, EPOLLIN);
    });
    return;
  }
}

void Listener::State::accepted(int s) {
  const auto connectedAt = bootTimeNow();
  // Credentials on before anything is read: every byte read from the peer carries its writer's
  // credentials (a client asks for them on its own socket before it connects, so even what it
  // writes before this point carries them).
  auto peer = socketPeer(s);
  if (!peer || !credentialsOnAtAccept(s)) {
    ::close(s);
    return;
  }
  if (!live->take(peer->uid)) {
    overCap.refused(peer->uid, "too many peers on %{public}s (uid %u); closing a new one",
                    {service, peer->uid});
    ::close(s);
    return;
  }
  auto core = std::make_shared<Connection::Core>(
      Connection::Core::Role::Server, service, options,
      [q = queue.handle()](dispatch::Task task) { q.async(std::move(task)); }, loop,
      queue.handle());
  core->fd = s;
  core->watch.allowMove();
  core->peer = *peer;
  // Looked up now, as close to the accept as can be; held against the requirement on resume.
  core->admission = detail::PeerAdmission(core->resolver->resolve(*peer, connectedAt), refused);
  core->onClose = [live = live, uid = peer->uid] { live->giveBack(uid); };
  std::shared_ptr<Connection> connection(new Connection(core));
  core->owner = connection;

  std::lock_guard<std::mutex> guard(mutex);
  if (cancelled) return;  // the connection closes its socket as it goes
  std::erase_if(peers, [](const auto& weak) { return weak.expired(); });
  peers.push_back(core);
  queue.async([h = handler, connection] { (*h)(connection); });
}

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { cancel(); }

const std::string& Listener::serviceName() const { return state_->service; }

std::shared_ptr<Listener> Listener::create(const std::string& serviceName,
                                           dispatch::SerialQueue& queue, Handler handler,
                                           Options options, std::string* error) {
  auto state = std::make_shared<State>(serviceName, queue, std::move(handler), std::move(options));
  auto fail = [&](const std::string& reason) -> std::shared_ptr<Listener> {
    xpcLogger().error("cannot listen on %{public}s: %{public}s", {serviceName, reason});
    if (error != nullptr) *error = reason;
    return nullptr;
  };
  if (!validServiceName(serviceName)) return fail("not a service name");

  const std::string dir = runDir();
  struct stat dirStat {};
  if (::lstat(dir.c_str(), &dirStat) != 0 && errno == ENOENT) {
    std::string why;
    if (!ensureDirectory(dir, 0755, std::nullopt, std::nullopt, &why)) {
      return fail("cannot create the run directory: " + why);
    }
  }
  if (auto why = unix_socket::untrustedDirectory(dir)) return fail(*why);

  // A socket left by an earlier run is replaced; anything else in its place is not touched.
  // Anyone may connect: the peer check decides who is served.
  state->path = dir + "/" + serviceName;
  std::string why;
  UniqueFd listening = unix_socket::listenAt(state->path, 0666, SOMAXCONN, &why);
  if (!listening.ok()) return fail(why);
  struct stat bound {};
  if (::lstat(state->path.c_str(), &bound) != 0) {
    ::unlink(state->path.c_str());
    return fail(std::string("cannot read the socket: ") + std::strerror(errno));
  }
  // Accepted sockets take credentials on from here.
  if (!enablePassCred(listening.get())) {
    ::unlink(state->path.c_str());
    return fail("cannot receive credentials");
  }
  state->listenFd = listening.release();
  ::fcntl(state->listenFd, F_SETFL, ::fcntl(state->listenFd, F_GETFL) | O_NONBLOCK);
  state->socketDevice = bound.st_dev;
  state->socketInode = bound.st_ino;
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->watch = state->loop->add(state->listenFd, EPOLLIN, state);
  }
  if (state->watch == 0) {
    ::unlink(state->path.c_str());
    return fail("the socket cannot be watched");
  }
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

void Listener::cancel() {
  std::vector<std::weak_ptr<Connection::Core>> peers;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    peers.swap(state_->peers);
  }
  {
    // The loop closes the listening socket; the peer it may be accepting right now is not
    // handed to the queue any more.
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->loop->remove(state_->watch, state_->listenFd);
    state_->watch = 0;
    state_->closedByLoop = true;
  }
  // Only our own socket: another instance may have bound the name since.
  struct stat st {};
  if (::lstat(state_->path.c_str(), &st) == 0 && st.st_dev == state_->socketDevice &&
      st.st_ino == state_->socketInode) {
    ::unlink(state_->path.c_str());
  }
  for (auto& weak : peers) {
    if (auto core = weak.lock()) {
      std::lock_guard<std::mutex> guard(core->mutex);
      core->closeLocked(ErrorKind::Invalid, "connection cancelled");
    }
  }
}

}  // namespace platform::xpc
