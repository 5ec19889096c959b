#pragma once

// The overlay driver: a program that runs the overlay's own window and daemon code offscreen and
// answers one line per command ("save FILE", "click", "quit") with what the window shows. The
// end-to-end tests and the day drive it.

#include <chrono>
#include <string>
#include <vector>

#include "testing/authd_support/authd_test_support.h"

namespace daemon_e2e {

class OverlayDriver {
 public:
  // `program` is the driver; its own messages go to `log` when one is named.
  explicit OverlayDriver(const std::string& program, const std::string& log = {})
      : child_(log.empty() ? std::vector<std::string>{program}
                           : std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"",
                                                      program, log}) {}
  ~OverlayDriver() {
    child_.writeLine("quit");
    child_.wait(std::chrono::seconds(10));
  }
  OverlayDriver(const OverlayDriver&) = delete;
  OverlayDriver& operator=(const OverlayDriver&) = delete;

  // What the window shows once the launch's daemon call is back.
  std::string launched() {
    return child_.readLine(std::chrono::seconds(30)).value_or("(no report)");
  }
  std::string command(const std::string& line) {
    child_.writeLine(line);
    return child_.readLine(std::chrono::seconds(30)).value_or("(no report)");
  }

 private:
  testing_support::ChildProcess child_;
};

}  // namespace daemon_e2e
