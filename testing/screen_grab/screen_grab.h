#pragma once

#include <string>

namespace testing_support {

// Saves the whole screen of the X display `display` (":N") as the PNG `pngFile`, with the program
// ziruvod-screen-grab at `program`. False, with the program's own words in `error`, when no PNG
// was written (no such display, the file cannot be written, or the program did not end within a
// minute).
bool grabDisplay(const std::string& program, const std::string& display, const std::string& pngFile,
                 std::string* error = nullptr);

}  // namespace testing_support
