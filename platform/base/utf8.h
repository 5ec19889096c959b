#pragma once

#include <string>
#include <string_view>

namespace platform::utf8 {

bool valid(std::string_view bytes);
// Replaces every ill-formed sequence with U+FFFD.
std::string repair(std::string_view bytes);

}  // namespace platform::utf8
