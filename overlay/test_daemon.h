#pragma once

// An in-process stand-in for the daemon's overlay service, for the overlay's tests: this test
// program is listed under the daemon's identity (so the client's pinning accepts it) and answers
// on the overlay service under a temporary system root.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"
#include "testing/support/temp_root.h"

namespace duzevizuvu {

class TestDaemon {
 public:
  using Answer = std::function<void(const platform::xpc::StringMap&, platform::xpc::Message&)>;

  explicit TestDaemon(const std::string& identifier = "com.ziruvod.zuzudaz");
  ~TestDaemon();

  // Starts answering each request through `answer` (on a worker thread).
  void serve(Answer answer);
  // Stops serving: later calls find no daemon.
  void stop();
  // Waits (bounded, real time) until no answer is being made.
  bool awaitIdle();

  testing_support::TempRoot root;

 private:
  platform::dispatch::SerialQueue queue_{"overlay-test-daemon"};
  std::shared_ptr<platform::xpc::Listener> listener_;
  std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace duzevizuvu
