// A caller of the login window's switch, run by the end-to-end tests as other users:
//   switch_caller switch <framework>
//     opens the login framework at <framework>, calls SACSwitchToLoginWindow once and prints
//     "result=<what it returned>";
//   switch_caller hold <socket> <count> [trickle]
//     keeps <count> connections open to the switch socket (making a new one whenever the login
//     window closes one) and, with "trickle", sends each of them the request but its last byte, one
//     byte a second, so that no request ever ends; prints "ready" after the first round and goes on
//     until its standard input closes;
//   switch_caller halves <socket>
//     connects, sends the first half of the request and prints "half"; sends the rest once a line
//     comes on its standard input, and prints "answer=<what the login window said>" ("answer="
//     when it closed the connection without a word);
//   switch_caller flood <socket>
//     connects to the switch socket and closes the connection at once, again and again as fast
//     as it can, never waiting for room in the login window's queue; prints "ready" after its
//     first try and goes on until its standard input closes.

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

int flood(const std::string& path) {
  for (unsigned round = 0;; ++round) {
    int fd = connectNonBlocking(path);
    if (fd >= 0) close(fd);
    if (round == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    // Now and then, not to slow the flood: it ends with its standard input.
    if (round % 256 == 0) {
      pollfd input{0, POLLIN, 0};
      char byte;
      if (poll(&input, 1, 0) == 1 && read(0, &byte, 1) <= 0) return 0;
    }
  }
}

int halves(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  const std::string request = std::string(kUnfinished) + "\n";
  const size_t half = request.size() / 2;
  if (send(fd, request.data(), half, MSG_NOSIGNAL) != static_cast<ssize_t>(half)) return 2;
  std::printf("half\n");
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) == 1 && byte != '\n') {
  }
  const size_t rest = request.size() - half;
  if (send(fd, request.data() + half, rest, MSG_NOSIGNAL) != static_cast<ssize_t>(rest)) {
    return 3;
  }
  std::string answer;
  char buffer[16];
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<size_t>(got));
  }
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  std::printf("answer=%s\n", answer.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc >= 2 ? argv[1] : "";
  if (mode == "switch" && argc == 3) return callSwitch(argv[2]);
  if (mode == "hold" && (argc == 4 || (argc == 5 && std::string_view(argv[4]) == "trickle"))) {
    return hold(argv[2], static_cast<size_t>(std::strtoul(argv[3], nullptr, 10)), argc == 5);
  }
  if (mode == "halves" && argc == 3) return halves(argv[2]);
  if (mode == "flood" && argc == 3) return flood(argv[2]);
  std::fprintf(stderr,
               "usage: switch_caller switch FRAMEWORK | hold SOCKET COUNT [trickle] | halves "
               "SOCKET | flood SOCKET\n");
  return 64;
}
