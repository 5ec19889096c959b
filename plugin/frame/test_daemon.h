#pragma once

// The agent service as the frame's tests need it: this test program, listed under the daemon's
// identity in a temporary system root, answers each request with a scripted reply (string entries,
// typed entries, a close without a reply, or a reply held back until the test releases it).

#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"
#include "protocol/requirements.h"
#include "protocol/services.h"
#include "testing/support/temp_root.h"

namespace varovuruz::testing {

inline std::string selfExe() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

class TestDaemon {
 public:
  using Request = std::map<std::string, std::string>;
  struct Answer {
    std::map<std::string, platform::xpc::Value> entries;
    bool close = false;  // close the connection instead of replying
    bool hold = false;   // reply only once release() is called
  };

  // Lists this program as `identifier` (the daemon's by default) in the root's identity table.
  explicit TestDaemon(const testing_support::TempRoot& root,
                      const std::string& identifier = "com.ziruvod.zuzudaz") {
    root.writeFile("/etc/ziruvod/code-identities.json",
                   "{\"" + selfExe() + "\": {\"identifier\": \"" + identifier +
                       "\", \"teamOU\": \"D8AV2IZU4D\", \"anchor\": \"developer\"}}");
  }
  ~TestDaemon() {
    release();
    if (listener_) listener_->cancel();
  }

  void serve(std::function<Answer(const Request&)> answer) {
    answer_ = std::move(answer);
    listener_ = platform::xpc::Listener::create(
        std::string(protocol::Services::agent), queue_,
        [this](std::shared_ptr<platform::xpc::Connection> peer) {
          peer->setPeerRequirement(protocol::Requirements::daemon());
          std::weak_ptr<platform::xpc::Connection> weak = peer;
          peer->setEventHandler([this, weak](const platform::xpc::Event& event) {
            const auto* message = std::get_if<platform::xpc::Message>(&event);
            if (message == nullptr) return;
            auto reply = message->createReply();
            Request request = platform::xpc::decode(*message);
            {
              std::lock_guard guard(state_->mutex);
              state_->requests.push_back(request);
            }
            Answer answer = answer_(request);
            auto state = state_;
            platform::dispatch::globalQueue().async([state, weak, reply, answer]() mutable {
              if (answer.hold) {
                std::unique_lock lock(state->mutex);
                state->released.wait(lock, [&] { return state->open; });
              }
              auto connection = weak.lock();
              if (!connection) return;
              if (answer.close) {
                connection->cancel();
                return;
              }
              for (auto& [k, v] : answer.entries) reply->set(k, v);
              connection->send(*reply);
            });
          });
          peer->resume();
        });
  }

  // Lets held replies go.
  void release() {
    std::lock_guard guard(state_->mutex);
    state_->open = true;
    state_->released.notify_all();
  }

  std::vector<Request> requests() {
    std::lock_guard guard(state_->mutex);
    return state_->requests;
  }

  static Answer strings(const std::map<std::string, std::string>& values) {
    Answer a;
    for (const auto& [k, v] : values) a.entries[k] = v;
    return a;
  }

 private:
  platform::dispatch::SerialQueue queue_{"test-daemon"};
  std::shared_ptr<platform::xpc::Listener> listener_;
  std::function<Answer(const Request&)> answer_;
  // Shared with replies still on their way, which may outlive this object.
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::vector<Request> requests;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace varovuruz::testing
