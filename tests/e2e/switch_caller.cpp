// A caller of the login window's switch, run by the end-to-end tests as other users:
//   switch_caller switch <framework>
//     opens the login framework at <framework>, calls SACSwitchToLoginWindow once and prints
//     "result=<what it returned>";
//   switch_caller hold <socket> <count> [trickle]
//     keeps <count> connections open to the switch socket (making a new one whenever the login
//     window closes one) and, with "trickle", sends each of them the request but its last byte, one
//     byte a second, so that no request ever ends; prints "ready" after the first round and goes on
//     until its standard input closes.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUnfinished = "switch";  // the request without its line break

int callSwitch(const char* framework) {
  void* handle = dlopen(framework, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    std::printf("result=no framework\n");
    return 1;
  }
  auto call = reinterpret_cast<int (*)()>(dlsym(handle, "SACSwitchToLoginWindow"));
  if (call == nullptr) return 1;
  std::printf("result=%d\n", call());
  return 0;
}

int connectNonBlocking(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A full backlog refuses at once instead of holding this caller.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int hold(const std::string& path, size_t count, bool trickle) {
  struct Slot {
    int fd = -1;
    size_t sent = 0;
  };
  std::vector<Slot> slots(count);
  bool announced = false;
  while (true) {
    for (Slot& slot : slots) {
      if (slot.fd >= 0) {
        // Closed by the login window: its end shows as readable.
        pollfd p{slot.fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
          close(slot.fd);
          slot = Slot{};
        }
      }
      if (slot.fd < 0) slot.fd = connectNonBlocking(path);
      if (slot.fd >= 0 && trickle && slot.sent < kUnfinished.size()) {
        if (send(slot.fd, kUnfinished.data() + slot.sent, 1, MSG_NOSIGNAL) == 1) ++slot.sent;
      }
    }
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
    // The pace of an attacker, not a wait of the test: a second between bytes.
    pollfd input{0, POLLIN, 0};
    if (poll(&input, 1, 1000) == 1) {
      char byte;
      if (read(0, &byte, 1) <= 0) return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc >= 2 ? argv[1] : "";
  if (mode == "switch" && argc == 3) return callSwitch(argv[2]);
  if (mode == "hold" && (argc == 4 || (argc == 5 && std::string_view(argv[4]) == "trickle"))) {
    return hold(argv[2], static_cast<size_t>(std::strtoul(argv[3], nullptr, 10)), argc == 5);
  }
  std::fprintf(stderr, "usage: switch_caller switch FRAMEWORK | hold SOCKET COUNT [trickle]\n");
  return 64;
}
