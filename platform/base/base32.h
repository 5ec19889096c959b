#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// RFC 4648 Base32, lenient about case, padding and separators (as offline secrets are typed).
struct Base32 {
  // None when a character is outside the alphabet (besides '=', ' ' and '-', which are skipped
  // wherever they stand) or when nothing decodes.
  static std::optional<std::string> decode(std::string_view text);
};

}  // namespace platform
