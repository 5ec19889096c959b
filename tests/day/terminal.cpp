// ziruvod-day-terminal: a terminal in a person's session for the day, started by the login window
// among the session's agents, so that what it runs is the person's, in their audit session.
//
//   ziruvod-day-terminal SOCKET
//
// Serves SOCKET (a Unix stream socket only its user and root can reach), one command at a time:
// the client sends the command's arguments, each ended by a NUL byte, and closes its writing side;
// the command runs with no input, its output and errors go back on the connection, then one last
// line "exit=<status>" (128 + the signal when a signal ended it).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> readCommand(int fd) {
  std::string request;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    request.append(buffer, static_cast<size_t>(n));
    if (request.size() > (1u << 20)) return {};
  }
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t end; (end = request.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(request.substr(start, end - start));
  }
  return args;
}

void run(int fd) {
  std::vector<std::string> args = readCommand(fd);
  int status = 127;
  if (!args.empty()) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int none = ::open("/dev/null", O_RDONLY);
      ::dup2(none, STDIN_FILENO);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(errno));
      ::_exit(127);
    }
    int raw = 0;
    if (pid > 0) {
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
  }
  std::string last = "\nexit=" + std::to_string(status) + "\n";
  (void)!::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ziruvod-day-terminal SOCKET\n");
    return 64;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) return 1;
  std::strcpy(address.sun_path, argv[1]);
  ::unlink(argv[1]);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::umask(077);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    std::perror("ziruvod-day-terminal");
    return 1;
  }
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // Only the session's own user and root may type here.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
        (peer.uid == 0 || peer.uid == ::getuid())) {
      run(fd);
    }
    ::close(fd);
  }
}
