#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zuzudaz {

// The six-digit one-time password (HOTP with HMAC-SHA1 of the time step) the phone app shows.
struct TOTP {
  static std::string code(std::string_view key, int64_t step);
};

}  // namespace zuzudaz
