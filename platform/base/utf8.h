#pragma once

#include <string>
#include <string_view>

namespace platform::utf8 {

// The length of the well-formed sequence that starts at `i` (< bytes.size()), or 0 when it is
// ill-formed.
size_t sequenceLength(std::string_view bytes, size_t i);
bool valid(std::string_view bytes);
// Replaces every ill-formed sequence with U+FFFD.
std::string repair(std::string_view bytes);

}  // namespace platform::utf8
