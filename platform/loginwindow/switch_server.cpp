#include "platform/loginwindow/switch_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "platform/authorization/engine.h"
#include "platform/base/unix_socket.h"
#include "platform/loginwindow/login_framework.h"
#include "platform/system/system_info.h"

namespace platform::loginwindow {
namespace {

// How often the deadlines are looked at while a request is under way.
constexpr int kTickMillis = 100;
constexpr int kBacklog = 16;
// Connections taken per turn, so that a flood of them never keeps the requests under way unread.
constexpr int kAcceptsPerTurn = 32;

struct Caller {
  UniqueFd fd;
  uid_t uid = 0;
  Clock::TimePoint deadline;
  std::string request;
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
  if (uid == 0) return true;
  auto agent = directory_.findUser(authorization::kAgentAccount);
  if (agent && agent->uid != 0 && agent->uid == uid) return true;
  auto console = system::LocalSystemInfo().consoleUser();
  return console && console->uid != 0 && console->uid == uid;
}

void SwitchServer::serve() {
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
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
      UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.ok()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      ucred peer{};
      socklen_t length = sizeof peer;
      // Anyone else, or one more of a uid that holds enough, is closed without an answer.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
          !admitted(peer.uid) || perUid[peer.uid] >= kConnectionsPerUid) {
        if (perUid[peer.uid] == 0) perUid.erase(peer.uid);
        continue;
      }
      ++perUid[peer.uid];
      callers.push_back(Caller{std::move(fd), peer.uid, clock_.now() + kRequestTime, {}});
    }
  }
}

}  // namespace platform::loginwindow
