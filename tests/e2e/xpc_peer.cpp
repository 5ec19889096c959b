// A peer process for the end-to-end tests of the message services:
//   xpc_peer request <service> <requirement> [key=value ...] [-]
//     sends one request, prints the reply as key=value lines (or error=<kind>), exits 0 (2 on
//     an error); "-" takes further key=value lines from standard input, for values that must not
//     show in the argument list;
//   xpc_peer serve <service> <requirement>
//     serves the service, answering each request with its own entries plus "pid" and "uid" of
//     the peer ("hang" gets no answer; "hold" holds the service's queue for good, after printing
//     "holding"); prints "ready" once it listens;
//   xpc_peer exec-after-request <service> <requirement> <program>
//     sends one request (prints "first=<cmd echoed>"), then execs <program> as
//     "<program> after-exec <fd>", handing it the connection's socket;
//   xpc_peer flood <service> <count>
//     opens <count> connections and sends half a frame on the first; prints "ready", then
//     "half=closed" once the service closes that one (or "half=open" after a minute);
//   xpc_peer after-exec <fd>
//     sends one request on the inherited socket and prints "after=reply" when an answer comes,
//     "after=closed" when the service closes the connection.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/dispatch/dispatch.h"
#include "platform/xpc/frame.h"
#include "platform/xpc/xpc.h"

namespace {

using platform::xpc::Connection;
using platform::xpc::Error;
using platform::xpc::ErrorKind;
using platform::xpc::Event;
using platform::xpc::Message;
using platform::xpc::StringMap;

const char* kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Interrupted:
      return "interrupted";
    case ErrorKind::Invalid:
      return "invalid";
    case ErrorKind::PeerRequirementFailed:
      return "peer-requirement-failed";
    case ErrorKind::TimedOut:
      return "timed-out";
    case ErrorKind::TooLarge:
      return "too-large";
  }
  return "unknown";
}

int request(const std::string& service, const std::string& requirement, int argc, char** argv) {
  StringMap values;
  auto add = [&values](const std::string& pair) {
    auto eq = pair.find('=');
    if (eq != std::string::npos) values[pair.substr(0, eq)] = pair.substr(eq + 1);
  };
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "-") {
      for (std::string line; std::getline(std::cin, line);) add(line);
    } else {
      add(argv[i]);
    }
  }
  auto connection = Connection::createClient(service, requirement);
  if (!connection) return 3;
  connection->setEventHandler([](const Event&) {});
  connection->resume();
  Event reply =
      connection->sendWithReplySync(platform::xpc::encode(values), std::chrono::seconds(30));
  connection->cancel();
  if (const auto* error = std::get_if<Error>(&reply)) {
    std::printf("error=%s\n", kindName(error->kind));
    return 2;
  }
  for (const auto& [k, v] : platform::xpc::decode(std::get<Message>(reply))) {
    std::printf("%s=%s\n", k.c_str(), v.c_str());
  }
  return 0;
}

int serve(const std::string& service, const std::string& requirement) {
  static platform::dispatch::ConcurrentQueue work("work");
  static platform::dispatch::SerialQueue queue(service);
  std::string error;
  auto listener = platform::xpc::Listener::create(
      service, queue,
      [requirement](std::shared_ptr<Connection> peer) {
        if (peer->setPeerRequirement(requirement) != 0) {
          peer->cancel();
          return;
        }
        std::weak_ptr<Connection> weak = peer;
        peer->setEventHandler([weak](const Event& event) {
          const auto* message = std::get_if<Message>(&event);
          auto peer = weak.lock();
          if (message == nullptr || !peer) return;
          StringMap request = platform::xpc::decode(*message);
          if (request["cmd"] == "hang") return;
          if (request["cmd"] == "hold") {
            std::printf("holding\n");
            std::fflush(stdout);
            while (true) pause();
          }
          work.async([peer, request, m = *message] {
            auto reply = m.createReply();
            if (!reply) return;
            for (const auto& [k, v] : request) reply->setString(k, v);
            reply->setString("pid", std::to_string(peer->pid()));
            reply->setString("uid", std::to_string(peer->euid()));
            peer->send(*reply);
          });
        });
        peer->resume();
      },
      {}, &error);
  if (!listener) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  platform::dispatch::parkMain();
  return 0;
}

// The one Unix socket this process holds: the connection's.
int connectionSocket() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (struct dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    struct stat st {};
    if (fd > 2 && fd != dirfd(dir) && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) found = fd;
  }
  closedir(dir);
  return found;
}

int execAfterRequest(const std::string& service, const std::string& requirement,
                     const std::string& program) {
  auto connection = Connection::createClient(service, requirement);
  if (!connection) return 3;
  connection->setEventHandler([](const Event&) {});
  connection->resume();
  Message request;
  request.setString("cmd", "before");
  Event reply = connection->sendWithReplySync(request, std::chrono::seconds(30));
  if (std::get_if<Message>(&reply) == nullptr) return 2;
  std::printf("first=%s\n", platform::xpc::decode(std::get<Message>(reply))["echo"].c_str());
  std::fflush(stdout);
  const int fd = connectionSocket();
  if (fd < 0 || fcntl(fd, F_SETFD, 0) != 0) return 4;
  std::string fdText = std::to_string(fd);
  std::string path = program;
  std::string mode = "after-exec";
  char* argv[] = {path.data(), mode.data(), fdText.data(), nullptr};
  execv(path.c_str(), argv);
  return 127;
}

int flood(const std::string& service, int count) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const std::string path = platform::runDir() + "/" + service;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 2;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return 3;
    }
    sockets.push_back(fd);
  }
  // The hello first, then the start of a request and no more.
  char hello[64];
  struct pollfd p = {sockets.front(), POLLIN, 0};
  if (poll(&p, 1, 30'000) != 1 || read(sockets.front(), hello, sizeof hello) <= 0) return 4;
  Message request;
  request.setString("cmd", "never finished");
  auto bytes = platform::xpc::detail::encodeMessage(
      request, platform::xpc::detail::FrameKind::WantsReply, 1);
  if (!bytes || write(sockets.front(), bytes->data(), bytes->size() / 2) <= 0) return 5;
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  const bool closed = poll(&p, 1, 60'000) == 1 && read(sockets.front(), &c, 1) <= 0;
  std::printf("half=%s\n", closed ? "closed" : "open");
  return 0;
}

int afterExec(int fd) {
  Message request;
  request.setString("cmd", "after");
  auto bytes = platform::xpc::detail::encodeMessage(
      request, platform::xpc::detail::FrameKind::WantsReply, 1000);
  if (!bytes || write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
    return 2;
  }
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 30'000) != 1) return 5;
  char c;
  std::printf("after=%s\n", read(fd, &c, 1) == 1 ? "reply" : "closed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "exec-after-request") {
    return execAfterRequest(argv[2], argv[3], argv[4]);
  }
  if (argc == 3 && std::string(argv[1]) == "after-exec") return afterExec(std::atoi(argv[2]));
  if (argc == 4 && std::string(argv[1]) == "flood") return flood(argv[2], std::atoi(argv[3]));
  if (argc >= 4 && std::string(argv[1]) == "request") {
    return request(argv[2], argv[3], argc - 4, argv + 4);
  }
  if (argc == 4 && std::string(argv[1]) == "serve") return serve(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: xpc_peer request|serve <service> <requirement> [key=value ...] [-]\n");
  return 64;
}
