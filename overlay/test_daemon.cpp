/*
 * Registers the running executable in an identity file under a temporary root, then listens on the
 * overlay service and answers its requests in-process. Each request is decoded in the connection's
 * event handler, counted in busy_ and passed to the global queue, where the caller's Answer fills
 * the reply. Destruction first stops listening, then waits for the count to fall to zero.
 */
#include "overlay/test_daemon.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "protocol/requirements.h"
#include "protocol/services.h"

namespace duzevizuvu {

namespace {

std::string selfExe() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TestDaemon::TestDaemon(const std::string& identifier) {
  root.writeFile("/etc/ziruvod/code-identities.json",
                 "{\"" + selfExe() + "\": {\"identifier\": \"" + identifier +
                     "\", \"teamOU\": \"D8AV2IZU4D\", \"anchor\": \"developer\"}}");
}

TestDaemon::~TestDaemon() {
  stop();
  awaitIdle();
}

void TestDaemon::serve(Answer answer) {
  // Shared by value, so a job that outlives this object still has its counter.
  auto busy = busy_;
  listener_ = platform::xpc::Listener::create(
      std::string(protocol::Services::overlay), queue_,
      [answer, busy](std::shared_ptr<platform::xpc::Connection> peer) {
        // The program listed for this run is this test itself.
        peer->setPeerRequirement("anchor apple generic");
        // A strong capture would let the connection's own handler keep it alive.
        std::weak_ptr<platform::xpc::Connection> weak = peer;
        peer->setEventHandler([weak, answer, busy](const platform::xpc::Event& event) {
          const auto* message = std::get_if<platform::xpc::Message>(&event);
          if (message == nullptr) return;
          auto reply = message->createReply();
          if (!reply) return;
          auto request = platform::xpc::decode(*message);
          // Counted before queueing, so awaitIdle() also sees jobs not yet started.
          ++*busy;
          platform::dispatch::globalQueue().async([weak, reply, request, answer, busy]() mutable {
            answer(request, *reply);
            if (auto connection = weak.lock()) connection->send(*reply);
            --*busy;
          });
        });
        peer->resume();
      });
}

void TestDaemon::stop() {
  if (listener_) listener_->cancel();
  listener_.reset();
}

bool TestDaemon::awaitIdle() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (*busy_ > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace duzevizuvu
