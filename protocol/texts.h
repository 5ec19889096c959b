#pragma once

// The rule every text of the screens obeys, whether it comes from the service through the daemon
// or from a built-in table: one definition for the daemon and the plug-in.

#include <cstddef>
#include <string_view>

namespace protocol {

// Every text key begins with this.
inline constexpr std::string_view kTextKeyPrefix = "IdentityClient.Mac.";
inline constexpr size_t kMaxTextCharacters = 300;

// Not empty, valid UTF-8, at most kMaxTextCharacters characters as a person counts them, and no
// control or format character (general categories Cc and Cf) except the line feed.
bool acceptableText(std::string_view text);

}  // namespace protocol
