// A peer process for the end-to-end tests of the message services:
//   xpc_peer request <service> <requirement> [key=value ...] [-]
//     sends one request, prints the reply as key=value lines (or error=<kind>), exits 0 (2 on
//     an error); "-" takes further key=value lines from standard input, for values that must not
//     show in the argument list;
//   xpc_peer serve <service> <requirement>
//     serves the service, answering each request with its own entries plus "pid" and "uid" of
//     the peer ("hang" gets no answer); prints "ready" once it listens.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/dispatch/dispatch.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "request") {
    return request(argv[2], argv[3], argc - 4, argv + 4);
  }
  if (argc == 4 && std::string(argv[1]) == "serve") return serve(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: xpc_peer request|serve <service> <requirement> [key=value ...] [-]\n");
  return 64;
}
