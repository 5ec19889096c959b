/*
 * Reads the target display from the environment at each call and passes it to grabDisplay, turning
 * a failure into a message and false.
 */
#include "tests/day/screen.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "testing/screen_grab/screen_grab.h"

namespace day {

bool grabScreen(const std::string& pngFile) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  // Each null test must precede its use: string_view and the dereference both need a real pointer.
  if (platform == nullptr || std::string_view(platform) != "xcb" || display == nullptr ||
      *display == '\0') {
    return false;
  }
  std::string error;
  if (testing_support::grabDisplay(SCREEN_GRAB_PATH, display, pngFile, &error)) return true;
  std::cerr << "the screen of " << display << " was not saved: " << error << "\n";
  return false;
}

}  // namespace day
