#pragma once

// The virtual X display a run of the system shows its windows on admits only the processes that
// hold its cookie (MIT-MAGIC-COOKIE-1): the cookie file is root's, and each of the run's own
// accounts is let read it; every other user is refused by the display. Also a display of its own
// for a test, and the program that acts on a window of it as a person would.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/authd_support/authd_test_support.h"
#include "testing/support/run_program.h"

namespace testing_support {

// Writes a fresh random cookie, for any display of this machine, into the new file `file`: made
// here, root's (this process's) alone, 0600; an existing file or link there is a failure. False
// with the reason in `error`.
bool writeDisplayCookie(const std::string& file, std::string* error = nullptr);

// Lets the user `uid` read the cookie file `file` (an access-list entry of its own); no other user
// gains anything. Only a regular file of this process's user with one name is changed, never
// through a link. False with the reason in `error`.
bool letReadDisplayCookie(const std::string& file, uid_t uid, std::string* error = nullptr);

// Xvfb on a local socket only, never reset, with a 1440 x 900 screen, admitting only holders of the
// cookie in `cookieFile` (from writeDisplayCookie); without one, anyone. Stopped when the object
// goes.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& cookieFile);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N" once the server accepts connections; empty when it did not start.
  const std::string& name() const { return name_; }

 private:
  std::optional<ChildProcess> server_;
  std::string name_;
};

// Runs the window program `xInput` (ziruvod-x-input) with `args` on `display`, with the cookie
// file `cookieFile` (none: no XAUTHORITY at all), as `uid` when given: its exit status and
// output.
Outcome xInput(const std::string& xInput, const std::vector<std::string>& args,
               const std::string& display, const std::string& cookieFile,
               std::optional<uid_t> uid = std::nullopt);

}  // namespace testing_support
