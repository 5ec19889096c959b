// Message services on loopback Unix sockets under a temporary system root:
//  - ConnectRequestClose: a new connection, one request and its reply, then cancel, the way a
//    per-request client (the plug-in, the overlay) works. Goal: median under 200 us.
//  - Throughput64: 64 clients, each on its own connection, sending requests back to back.
//    Goal: more than 20,000 replies per second, no errors.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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

const std::string kService = "com.ziruvod.identity.agent";
const std::string kRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"D8AV2IZU4D\" and identifier "
    "\"com.ziruvod.zuzudaz\"";

std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// One service run the way the daemon runs its services: requirement on each peer, decoding on
// the listener queue, the handler on a concurrent work queue, the reply made from the request.
class Service {
 public:
  Service() {
    root_.writeFile("/etc/ziruvod/code-identities.json",
                    "{\"" + selfExe() +
                        "\": {\"identifier\": \"com.ziruvod.zuzudaz\", \"teamOU\": \"D8AV2IZU4D\", "
                        "\"anchor\": \"developer\"}}");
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

  testing_support::TempRoot root_;
  platform::dispatch::ConcurrentQueue work_{"com.ziruvod.identity.xpc.work"};
  platform::dispatch::SerialQueue queue_{kService};
  std::shared_ptr<platform::xpc::Listener> listener_;
};

// Made by main() before the benchmarks run and stopped (its temporary root removed) after them.
Service* running = nullptr;

Service& service() { return *running; }

bool isReply(const Event& event) { return std::holds_alternative<Message>(event); }

void ConnectRequestClose(benchmark::State& state) {
  if (!service().ok()) {
    state.SkipWithError("the service did not start");
    return;
  }
  const Message request = platform::xpc::encode({{"cmd", "status"}});
  std::vector<double> micros;
  int64_t errors = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto connection = Connection::createClient(kService, kRequirement);
    connection->setEventHandler([](const Event&) {});
    connection->resume();
    Event reply = connection->sendWithReplySync(request, std::chrono::seconds(30));
    connection->cancel();
    const auto end = std::chrono::steady_clock::now();
    if (!isReply(reply)) ++errors;
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(ConnectRequestClose)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void Throughput64(benchmark::State& state) {
  if (!service().ok()) {
    state.SkipWithError("the service did not start");
    return;
  }
  constexpr int kClients = 64;
  constexpr int kEach = 500;
  std::vector<std::shared_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = Connection::createClient(kService, kRequirement);
    c->setEventHandler([](const Event&) {});
    c->resume();
    clients.push_back(c);
  }
  const Message request = platform::xpc::encode({{"cmd", "status"}});
  std::atomic<int64_t> errors{0};
  int64_t replies = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::latch start(kClients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int k = 0; k < kEach; ++k) {
          if (!isReply(clients[i]->sendWithReplySync(request, std::chrono::seconds(30)))) {
            ++errors;
          }
        }
      });
    }
    const auto begin = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    replies += int64_t{kClients} * kEach;
  }
  for (auto& c : clients) c->cancel();
  state.counters["replies_per_s"] = seconds > 0 ? static_cast<double>(replies) / seconds : 0;
  state.counters["errors"] = static_cast<double>(errors.load());
}
BENCHMARK(Throughput64)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto instance = std::make_unique<Service>();
  running = instance.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  running = nullptr;
  return 0;
}
