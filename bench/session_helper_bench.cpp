// The session helper's footprint and its Touch ID round trips: the real helper runs as a person
// (uid 501) under a temporary system root, subscribed on a session service that this program
// serves the way the daemon does (same sockets, same checks, and it holds the daemon's lock, the
// one thing the helper may know the daemon by when it cannot see this program). Prints the helper's
// resident memory and thread count once it is idle, then "touchIdCreate" and "touchIdSign" round
// trips (median, 95th percentile and per second); the stand-in's prompt approves at once, so a sign
// round trip is the helper's own work without the person's wait. Run as root.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/paths.h"
#include "platform/base/pid_file.h"
#include "platform/dispatch/dispatch.h"
#include "platform/session_events/session_events.h"
#include "platform/xpc/xpc.h"
#include "protocol/requirements.h"
#include "testing/authd_support/authd_test_support.h"
#include "testing/daemon_harness/daemon_harness.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using platform::xpc::Connection;
using platform::xpc::Event;
using platform::xpc::Message;
using Dict = std::map<std::string, std::string>;

constexpr uid_t kUid = 501;

class SessionService {
 public:
  SessionService() : daemonLock_(platform::PidFile::acquire(platform::daemonLockPath(), &error)) {
    if (!daemonLock_) return;
    listener_ = platform::xpc::Listener::create(
        "com.ziruvod.identity.session", queue_,
        [this](std::shared_ptr<Connection> peer) { onPeer(peer); }, {}, &error);
  }
  ~SessionService() {
    if (listener_) listener_->cancel();
  }
  bool listening() const { return listener_ != nullptr; }
  std::shared_ptr<Connection> subscriber(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return subscriber_.lock() != nullptr; });
    return subscriber_.lock();
  }

  std::string error;

 private:
  void onPeer(const std::shared_ptr<Connection>& peer) {
    if (peer->setPeerRequirement(protocol::Requirements::session()) != 0) return peer->cancel();
    std::weak_ptr<Connection> weak = peer;
    peer->setEventHandler([this, weak](const Event& event) {
      auto peer = weak.lock();
      const auto* message = std::get_if<Message>(&event);
      if (!peer || message == nullptr) return;
      if (auto reply = message->createReply()) {
        reply->setString("ok", "true");
        peer->send(*reply);
      }
      std::lock_guard<std::mutex> guard(mutex_);
      subscriber_ = weak;
      cv_.notify_all();
    });
    peer->resume();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::weak_ptr<Connection> subscriber_;
  std::optional<platform::PidFile> daemonLock_;
  platform::dispatch::SerialQueue queue_{"com.ziruvod.identity.session"};
  std::shared_ptr<platform::xpc::Listener> listener_;
};

std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

std::optional<Dict> ask(Connection& connection, const Dict& event) {
  Event reply = connection.sendWithReplySync(platform::xpc::encode(event), 10s);
  const auto* message = std::get_if<Message>(&reply);
  if (message == nullptr) return std::nullopt;
  return platform::xpc::decode(*message);
}

void report(const char* what, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];
  const double p95 = micros[micros.size() * 95 / 100];
  double total = 0;
  for (double m : micros) total += m;
  std::printf("%-14s n=%zu  median %.3f ms  p95 %.3f ms  %.0f per second\n", what, micros.size(),
              median / 1000, p95 / 1000, micros.size() / (total / 1e6));
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "session_helper_bench: run as root\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  testing_support::TempRoot root;
  root.writeFile("/etc/ziruvod/code-identities.json",
                 testing_support::identityTable(
                     {testing_support::daemonIdentity(testing_support::selfPath()),
                      {DUDADOZA_PATH, "com.ziruvod.dudadoza", "D8AV2IZU4D", "developer"}}));
  if (testing_support::runProgram({BIOMETRY_TOOL_PATH, std::to_string(kUid), "available=true",
                                   "enclave=true", "fingers=bench", "outcome=approve"})
          .exit != 0) {
    std::fprintf(stderr, "session_helper_bench: cannot set the biometry state\n");
    return 1;
  }
  // The person's session, with its notifications channel, as the helper finds it in a real run.
  if (!platform::session_events::prepareSession(kUid)) {
    std::fprintf(stderr, "session_helper_bench: cannot prepare the session\n");
    return 1;
  }
  SessionService service;
  if (!service.listening()) {
    std::fprintf(stderr, "session_helper_bench: cannot serve the session service: %s\n",
                 service.error.c_str());
    return 1;
  }
  testing_support::ChildProcess helper({DUDADOZA_PATH, "PROCESS_SESSION"}, {}, kUid);
  auto connection = service.subscriber(20s);
  if (!connection) {
    std::fprintf(stderr, "session_helper_bench: the helper did not subscribe\n");
    return 1;
  }
  std::this_thread::sleep_for(2s);  // let the helper settle before its idle footprint is read
  std::printf("idle           VmRSS %s  Threads %s\n", statusField(helper.pid(), "VmRSS").c_str(),
              statusField(helper.pid(), "Threads").c_str());

  std::vector<double> create, sign;
  std::optional<Dict> key;
  const std::string challenge =
      platform::base64::encode("ziruvod-touchid:BENCH:alice:" + std::string(32, '\x42'));
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    key = ask(*connection, {{"event", "touchIdCreate"}});
    create.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!key || (*key)["ok"] != "true") {
      std::fprintf(stderr, "session_helper_bench: touchIdCreate failed\n");
      return 1;
    }
  }
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto signed_ = ask(*connection, {{"event", "touchIdSign"},
                                     {"id", "bench-" + std::to_string(i)},
                                     {"key", (*key)["key"]},
                                     {"challenge", challenge},
                                     {"fingerprintSet", (*key)["fingerprintSet"]}});
    sign.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!signed_ || (*signed_)["result"] != "ok") {
      std::fprintf(stderr, "session_helper_bench: touchIdSign failed\n");
      return 1;
    }
  }
  report("touchIdCreate", create);
  report("touchIdSign", sign);
  std::printf("after          VmRSS %s  Threads %s\n", statusField(helper.pid(), "VmRSS").c_str(),
              statusField(helper.pid(), "Threads").c_str());
  return 0;
}
