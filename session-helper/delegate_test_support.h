#pragma once

// What the delegate's tests share: this test process as the daemon's session service, and
// recording stand-ins for the delegate's other neighbours.

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/xpc/xpc.h"
#include "session-helper/app_delegate.h"

namespace dudadoza {
namespace {

using platform::xpc::Connection;
using platform::xpc::Event;
using platform::xpc::Listener;
using platform::xpc::Message;

constexpr uid_t kUid = 501;

std::string selfExe() {
  char path[PATH_MAX];
  // readlink() adds no terminating null, so the string is cut to the length it returns; a failure
  // gives an empty path.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The daemon's session service as this test plays it: records every request with the peer it
// came from, answers "subscribe" and, as scripted, "state", and pushes events to the newest peer.
class FakeDaemon {
 public:
  struct Request {
    std::string cmd;
    uid_t uid;
    Connection::Id connection;
    platform::Clock::TimePoint at;  // on the clock given, if any
  };

  explicit FakeDaemon(platform::Clock* clock = nullptr) : clock_(clock) {
    listener_ = Listener::create(
        "com.ziruvod.identity.session", queue_,
        [this](std::shared_ptr<Connection> peer) { onPeer(std::move(peer)); }, {}, &error);
  }
  ~FakeDaemon() { stop(); }
  // May run twice, by hand and again from the destructor; the second time there is no listener
  // left.
  void stop() {
    if (listener_) listener_->cancel();
    listener_.reset();
  }
  bool listening() const { return listener_ != nullptr; }

  // The answer to "state"; none: the connection is closed instead.
  void answerState(std::optional<StringMap> reply) {
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = std::move(reply);
  }
  std::vector<Request> requests(const std::string& cmd) const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Request> found;
    for (const auto& r : requests_) {
      if (r.cmd == cmd) found.push_back(r);
    }
    return found;
  }
  std::shared_ptr<Connection> newestPeer() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Empty when the newest peer is gone, even if an older one still lives.
    return peers_.empty() ? nullptr : peers_.back().lock();
  }

  std::string error;

 private:
  void onPeer(std::shared_ptr<Connection> peer) {
    // The handler holds its own peer weakly; a strong pointer would make the two keep each other
    // alive.
    std::weak_ptr<Connection> weak = peer;
    peer->setEventHandler([this, weak](const Event& event) {
      auto peer = weak.lock();
      const auto* message = std::get_if<Message>(&event);
      if (!peer || message == nullptr) return;
      const StringMap request = platform::xpc::decode(*message);
      const std::string cmd = request.count("cmd") ? request.at("cmd") : "";
      // Any other command is still answered, with {"ok": "false"}; a request sent only to see the
      // queue pass, like "ping", relies on it.
      std::optional<StringMap> answer = StringMap{{"ok", "false"}};
      {
        // The request is recorded before its answer goes out, so whoever has seen the answer finds
        // the request in requests().
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(
            {cmd, peer->euid(), peer->id(), clock_ ? clock_->now() : platform::Clock::TimePoint{}});
        if (cmd == "subscribe") answer = StringMap{{"ok", "true"}};
        if (cmd == "state") answer = state_;
      }
      if (!answer) {
        peer->cancel();
        return;
      }
      // A message sent without asking for a reply gets none; it is only recorded.
      if (auto reply = message->createReply()) {
        for (const auto& [k, v] : *answer) reply->setString(k, v);
        peer->send(*reply);
      }
    });
    {
      // Listed before resume(), so newestPeer() already knows the peer when its first request is
      // recorded.
      std::lock_guard<std::mutex> guard(mutex_);
      peers_.push_back(peer);
    }
    peer->resume();
  }

  platform::Clock* const clock_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::weak_ptr<Connection>> peers_;
  std::optional<StringMap> state_ = StringMap{{"ok", "true"}, {"ziruvod", "true"}};
  platform::dispatch::SerialQueue queue_{"com.ziruvod.identity.session"};
  std::shared_ptr<Listener> listener_;
};

// Records the Touch ID events it is handed and answers each with {"answered": event}.
class RecordingTouchId final : public TouchIdHandler {
 public:
  void handle(const std::string& event, const StringMap& args, Reply reply) override {
    seen.push_back({event, args});
    reply({{"answered", event}, {"second", "value"}});
  }
  std::vector<std::pair<std::string, StringMap>> seen;
};

class RecordingLoginFramework final : public LoginFramework {
 public:
  explicit RecordingLoginFramework(platform::Clock& clock) : clock_(clock) {}
  bool switchToLoginWindow() override {
    // Noted even when `available` is false, so failed calls count as tries.
    calls.push_back(clock_.now());
    return available;
  }
  std::vector<platform::Clock::TimePoint> calls;
  bool available = true;

 private:
  platform::Clock& clock_;
};

class ConsoleUser final : public platform::system::SystemInfo {
 public:
  std::optional<platform::system::ConsoleUser> consoleUser() const override { return user; }
  std::string computerName() const override { return "Test Mac"; }
  std::optional<platform::system::OSVersion> osVersion() const override { return std::nullopt; }
  // The uid equals the one the tests give in Environment, so the session counts as still at the
  // console until a test changes this.
  std::optional<platform::system::ConsoleUser> user = platform::system::ConsoleUser{"alice", kUid};
};

class NoTools final : public platform::tools::ToolStarter {
 public:
  bool start(const std::vector<std::string>&, std::string* error) override {
    *error = "no tools here";
    return false;
  }
};

}  // namespace
}  // namespace dudadoza
