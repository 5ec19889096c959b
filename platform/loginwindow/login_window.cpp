#include "platform/loginwindow/login_window.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/log/log.h"
#include "platform/loginwindow/login_framework.h"
#include "platform/system/system_info.h"

namespace platform::loginwindow {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("loginwindow");
  return instance;
}

// A failed sign-in is followed by the next one after this pause, so an engine that is down is
// not asked in a tight loop.
constexpr std::chrono::seconds kRetryPause{1};
constexpr int kRequestMillis = 5000;
constexpr const char* kLoginRight = "system.login.console";

bool writeConsole(const std::string& line) {
  AtomicWriteOptions options;
  options.mode = 0644;
  options.owner = 0;
  options.group = 0;
  std::string error;
  std::string file = consoleUserFile();
  if (!ensureDirectory(file.substr(0, file.rfind('/')), 0755, 0, 0, &error) ||
      !writeFileAtomic(file, line, options, &error)) {
    logger().error("cannot record the console user: %{public}s", {error});
    return false;
  }
  return true;
}

}  // namespace

std::string consoleUserFile() { return systemPath("/var/run/ziruvod-console-user"); }

bool writeConsoleUser(std::string_view name, uint32_t uid) {
  return writeConsole(std::string(name) + " " + std::to_string(uid) + "\n");
}

bool writeLoginWindowAtConsole() { return writeConsole("loginwindow 0\n"); }

LoginWindow::LoginWindow(const directory::DirectoryNode& directory) : directory_(directory) {}

LoginWindow::~LoginWindow() {
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

OSStatus LoginWindow::signIn() {
  AuthorizationRef authorization = nullptr;
  OSStatus status =
      AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization);
  if (status != errAuthorizationSuccess) return status;
  AuthorizationItem item{kLoginRight, 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  status = AuthorizationCopyRights(
      authorization, &rights, nullptr,
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, nullptr);
  std::string name;
  if (status == errAuthorizationSuccess) {
    AuthorizationItemSet* info = nullptr;
    status = AuthorizationCopyInfo(authorization, "username", &info);
    if (status == errAuthorizationSuccess && info->count == 1 && info->items[0].value != nullptr) {
      // The screens end the name with a NUL inside its length.
      std::string_view value(static_cast<const char*>(info->items[0].value),
                             info->items[0].valueLength);
      name = std::string(value.substr(0, value.find('\0')));
    }
    if (info != nullptr) AuthorizationFreeItemSet(info);
  }
  AuthorizationFree(authorization, kAuthorizationFlagDestroyRights);
  if (status != errAuthorizationSuccess) {
    logger().notice("sign-in ended: %d", {status});
    return status;
  }
  auto user = name.empty() ? std::nullopt : directory_.findUser(name);
  bool recorded = false;
  if (user) {
    // The sign-in ends the moment the user is at the console: a switch asked for as soon as the
    // console names the user must find no sign-in under way, or it would be dropped.
    std::lock_guard lock(mutex_);
    recorded = writeConsoleUser(user->name, user->uid);
    signingIn_ = false;
  }
  if (!recorded) {
    logger().error("the signed-in user could not be recorded at the console");
    return errAuthorizationInternal;
  }
  logger().notice("signed in at the console: uid %u", {user->uid});
  return errAuthorizationSuccess;
}

bool LoginWindow::listen(std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  };
  std::string path = runDir() + "/" + std::string(kSwitchSocket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return fail("the socket path is too long");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail("cannot make a socket");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // Any local user may switch to the login window, as the menu bar lets anyone do.
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listenFd_, 16) != 0) {
    return fail("cannot listen on " + path);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void LoginWindow::acceptLoop() {
  while (true) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    serveSwitch(fd);
    ::close(fd);
  }
}

void LoginWindow::serveSwitch(int fd) {
  std::string request;
  while (request.size() < kSwitchRequest.size()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kRequestMillis);
    if (n < 0 && errno == EINTR) continue;
    char buffer[16];
    ssize_t got = n > 0 ? ::read(fd, buffer, kSwitchRequest.size() - request.size()) : -1;
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }
  if (request != kSwitchRequest) return;
  {
    std::lock_guard lock(mutex_);
    // A sign-in under way already has the console.
    if (!signingIn_) {
      if (!writeLoginWindowAtConsole()) return;
      switchRequested_ = true;
      changed_.notify_all();
    }
  }
  ::send(fd, kSwitchDone.data(), kSwitchDone.size(), MSG_NOSIGNAL);
}

void LoginWindow::run() {
  system::LocalSystemInfo console;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return switchRequested_ || !console.consoleUser(); });
      switchRequested_ = false;
      signingIn_ = true;
    }
    OSStatus status = signIn();
    {
      std::unique_lock lock(mutex_);
      signingIn_ = false;
      if (status != errAuthorizationSuccess) {
        changed_.wait_for(lock, kRetryPause, [&] { return switchRequested_; });
      }
    }
  }
}

}  // namespace platform::loginwindow
