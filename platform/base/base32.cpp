/*
 * Decodes Base32 by collecting five bits per character and emitting a byte whenever eight are
 * there.
 */
#include "platform/base/base32.h"

#include <cstdint>

namespace platform {

std::optional<std::string> Base32::decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char raw : text) {
    char c = (raw >= 'a' && raw <= 'z') ? static_cast<char>(raw - 'a' + 'A') : raw;
    if (c == '=' || c == ' ' || c == '-') continue;
    auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // Bits already emitted are shifted out at the top. "ME" gives 12 and 4, so 388 in ten bits;
    // 388 >> 2 is 97, "a", and two bits are left over and dropped.
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace platform
