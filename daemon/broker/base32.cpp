/*
 * Turns the text of an offline secret into bytes and derives a six-digit code from a key and a
 * time step. The two are independent and keep no state; the decoded bytes can serve as the key.
 */
#include "daemon/broker/base32.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>

namespace zuzudaz {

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
    // Bits shifted out at the top were already written out, since fewer than 8 are pending here.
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

std::string TOTP::code(std::string_view key, int64_t step) {
  unsigned char message[8];
  auto counter = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, mac,
       &macLength);
  // The low four bits of the last byte pick 0 to 15, so the four bytes read end at index 18 at the
  // latest, inside the 20 of SHA-1.
  int offset = mac[19] & 0x0F;
  uint32_t number = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                    (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                    (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  char digits[8];
  snprintf(digits, sizeof digits, "%06u", number % 1000000u);
  return digits;
}

}  // namespace zuzudaz
