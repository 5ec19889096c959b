/*
 * Carries session notifications from a posting process to observers on a queue. post() sends the
 * notification's name as one datagram to a socket in the target user's session directory. A
 * SocketEventSource binds that socket, and its reader thread checks who sent each datagram, turns
 * the name back into an event and queues the matching handlers. prepareSession() has to make the
 * directory before start() can bind in it, and a post succeeds only while somebody listens.
 * DirectEventSource takes the same observers without a socket, queuing them from the caller's
 * thread.
 */
#include "platform/session_events/session_events.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/base/files.h"
#include "platform/base/paths.h"

namespace platform::session_events {
namespace {

constexpr char kSocketName[] = "events";
// Size of the receive buffer. The longest name in the table has 26 characters; a name added there
// must still fit, because datagrams that are cut off get dropped.
constexpr size_t kMaxName = 64;

// One table serves both directions, so a name that post() sends is the name the reader recognises.
// An event left out of it would get an empty name from eventName().
constexpr std::array<std::pair<SessionEvent, std::string_view>, 7> kNames = {{
    {SessionEvent::screenIsLocked, "com.apple.screenIsLocked"},
    {SessionEvent::screenIsUnlocked, "com.apple.screenIsUnlocked"},
    {SessionEvent::screensDidSleep, "screens did sleep"},
    {SessionEvent::screensDidWake, "screens did wake"},
    {SessionEvent::sessionDidResignActive, "session did resign active"},
    {SessionEvent::willSleep, "will sleep"},
    {SessionEvent::didWake, "did wake"},
}};

// Takes the reason from errno, so call it before anything else can change errno. A null `error` is
// fine. It returns false so that callers can return its result directly.
bool fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why) + ": " + std::strerror(errno);
  return false;
}

std::optional<sockaddr_un> addressOf(uid_t uid) {
  const std::string path = sessionDirectory(uid) + "/" + kSocketName;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null has to fit too, so a path exactly as long as sun_path is already refused.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

std::string_view eventName(SessionEvent event) {
  for (const auto& [value, name] : kNames) {
    if (value == event) return name;
  }
  return {};
}

std::optional<SessionEvent> parseEventName(std::string_view name) {
  for (const auto& [value, text] : kNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

void DirectEventSource::addObserver(SessionEvent event, Handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  observers_.emplace(event, std::move(handler));
}

void DirectEventSource::deliver(SessionEvent event) {
  std::vector<Handler> handlers;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Entries with equal keys keep their insertion order in a multimap, so handlers are queued in
    // the order they were added.
    auto [begin, end] = observers_.equal_range(event);
    for (auto it = begin; it != end; ++it) handlers.push_back(it->second);
  }
  // Queued after the lock is released, from copies, so mutex_ is not held during the calls into
  // the queue.
  for (auto& handler : handlers) queue_.async(std::move(handler));
}

std::string sessionDirectory(uid_t uid) { return runDir() + "/session/" + std::to_string(uid); }

bool prepareSession(uid_t uid, std::string* error) {
  const std::string dir = sessionDirectory(uid);
  std::string why;
  // The shared parent is open to all for passing through, so that each user can get to their own
  // directory; that one has mode 0700 and belongs to the user.
  if (!ensureDirectory(runDir() + "/session", 0755, 0, 0, &why) ||
      !ensureDirectory(dir, 0700, uid, 0, &why)) {
    if (error != nullptr) *error = why;
    return false;
  }
  return true;
}

bool post(uid_t uid, SessionEvent event, std::string* error) {
  auto address = addressOf(uid);
  if (!address) return fail(error, "the session's socket path is too long");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error, "cannot make a socket");
  const std::string_view name = eventName(event);
  const bool sent = ::sendto(fd, name.data(), name.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&*address),
                             sizeof *address) == static_cast<ssize_t>(name.size());
  // This comes before close(), which could overwrite the errno that explains the failure.
  if (!sent) fail(error, "nobody listens in that session");
  ::close(fd);
  return sent;
}

// Lives on the heap apart from its source, so the reader thread can hold a plain pointer to it.
// The destructor joins the thread, which keeps that pointer valid for as long as the thread runs.
struct SocketEventSource::State {
  State(uid_t u, dispatch::Queue& q) : uid(u), queue(q) {}
  // The order matters: the byte wakes the reader out of poll(), join() waits until it has left
  // read(), and only then are the descriptors closed, so the thread cannot poll a closed or reused
  // one. When start() was never called, the descriptors are still -1 and there is no thread, so
  // nothing happens.
  ~State() {
    if (wake[1] >= 0) {
      char byte = 0;
      while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    if (reader.joinable()) reader.join();
    for (int fd : {socket, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void deliver(SessionEvent event) {
    // Runs on the reader thread, while addObserver() may be adding to the same map from another
    // one.
    std::lock_guard<std::mutex> guard(mutex);
    auto [begin, end] = observers.equal_range(event);
    for (auto it = begin; it != end; ++it) queue.async(it->second);
  }

  void read() {
    while (true) {
      pollfd fds[2] = {{socket, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stopping comes first: datagrams still waiting in the socket are left unread.
      if (fds[1].revents != 0) return;
      char name[kMaxName];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{name, sizeof name};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // Does not block even if poll() reported something that yields no datagram; a blocked reader
      // would not notice the wake pipe.
      ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) continue;
      const ucred* sender = nullptr;
      // The credentials come with the datagram because start() set SO_PASSCRED. If none are found,
      // sender stays null and the datagram is dropped.
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        }
      }
      // Only the session's own user and root may speak for the session.
      if (sender == nullptr || (sender->uid != 0 && sender->uid != uid)) continue;
      // A name longer than the buffer arrives cut off and is dropped, not judged by its first 64
      // bytes.
      if ((message.msg_flags & MSG_TRUNC) != 0) continue;
      if (auto event = parseEventName(std::string_view(name, static_cast<size_t>(n)))) {
        deliver(*event);
      }
    }
  }

  const uid_t uid;
  dispatch::Queue& queue;
  std::mutex mutex;
  std::multimap<SessionEvent, Handler> observers;
  int socket = -1;
  int wake[2] = {-1, -1};
  std::thread reader;
};

SocketEventSource::SocketEventSource(uid_t uid, dispatch::Queue& queue)
    : state_(std::make_shared<State>(uid, queue)) {}

SocketEventSource::~SocketEventSource() = default;

void SocketEventSource::addObserver(SessionEvent event, Handler handler) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->observers.emplace(event, std::move(handler));
}

bool SocketEventSource::start(std::string* error) {
  // A source that is already listening stays as it is, so a second call does no harm and starts no
  // second thread.
  if (state_->socket >= 0) return true;
  const std::string dir = sessionDirectory(state_->uid);
  struct stat st {};
  // lstat() does not follow a link, so a symbolic link in the directory's place is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(error, "no session directory " + dir);
  }
  if (st.st_uid != state_->uid || (st.st_mode & 077) != 0) {
    // The failed check is no system call and sets no errno, so the reason for the message is set
    // here. A mode of 0755 ends up here, since 0755 & 077 is 055.
    errno = EPERM;
    return fail(error, dir + " is reachable by others");
  }
  auto address = addressOf(state_->uid);
  if (!address) return fail(error, "the session's socket path is too long");
  struct stat old {};
  // A socket file left by an earlier listener would make bind() fail. Anything other than a socket
  // is left in place, and bind() then reports it.
  if (::lstat(address->sun_path, &old) == 0 && S_ISSOCK(old.st_mode)) ::unlink(address->sun_path);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(error, "cannot make a socket");
  const int on = 1;
  // Posting needs write permission on the socket file, so when root listens, the file is handed to
  // the user, whose own processes could not post otherwise.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::chmod(address->sun_path, 0600) != 0 ||
      (::geteuid() == 0 && ::chown(address->sun_path, state_->uid, 0) != 0) ||
      ::pipe2(state_->wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail(error, std::string("cannot listen on ") + address->sun_path);
  }
  state_->socket = fd;
  // Started last, because the thread uses the socket and the wake pipe without taking the lock.
  state_->reader = std::thread([state = state_.get()] { state->read(); });
  return true;
}

}  // namespace platform::session_events
