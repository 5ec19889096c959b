/*
 * Checks passwords against the directory node with throttling, and offers that check to other
 * processes over a Unix socket. The client sends one origin byte, then name and password, each
 * behind a 4-byte length, and reads back 'y' or 'n'. On the server an accept thread admits callers
 * by their uid and gives each a worker thread, which reads the request and asks the shared
 * PasswordChecker. A pipe wakes the accept loop and the workers' reads when the server stops. A
 * connection closed without an answer means no verdict, which the client reports as nullopt.
 */
#include "platform/directory/password_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/base/fd.h"
#include "platform/base/paths.h"
#include "platform/base/unix_socket.h"

namespace platform::directory {
namespace {

// Converts A to Z only, whatever the locale, so "Ghost" and "GHOST" share one throttle entry.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads exactly `size` bytes before `deadline`; false when the peer is gone or too slow, or
// `wakeFd` (when given) becomes readable.
bool readExactly(int fd, char* data, size_t size, std::chrono::steady_clock::time_point deadline,
                 int wakeFd = -1) {
  size_t got = 0;
  while (got < size) {
    // Worked out anew on each pass, so a peer that sends byte by byte cannot stretch the deadline.
    // Less than a millisecond left rounds down to 0 and counts as too late.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A wake-up wins even when data is waiting, so stopping does not depend on what the peer
    // sends.
    if (n <= 0 || (wakeFd >= 0 && p[1].revents != 0)) return false;
    ssize_t r = ::read(fd, data + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One length-prefixed field of at most `limit` bytes.
bool readField(int fd, std::string& out, size_t limit,
               std::chrono::steady_clock::time_point deadline, int wakeFd) {
  unsigned char prefix[4];
  if (!readExactly(fd, reinterpret_cast<char*>(prefix), 4, deadline, wakeFd)) return false;
  // Most significant byte first: 0, 0, 1, 2 means 258. The limit is checked before memory is set
  // aside for the field.
  uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                    (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  if (length > limit) return false;
  out.assign(length, '\0');
  return readExactly(fd, out.data(), length, deadline, wakeFd);
}

// The counterpart of readField: "alice" becomes 0, 0, 0, 5 and then its five bytes.
void appendField(std::string& out, std::string_view field) {
  uint32_t n = static_cast<uint32_t>(field.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(field);
}

// Passwords do not stay in memory after their check.
void forget(std::string& secret) {
  // Clearing alone only resets the length, and the compiler could drop a plain memset;
  // explicit_bzero stays.
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

PasswordChecker::PasswordChecker(const DirectoryNode& node, const Clock& clock)
    : node_(node), accounts_(clock), unknown_(clock, kRemembered) {}

bool PasswordChecker::check(std::string_view name, std::string_view password,
                            PasswordOrigin origin) {
  auto record = name.empty() ? std::nullopt : node_.findUser(name);
  // The short name is the key, so attempts through "ALICE" or an alias count against the same
  // account.
  const std::string key = record ? record->name : lowerAscii(name);
  auto& throttle = record ? accounts_ : unknown_;
  const bool typed = origin == PasswordOrigin::typed;
  // A password handed back neither asks the throttle nor resets it; only typed ones do.
  const bool waiting = typed && !throttle.begin(key);
  // The slow hash runs in a wait too: an account that waits answers no as late as one that does
  // not.
  const bool ok = node_.verifyPassword(record ? std::string_view(record->name) : name, password);
  // During a wait even the right password gets no, and it does not count as a success.
  if (waiting) return false;
  if (ok && typed) throttle.succeeded(key);
  return ok;
}

PasswordCheckServer::PasswordCheckServer(PasswordChecker& checker, const DirectoryNode& node)
    : PasswordCheckServer(checker, node, Limits{}) {}

PasswordCheckServer::PasswordCheckServer(PasswordChecker& checker, const DirectoryNode& node,
                                         Limits limits)
    : checker_(checker), node_(node), limits_(limits) {}

// Destroying a std::thread that is still joinable would end the program.
PasswordCheckServer::~PasswordCheckServer() { stop(); }

bool PasswordCheckServer::start(const std::string& socketPath, std::string* error) {
  // The mode lets accounts other than root connect; admitted() then decides by uid.
  UniqueFd listener = unix_socket::listenAt(socketPath, 0666, 16, error);
  if (!listener.ok()) return false;
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    if (error != nullptr) *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::unlink(socketPath.c_str());
    return false;
  }
  socketPath_ = socketPath;
  listenFd_ = listener.release();
  // Started last, because the loop uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void PasswordCheckServer::stop() {
  if (!thread_.joinable()) return;
  // The byte stays in the pipe: the accept loop and every worker's read see it.
  (void)!::write(wakeFds_[1], "x", 1);
  thread_.join();
  // Only the accept thread touches workers_ until it is joined, so no lock is needed. The
  // descriptors are closed after this, as workers still poll the pipe.
  reap(true);
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;
  ::unlink(socketPath_.c_str());
}

bool PasswordCheckServer::admitted(uid_t uid) const {
  if (uid == 0) return true;
  // Looked up for each connection, so a changed record takes effect without a restart; without a
  // record only root is admitted.
  auto agent = node_.findUser(kAgentAccount);
  return agent && agent->uid != 0 && agent->uid == uid;
}

size_t PasswordCheckServer::reap(bool all) {
  size_t serving = 0;
  for (auto it = workers_.begin(); it != workers_.end();) {
    // `done` is set as a worker's last step, so joining a finished one hardly waits. With `all`
    // the join waits for running ones too, and the result is 0.
    if (all || it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++serving;
      ++it;
    }
  }
  return serving;
}

void PasswordCheckServer::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    UniqueFd fd(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.ok()) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, so the caller cannot choose the uid it is judged by.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !admitted(peer.uid)) {
      continue;  // closed without an answer
    }
    if (reap(false) >= limits_.connections) continue;  // as many as are served at once
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // The thread owns the descriptor. If it cannot be started, the closure is destroyed and the
      // connection closes.
      std::thread worker([this, done, owned = std::move(fd)] {
        serve(owned.get());
        done->store(true);
      });
      workers_.push_back({std::move(worker), std::move(done)});
    } catch (const std::system_error&) {
      // No thread to be had: this caller goes unanswered, as one beyond the bound does.
    }
  }
}

void PasswordCheckServer::serve(int fd) {
  // One deadline covers reading the whole request, not each field.
  const auto deadline = std::chrono::steady_clock::now() + limits_.requestTime;
  char origin = 0;
  std::string name;
  std::string password;
  if (readExactly(fd, &origin, 1, deadline, wakeFds_[0]) &&
      (origin == char(PasswordOrigin::typed) || origin == char(PasswordOrigin::handedBack)) &&
      readField(fd, name, kMaxCheckedName, deadline, wakeFds_[0]) &&
      readField(fd, password, kMaxCheckedPassword, deadline, wakeFds_[0])) {
    bool ok = checker_.check(name, password, PasswordOrigin(origin));
    writeAll(fd, ok ? "y" : "n");
  }
  // Also reached when reading broke off, so a partly received password is wiped too.
  forget(password);
}

std::optional<bool> checkPasswordWithService(std::string_view name, std::string_view password,
                                             PasswordOrigin origin,
                                             std::chrono::milliseconds timeout) {
  // The server would drop such a request without a verdict; here it is a plain no.
  if (name.size() > kMaxCheckedName || password.size() > kMaxCheckedPassword) return false;
  std::string dir = runDir();
  if (unix_socket::untrustedDirectory(dir)) return std::nullopt;
  UniqueFd fd = unix_socket::connectTo(dir + "/" + std::string(kPasswordCheckSocket));
  if (!fd.ok()) return std::nullopt;
  ucred peer{};
  socklen_t length = sizeof peer;
  // The password is sent only after the other end has proved to run as root.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
    return std::nullopt;
  }
  std::string request(1, char(origin));
  appendField(request, name);
  appendField(request, password);
  bool sent = writeAll(fd.get(), request);
  forget(request);
  if (!sent) return std::nullopt;
  char answer = 0;
  // The timeout starts once the request is sent, and has to leave room for the slow hash.
  if (!readExactly(fd.get(), &answer, 1, std::chrono::steady_clock::now() + timeout)) {
    return std::nullopt;
  }
  if (answer != 'y' && answer != 'n') return std::nullopt;
  return answer == 'y';
}

}  // namespace platform::directory
