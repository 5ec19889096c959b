#pragma once

// The whole virtual display as a person would see it, for the day's screenshots.

#include <string>

namespace day {

// Saves the whole screen of the X display that what the day starts shows on as the PNG
// `pngFile`: the display in DISPLAY while QT_QPA_PLATFORM is "xcb" (how the day hands a display
// to its children). False when the day runs offscreen (nothing is saved) or the screen could not
// be saved (the reason goes to standard error).
bool grabScreen(const std::string& pngFile);

}  // namespace day
