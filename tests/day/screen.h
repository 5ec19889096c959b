#pragma once

#include <string>

namespace day {

// Saves the whole virtual display the day's windows appear on as a PNG at `pngFile`; false when
// there is none (the day runs offscreen) or it could not be saved.
bool grabScreen(const std::string& pngFile);

}  // namespace day
