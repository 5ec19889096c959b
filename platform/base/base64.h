#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::base64 {

// Standard alphabet with '=' padding.
std::string encode(std::string_view bytes);
// Strict: standard alphabet, length a multiple of four, padding only at the end, no white space,
// unused bits zero. nullopt on anything else.
std::optional<std::string> decode(std::string_view text);

}  // namespace platform::base64
