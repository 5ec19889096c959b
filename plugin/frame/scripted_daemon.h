#pragma once

// The daemon as a window, the texts or the logo see it, for tests: each command answered by the
// test's function (or a queue of replies, the last one repeated), every request recorded with the
// clock's time in seconds. A command may be held at a gate until the test lets it go. It must
// outlive the request queues that use it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "plugin/frame/daemon_client.h"
#include "testing/support/gate.h"

namespace varovuruz::testing {

struct ScriptedDaemon : DaemonChannel {
  struct Request {
    std::string cmd;
    Reply args;
    double at;
  };
  explicit ScriptedDaemon(const platform::Clock& clock) : clock(clock) {}
  const platform::Clock& clock;
  std::mutex mutex;
  std::map<std::string, std::function<Reply(const Reply&)>> answers;
  std::vector<Request> requests;
  std::map<std::string, std::shared_ptr<testing_support::Gate>> gates;

  // A command nobody answers gets the failure reply, as from a daemon that is not there. A call
  // let go of (its `stop` requested) while held at a gate goes on at once.
  Reply call(std::string_view command, const Reply& args, double, std::stop_token stop) override {
    const std::string cmd(command);
    std::function<Reply(const Reply&)> answer;
    std::shared_ptr<testing_support::Gate> gate;
    {
      std::lock_guard guard(mutex);
      requests.push_back(
          {cmd, args, std::chrono::duration<double>(clock.now().time_since_epoch()).count()});
      if (auto g = gates.find(cmd); g != gates.end()) gate = g->second;
      auto it = answers.find(cmd);
      if (it != answers.end()) answer = it->second;
    }
    if (gate) gate->pass(stop);
    return answer ? answer(args) : DaemonClient::failureReply();
  }
  void answer(const std::string& cmd, Reply reply) {
    std::lock_guard guard(mutex);
    answers[cmd] = [reply](const Reply&) { return reply; };
  }
  void answerInTurn(const std::string& cmd, std::vector<Reply> replies) {
    auto queue = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto next = std::make_shared<size_t>(0);
    std::lock_guard guard(mutex);
    answers[cmd] = [queue, next](const Reply&) {
      Reply r = (*queue)[std::min(*next, queue->size() - 1)];
      ++*next;
      return r;
    };
  }
  void forget(const std::string& cmd) {
    std::lock_guard guard(mutex);
    answers.erase(cmd);
  }
  std::shared_ptr<testing_support::Gate> gate(const std::string& cmd) {
    std::lock_guard guard(mutex);
    auto& g = gates[cmd];
    if (!g) g = std::make_shared<testing_support::Gate>();
    return g;
  }
  std::vector<Request> log() {
    std::lock_guard guard(mutex);
    return requests;
  }
  std::vector<Request> of(const std::string& cmd) {
    std::vector<Request> found;
    for (auto& r : log())
      if (r.cmd == cmd) found.push_back(r);
    return found;
  }
  int count(const std::string& cmd) { return static_cast<int>(of(cmd).size()); }
  std::optional<Request> last(const std::string& cmd) {
    auto found = of(cmd);
    if (found.empty()) return std::nullopt;
    return found.back();
  }
  std::vector<std::string> commands() {
    std::vector<std::string> names;
    for (const auto& r : log()) names.push_back(r.cmd);
    return names;
  }
  void clear() {
    std::lock_guard guard(mutex);
    requests.clear();
  }
};

}  // namespace varovuruz::testing
