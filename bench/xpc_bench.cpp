// Message services against the bare Unix-socket floor, measured in the same run, in alternating
// rounds, so every figure is a ratio to what the machine does at that moment:
//  - connect + request + reply + close: a new connection, one request and its reply, then cancel,
//    the way a per-request client (the plug-in, the overlay) works, with every peer check on both
//    sides. Floor: a plain socket doing the same between two processes (and the same with the
//    server's peer check: SO_PEERCRED and a stat of the peer's executable). Goal: ≤ 3× the floor.
//  - 64 clients, each on its own connection, sending requests back to back. Floor: 64 bare
//    ping-pong pairs between two processes. Goal: ≥ 0.5× the floor, no errors.
// The service runs in a process of its own, as the daemon does; both servers are children of
// this program and end with it. Optional arguments: rounds (default 5), connections per round
// (default 2000).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"
#include "testing/support/temp_root.h"

namespace {

using platform::xpc::Connection;
using platform::xpc::Event;
using platform::xpc::Message;
using Clock = std::chrono::steady_clock;

const std::string kService = "com.ziruvod.identity.agent";
const std::string kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and identifier "
    "\"com.ziruvod.zuzudaz\"";
// About the sizes of the service's status request and reply frames.
constexpr size_t kRequestBytes = 64;
constexpr size_t kReplyBytes = 128;
constexpr int kClients = 64;
constexpr int kEach = 500;

std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

bool readExactly(int s, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(s, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeExactly(int s, const char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(s, buffer + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int listenOn(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, SOMAXCONN) != 0) {
    std::perror("bare listen");
    std::_Exit(1);
  }
  return s;
}

int connectTo(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
  if (s >= 0) ::close(s);
  return -1;
}

// The floor's server: one request and one reply per connection, handled on the accepting thread;
// with `peerCheck`, the peer is looked at first the way a careful server would.
[[noreturn]] void serveOneShot(int listening, bool peerCheck) {
  char request[kRequestBytes];
  char reply[kReplyBytes] = {};
  while (true) {
    int s = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    bool ok = true;
    if (peerCheck) {
      ucred cred{};
      socklen_t length = sizeof cred;
      struct stat st {};
      ok = ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           ::stat(("/proc/" + std::to_string(cred.pid) + "/exe").c_str(), &st) == 0;
    }
    if (ok && readExactly(s, request, sizeof request)) writeExactly(s, reply, sizeof reply);
    ::close(s);
  }
}

// The floor's ping-pong server: a thread per connection answering each request until the end.
[[noreturn]] void servePingPong(int listening) {
  while (true) {
    int s = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) continue;
    std::thread([s] {
      char request[kRequestBytes];
      char reply[kReplyBytes] = {};
      while (readExactly(s, request, sizeof request) && writeExactly(s, reply, sizeof reply)) {
      }
      ::close(s);
    }).detach();
  }
}

// The service run the way the daemon runs its services: requirement on each peer, decoding on
// the listener queue, the handler on a concurrent work queue, the reply made from the request.
class Service {
 public:
  Service() {
    listener_ = platform::xpc::Listener::create(
        kService, queue_, [this](std::shared_ptr<Connection> peer) { accept(std::move(peer)); });
  }
  ~Service() {
    if (listener_) listener_->cancel();
  }
  bool ok() const { return listener_ != nullptr; }

 private:
  void accept(std::shared_ptr<Connection> peer) {
    if (peer->setPeerRequirement(kRequirement) != 0) {
      peer->cancel();
      return;
    }
    std::weak_ptr<Connection> weak = peer;
    peer->setEventHandler([this, weak](const Event& event) {
      const auto* message = std::get_if<Message>(&event);
      auto peer = weak.lock();
      if (message == nullptr || !peer) return;
      auto request = platform::xpc::decode(*message);
      work_.async([peer, request, m = *message] {
        auto reply = m.createReply();
        if (!reply) return;
        reply->setString("ok", "true");
        reply->setString("state", "idle");
        reply->setString("cmd", request.count("cmd") ? request.at("cmd") : "");
        peer->send(*reply);
      });
    });
    peer->resume();
  }

  platform::dispatch::ConcurrentQueue work_{"com.ziruvod.identity.xpc.work"};
  platform::dispatch::SerialQueue queue_{kService};
  std::shared_ptr<platform::xpc::Listener> listener_;
};

// A child that serves until `lifeline` closes (this program ended), then exits.
template <typename Serve>
pid_t startChild(int lifelineRead, int lifelineWrite, Serve serve) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(lifelineWrite);
  serve(lifelineRead);
  std::_Exit(0);
}

void waitForLifeline(int lifeline) {
  char c;
  while (::read(lifeline, &c, 1) < 0 && errno == EINTR) {
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Median microseconds of a bare connect + request + reply + close.
double bareConnect(const std::string& path, int count, int& errors) {
  std::vector<double> micros;
  char request[kRequestBytes] = {};
  char reply[kReplyBytes];
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    int s = connectTo(path);
    bool ok =
        s >= 0 && writeExactly(s, request, sizeof request) && readExactly(s, reply, sizeof reply);
    if (s >= 0) ::close(s);
    micros.push_back(microsSince(start));
    if (!ok) ++errors;
  }
  return median(micros);
}

double serviceConnect(int count, int& errors) {
  const Message request = platform::xpc::encode({{"cmd", "status"}});
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto connection = Connection::createClient(kService, kRequirement);
    connection->setEventHandler([](const Event&) {});
    connection->resume();
    Event reply = connection->sendWithReplySync(request, std::chrono::seconds(30));
    connection->cancel();
    micros.push_back(microsSince(start));
    if (!std::holds_alternative<Message>(reply)) ++errors;
  }
  return median(micros);
}

// Replies per second of kClients threads each sending kEach requests back to back.
template <typename RoundTrip>
double throughput(RoundTrip roundTrip) {
  std::latch start(kClients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < kEach; ++k) roundTrip(i);
    });
  }
  const auto begin = Clock::now();
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return seconds > 0 ? kClients * kEach / seconds : 0;
}

double barePingPong(const std::string& path, std::atomic<int>& errors) {
  std::vector<int> sockets;
  for (int i = 0; i < kClients; ++i) sockets.push_back(connectTo(path));
  const double rate = throughput([&](int i) {
    char request[kRequestBytes] = {};
    char reply[kReplyBytes];
    if (sockets[i] < 0 || !writeExactly(sockets[i], request, sizeof request) ||
        !readExactly(sockets[i], reply, sizeof reply)) {
      ++errors;
    }
  });
  for (int s : sockets) {
    if (s >= 0) ::close(s);
  }
  return rate;
}

double serviceClients(std::atomic<int>& errors) {
  std::vector<std::shared_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = Connection::createClient(kService, kRequirement);
    c->setEventHandler([](const Event&) {});
    c->resume();
    clients.push_back(c);
  }
  const Message request = platform::xpc::encode({{"cmd", "status"}});
  const double rate = throughput([&](int i) {
    if (!std::holds_alternative<Message>(
            clients[i]->sendWithReplySync(request, std::chrono::seconds(30)))) {
      ++errors;
    }
  });
  for (auto& c : clients) c->cancel();
  return rate;
}

bool waitForSocket(const std::string& path) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    int s = connectTo(path);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int connections = argc > 2 ? std::max(10, std::atoi(argv[2])) : 2000;

  auto root = std::make_unique<testing_support::TempRoot>();
  root->writeFile("/etc/ziruvod/code-identities.json",
                  "{\"" + selfExe() +
                      "\": {\"identifier\": \"com.ziruvod.zuzudaz\", \"teamOU\": \"D8AV2IZU4D\", "
                      "\"anchor\": \"developer\"}}");
  const std::string oneShot = root->runDir() + "/bare-one-shot";
  const std::string checked = root->runDir() + "/bare-checked";
  const std::string pingPong = root->runDir() + "/bare-ping-pong";

  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return 1;
  // Both children start before this process has a thread of its own.
  const pid_t bare = startChild(lifeline[0], lifeline[1], [&](int life) {
    const int a = listenOn(oneShot), b = listenOn(checked), c = listenOn(pingPong);
    std::thread([a] { serveOneShot(a, false); }).detach();
    std::thread([b] { serveOneShot(b, true); }).detach();
    std::thread([c] { servePingPong(c); }).detach();
    waitForLifeline(life);
    std::_Exit(0);
  });
  const pid_t service = startChild(lifeline[0], lifeline[1], [&](int life) {
    auto instance = std::make_unique<Service>();
    if (!instance->ok()) std::_Exit(1);
    waitForLifeline(life);
    instance.reset();
  });
  ::close(lifeline[0]);

  int status = 0;
  if (!waitForSocket(oneShot) || !waitForSocket(checked) || !waitForSocket(pingPong) ||
      !waitForSocket(root->runDir() + "/" + kService)) {
    std::fprintf(stderr, "the servers did not start\n");
    status = 1;
  }

  std::vector<double> floorConnect, checkedConnect, xpcConnect, floorRate, xpcRate;
  int connectErrors = 0;
  std::atomic<int> rateErrors{0};
  for (int round = 0; status == 0 && round < rounds; ++round) {
    floorConnect.push_back(bareConnect(oneShot, connections, connectErrors));
    checkedConnect.push_back(bareConnect(checked, connections, connectErrors));
    xpcConnect.push_back(serviceConnect(connections, connectErrors));
    floorRate.push_back(barePingPong(pingPong, rateErrors));
    xpcRate.push_back(serviceClients(rateErrors));
    std::printf(
        "round %d: connect+request+reply+close bare %.1f us, bare+peer check %.1f us, service "
        "%.1f us; %d clients bare %.0f/s, service %.0f/s\n",
        round + 1, floorConnect.back(), checkedConnect.back(), xpcConnect.back(), kClients,
        floorRate.back(), xpcRate.back());
    std::fflush(stdout);
  }

  ::close(lifeline[1]);
  ::waitpid(bare, nullptr, 0);
  ::waitpid(service, nullptr, 0);
  root.reset();
  if (status != 0) return status;

  const double floor = median(floorConnect), service1 = median(xpcConnect);
  const double rateFloor = median(floorRate), rate = median(xpcRate);
  const double connectRatio = service1 / floor, rateRatio = rate / rateFloor;
  std::printf("\nmedians of %d rounds (%d connections, %d clients x %d requests each):\n", rounds,
              connections, kClients, kEach);
  std::printf("  bare connect+request+reply+close          %8.1f us\n", floor);
  std::printf("  bare, with the server's peer check        %8.1f us  (%.2fx)\n",
              median(checkedConnect), median(checkedConnect) / floor);
  std::printf("  service, every peer check                 %8.1f us  (%.2fx)  goal <= 3x: %s\n",
              service1, connectRatio, connectRatio <= 3.0 ? "met" : "NOT met");
  std::printf("  %d bare ping-pong pairs                   %8.0f replies/s\n", kClients, rateFloor);
  std::printf(
      "  %d service clients                        %8.0f replies/s (%.2fx)  goal >= 0.5x: %s\n",
      kClients, rate, rateRatio, rateRatio >= 0.5 ? "met" : "NOT met");
  std::printf("  errors: %d connect, %d throughput\n", connectErrors, rateErrors.load());
  return connectErrors == 0 && rateErrors.load() == 0 ? 0 : 1;
}
