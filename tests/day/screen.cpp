#include "tests/day/screen.h"

namespace day {

// The screen grab of the virtual display is not here yet: every run is offscreen, with no whole
// display to save.
bool grabScreen(const std::string&) { return false; }

}  // namespace day
