#include "overlay/login_switch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "platform/loginwindow/login_framework.h"
#include "testing/support/temp_root.h"

namespace duzevizuvu {
namespace {

namespace fs = std::filesystem;
namespace lw = platform::loginwindow;

// The login window's end of the switch: takes one request and answers it.
class LoginWindowSocket {
 public:
  explicit LoginWindowSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~LoginWindowSocket() { ::close(fd_); }

  // True when a caller is waiting to be accepted.
  bool called() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // The request of the next caller within 10 s, answered as the login window does.
  std::future<std::string> takeRequest() {
    return std::async(std::launch::async, [this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return std::string("(no caller)");
      int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::string request;
      char c;
      while (request.find('\n') == std::string::npos && ::read(peer, &c, 1) == 1) request += c;
      ::send(peer, lw::kSwitchDone.data(), lw::kSwitchDone.size(), MSG_NOSIGNAL);
      ::close(peer);
      return request;
    });
  }

 private:
  int fd_ = -1;
};

TEST(LoginSwitch, CallsTheFrameworkInstalledUnderTheSystemRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the framework trusts only a root login window";
  testing_support::TempRoot root;
  fs::path installed = root.path(std::string(lw::kLoginFrameworkPath));
  fs::create_directories(installed.parent_path());
  fs::copy_file(LOGIN_FRAMEWORK_PATH, installed);
  LoginWindowSocket loginWindow(root.runDir() + "/" + std::string(lw::kSwitchSocket));
  auto request = loginWindow.takeRequest();
  FrameworkLoginSwitch().switchToLoginWindow();
  EXPECT_EQ(request.get(), std::string(lw::kSwitchRequest));
}

TEST(LoginSwitch, DoesNothingWithoutAUsableFramework) {
  testing_support::TempRoot root;
  LoginWindowSocket loginWindow(root.runDir() + "/" + std::string(lw::kSwitchSocket));
  switchToLoginWindow();  // no framework installed
  EXPECT_FALSE(loginWindow.called());
  // A file in its place that does not load.
  root.writeFile(std::string(lw::kLoginFrameworkPath), "not a shared object");
  switchToLoginWindow();
  EXPECT_FALSE(loginWindow.called());
}

}  // namespace
}  // namespace duzevizuvu
