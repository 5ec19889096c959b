#pragma once

// The private login framework's one entry point, as the product's programs find it with dlsym:
// it hands the console back to the login window (a fast switch to the login window). 0 when the
// login window took the request, -1 when it could not be reached.

#include <string_view>

namespace platform::loginwindow {

// Where the framework is installed under the system root; dlopen it from there.
inline constexpr std::string_view kLoginFrameworkPath =
    "/System/Library/PrivateFrameworks/login.framework/Versions/Current/login";
inline constexpr const char* kSwitchSymbol = "SACSwitchToLoginWindow";

using SwitchToLoginWindowFunction = int (*)(void);

// The login window's socket in the run directory.
inline constexpr std::string_view kSwitchSocket = "loginwindow";
inline constexpr std::string_view kSwitchRequest = "switch\n";
inline constexpr std::string_view kSwitchDone = "ok\n";

}  // namespace platform::loginwindow
