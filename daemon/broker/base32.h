#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuzudaz {

// Decoder of offline secrets: RFC 4648 Base32, lenient about case, padding and separators.
struct Base32 {
  // None when a character is outside the alphabet (besides '=', ' ' and '-', which are skipped
  // wherever they stand) or when nothing decodes.
  static std::optional<std::string> decode(std::string_view text);
};

// The six-digit one-time password (HOTP with HMAC-SHA1 of the time step) the phone app shows.
struct TOTP {
  static std::string code(std::string_view key, int64_t step);
};

}  // namespace zuzudaz
