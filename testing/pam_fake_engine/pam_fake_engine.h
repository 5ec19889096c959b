#pragma once

// A scripted authorization engine for the PAM module's tests: it serves the engine's socket in the
// run directory of the current system root from a child process, answers "create" and "free" with
// success and each "copyRights" with the next of the statuses it was given (the last one again
// when they run out), and reports to the test every
// connection and every frame it read, so that a test can assert what the engine was asked and not
// only what PAM answered.

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/authorization/authorization.h"
#include "platform/authorization/engine_wire.h"

namespace testing_support {

class PamFakeEngine {
 public:
  // One client connection: the frames read on it, in order, and whether it has ended.
  struct Connection {
    std::vector<platform::authorization::wire::Frame> frames;
    bool closed = false;
  };

  // Binds the socket as the test's user; with `listenAs`, the engine then runs and listens as that
  // uid (and gid), so that its peer credentials name that user.
  explicit PamFakeEngine(std::vector<OSStatus> copyRightsStatuses,
                         std::optional<uid_t> listenAs = std::nullopt);
  ~PamFakeEngine();
  PamFakeEngine(const PamFakeEngine&) = delete;
  PamFakeEngine& operator=(const PamFakeEngine&) = delete;

  bool ready() const { return ready_; }
  // Every connection before this call, each reported whole: the engine answers the test's own
  // request only after every earlier client has gone (waiting for that up to 30 s).
  std::vector<Connection> connections();

 private:
  void readReports(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool readyReported_ = false;
  bool readerDone_ = false;
  int synced_ = 0;
  std::vector<Connection> connections_;
};

// Text of a frame for test messages: "op=copyRights right=… flags=3".
std::string describe(const platform::authorization::wire::Frame& frame);

}  // namespace testing_support
