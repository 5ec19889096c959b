#include "platform/loginwindow/switch_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/authorization/engine.h"
#include "platform/base/unix_socket.h"
#include "platform/loginwindow/login_framework.h"
#include "platform/loginwindow/login_window.h"
#include "platform/system/system_info.h"

namespace platform::loginwindow {
namespace {

// How often the deadlines are looked at while a request is under way.
constexpr int kTickMillis = 100;
// Room for every connection the admitted callers may hold at once, and not much more: under a
// flood of connections that are refused, a deeper queue only makes an admitted caller wait
// behind more of them once it is in.
constexpr int kBacklog = 16;
// The switch is what locks the screen: it runs above any unprivileged process, so that one
// user's many processes do not out-weigh it in the scheduler and keep its queue full.
constexpr int kNice = -10;
// Connections taken per turn, so that a flood of them never keeps the requests under way unread.
constexpr int kAcceptsPerTurn = 32;

struct Caller {
  UniqueFd fd;
  uid_t uid = 0;
  Clock::TimePoint deadline;
  std::string request;
};

// A file as lstat saw it, to tell whether it changed since its content was read.
struct Stamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::pair<time_t, long> modified;
  std::pair<time_t, long> changed;
  bool operator==(const Stamp&) const = default;
};

// nullopt when what the file holds now cannot be told from its stamp: it cannot be looked at, or
// it changed within the clock tick of the look, and a second change in that tick could leave
// every field as it was. Any change after the look gets a later change time.
std::optional<Stamp> stampOf(const std::string& path) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Stamp{};
    return std::nullopt;
  }
  const std::pair<time_t, long> changed{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  if (changed >= std::pair<time_t, long>{now.tv_sec, now.tv_nsec}) return std::nullopt;
  return Stamp{true,   st.st_dev, st.st_ino, st.st_size, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
               changed};
}

// Who besides root may connect: the agent account and the person at the console, as the files
// that say so said when they last changed. Refusing a connection reads neither file, so a
// flood of connections from someone who may not ask is taken and closed as fast as it comes and
// never keeps the queue full against those who may.
class Admission {
 public:
  explicit Admission(const directory::DirectoryNode& directory)
      : directory_(directory),
        recordsFile_(directory.recordsFile()),
        consoleFile_(consoleUserFile()) {}

  // Looks at the files again, reading only those that changed since they were read.
  void refresh() {
    auto records = recordsFile_ ? stampOf(*recordsFile_) : std::nullopt;
    if (!records || records != recordsSeen_) {
      auto user = directory_.findUser(authorization::kAgentAccount);
      agent_ = user ? std::optional<uid_t>(user->uid) : std::nullopt;
      recordsSeen_ = records;
    }
    auto console = stampOf(consoleFile_);
    if (!console || console != consoleSeen_) {
      auto user = system::LocalSystemInfo().consoleUser();
      console_ = user ? std::optional<uid_t>(user->uid) : std::nullopt;
      consoleSeen_ = console;
    }
  }

  // Whether `uid` may ask, as the files said when they were last looked at.
  bool mayConnect(uid_t uid) const { return uid == 0 || uid == agent_ || uid == console_; }

 private:
  const directory::DirectoryNode& directory_;
  const std::optional<std::string> recordsFile_;
  const std::string consoleFile_;
  std::optional<Stamp> recordsSeen_;
  std::optional<Stamp> consoleSeen_;
  std::optional<uid_t> agent_;
  std::optional<uid_t> console_;
};

}  // namespace

SwitchServer::SwitchServer(Clock& clock, const directory::DirectoryNode& directory,
                           Handler& handler)
    : clock_(clock), directory_(directory), handler_(handler) {}

SwitchServer::~SwitchServer() { stop(); }

bool SwitchServer::listen(const std::string& path, std::string* error) {
  UniqueFd listening = unix_socket::listenAt(path, 0666, kBacklog, error);
  if (!listening.ok()) return false;
  struct stat st {};
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (::lstat(path.c_str(), &st) != 0 || !wake.ok() ||
      ::fcntl(listening.get(), F_SETFL, O_NONBLOCK) != 0) {
    if (error != nullptr) *error = "cannot serve " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  path_ = path;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  listenFd_ = std::move(listening);
  wakeFd_ = std::move(wake);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void SwitchServer::stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
  thread_.join();
  listenFd_.reset();
  wakeFd_.reset();
  // A login window started since may have put its own socket at the path.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

bool SwitchServer::admitted(uid_t uid) const {
  Admission now(directory_);
  now.refresh();
  return now.mayConnect(uid);
}

void SwitchServer::serve() {
  // Left as it is without the privilege to raise it.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
  Admission admission(directory_);
  std::vector<Caller> callers;
  std::map<uid_t, size_t> perUid;
  auto drop = [&](size_t i) {
    if (--perUid[callers[i].uid] == 0) perUid.erase(callers[i].uid);
    callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (true) {
    std::vector<pollfd> fds{{wakeFd_.get(), POLLIN, 0}, {listenFd_.get(), POLLIN, 0}};
    for (const Caller& caller : callers) fds.push_back({caller.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), callers.empty() ? -1 : kTickMillis) < 0 && errno != EINTR) {
      return;
    }
    if (fds[0].revents != 0) return;

    // Each caller's bytes as they come; a whole request is answered at once.
    for (size_t i = callers.size(); i-- > 0;) {
      if (fds[i + 2].revents == 0) continue;
      Caller& caller = callers[i];
      char buffer[16];
      ssize_t got = ::recv(caller.fd.get(), buffer, kSwitchRequest.size() - caller.request.size(),
                           MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        drop(i);
        continue;
      }
      caller.request.append(buffer, static_cast<size_t>(got));
      if (!kSwitchRequest.starts_with(caller.request)) {
        drop(i);
        continue;
      }
      if (caller.request.size() < kSwitchRequest.size()) continue;
      // Admitted when it connected, but the console may have changed hands since: whoever asks
      // must still be one who may when the switch would happen.
      if (!admitted(caller.uid)) {
        drop(i);
        continue;
      }
      if (handler_.switchRequested()) {
        // The answer fits any socket's buffer: it never waits for the caller.
        ::send(caller.fd.get(), kSwitchDone.data(), kSwitchDone.size(),
               MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      drop(i);
    }

    // A request must be whole within its time, however its bytes trickle in.
    const auto now = clock_.now();
    for (size_t i = callers.size(); i-- > 0;) {
      if (now >= callers[i].deadline) drop(i);
    }

    if (fds[1].revents == 0) continue;
    // Who may connect is looked at once a turn, when someone besides root connects.
    bool looked = false;
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
      UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.ok()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) continue;
      if (peer.uid != 0 && !looked) {
        admission.refresh();
        looked = true;
      }
      // Anyone else, or one more of a uid that holds enough, is closed without an answer.
      auto held = perUid.find(peer.uid);
      if (!admission.mayConnect(peer.uid) ||
          (held != perUid.end() && held->second >= kConnectionsPerUid)) {
        continue;
      }
      ++perUid[peer.uid];
      callers.push_back(Caller{std::move(fd), peer.uid, clock_.now() + kRequestTime, {}});
    }
  }
}

}  // namespace platform::loginwindow
