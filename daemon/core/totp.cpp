/*
 * Turns a key and a step number into a six-digit code: the step is signed with HMAC-SHA1 as eight
 * big-endian bytes, and four digest bytes become the number.
 */
#include "daemon/core/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdio>

namespace zuzudaz {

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
  // The low nibble is 0 to 15, so the last byte read is index 18, inside SHA-1's 20 bytes.
  int offset = mac[19] & 0x0F;
  uint32_t number = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                    (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                    (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  char digits[8];
  snprintf(digits, sizeof digits, "%06u", number % 1000000u);
  return digits;
}

}  // namespace zuzudaz
