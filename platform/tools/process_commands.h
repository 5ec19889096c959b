#pragma once

#include <string>
#include <vector>

namespace platform::tools {

// The process tools the daemon runs, apart from their main(). `args` leaves out the program name;
// what the program prints goes to `out` and `err`; the result is its exit status.

// The login window's path as a person's graphical session shows in the process list.
inline constexpr const char* kSessionLoginWindowPath =
    "/System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow";

// `ps -axo uid=,comm=` (the only form offered): one line per process, "<uid right-aligned in 5>
// <executable path>", no header: the host's processes, then one login-window line for each
// person's running graphical session.
int psCommand(const std::vector<std::string>& args, std::string& out, std::string& err);

// `pkill -U 0 -x loginwindow` (the only form offered), for root only: makes the login window
// drop the request it shows and ask again under the rules as they are now (it sends the login
// window SIGHUP). Status 0 when the login window was told, 1 when none runs, 2 for other
// arguments, 3 when the caller is not root.
int pkillCommand(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace platform::tools
