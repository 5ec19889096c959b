/*
 * Computes one-time codes and converts between bytes and hex text. HOTP and TOTP only hold a key
 * and settings; both hand a counter to the shared Generator, TOTP after dividing the time into
 * steps. They are created through make, which returns none for an unsupported digit count. The
 * byte helpers at the end are independent of the codes.
 */
#include "plugin/frame/legacy/otp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstring>

namespace varovuruz {

namespace {

bool validDigits(int64_t digits) { return digits >= 6 && digits <= 8; }

const EVP_MD* digestOf(OTPAlgorithm algorithm) {
  switch (algorithm) {
    case OTPAlgorithm::sha1:
      return EVP_sha1();
    case OTPAlgorithm::sha256:
      return EVP_sha256();
    case OTPAlgorithm::sha512:
      return EVP_sha512();
  }
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The instance is built on the first call, and the language makes that initialisation safe across
// threads.
Generator& Generator::shared() {
  static Generator instance;
  return instance;
}

std::optional<std::string> Generator::generateOTP(const Bytes& secret, OTPAlgorithm algorithm,
                                                  uint64_t counter, int64_t digits) const {
  // Nine digits is the limit because 10^9 still fits the 32-bit modulus below, while 10^10 does
  // not.
  if (digits < 1 || digits > 9) return std::nullopt;
  const EVP_MD* digest = digestOf(algorithm);
  if (digest == nullptr) return std::nullopt;

  uint8_t message[8];
  // Fills the message from the end, so the highest byte comes first on any machine: counter 1
  // becomes seven zero bytes and then 1.
  for (int i = 7; i >= 0; --i) {
    message[i] = uint8_t(counter & 0xff);
    counter >>= 8;
  }
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const uint8_t kNoKey = 0;
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  // The offset below is at most 15 and four bytes are read from it, up to index 18, so a digest of
  // 20 bytes is always long enough.
  if (HMAC(digest, secret.empty() ? &kNoKey : secret.data(), int(secret.size()), message,
           sizeof message, mac, &macLength) == nullptr ||
      macLength < 20) {
    return std::nullopt;
  }

  const unsigned offset = mac[macLength - 1] & 0x0f;
  // Clearing the top bit leaves a 31-bit number, which reads the same whether signed or unsigned.
  const uint32_t truncated = (uint32_t(mac[offset]) << 24 | uint32_t(mac[offset + 1]) << 16 |
                              uint32_t(mac[offset + 2]) << 8 | uint32_t(mac[offset + 3])) &
                             0x7fffffffu;
  uint32_t modulus = 1;
  for (int64_t i = 0; i < digits; ++i) modulus *= 10;
  // The remainder has at most `digits` digits, so the padding length cannot go below 0. A value of
  // 82162583 with 9 digits becomes "082162583".
  std::string code = std::to_string(truncated % modulus);
  return std::string(size_t(digits) - code.size(), '0') + code;
}

HOTP::HOTP(Bytes secret, int64_t digits, OTPAlgorithm algorithm)
    : secret_(std::move(secret)), digits_(digits), algorithm_(algorithm) {}

std::optional<HOTP> HOTP::make(Bytes secret, int64_t digits, OTPAlgorithm algorithm) {
  if (!validDigits(digits)) return std::nullopt;
  return HOTP(std::move(secret), digits, algorithm);
}

std::optional<std::string> HOTP::generate(uint64_t counter) const {
  return Generator::shared().generateOTP(secret_, algorithm_, counter, digits_);
}

TOTP::TOTP(Bytes secret, int64_t digits, int64_t timeInterval, OTPAlgorithm algorithm)
    : secret_(std::move(secret)),
      digits_(digits),
      timeInterval_(timeInterval),
      algorithm_(algorithm) {}

std::optional<TOTP> TOTP::make(Bytes secret, int64_t digits, int64_t timeInterval,
                               OTPAlgorithm algorithm) {
  // Only the digit count is checked here; an interval of 0 or less is accepted and makes generate
  // return none.
  if (!validDigits(digits)) return std::nullopt;
  return TOTP(std::move(secret), digits, timeInterval, algorithm);
}

std::optional<std::string> TOTP::generate(std::chrono::system_clock::time_point time) const {
  // Floor rounds towards the past, so half a second before 1970 is -1 and not 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
  return generate(int64_t(seconds.count()));
}

// A step of 0 or less has no valid step number, so it gives no code.
std::optional<std::string> TOTP::generate(int64_t secondsPast1970) const {
  if (secondsPast1970 <= 0 || timeInterval_ <= 0) return std::nullopt;
  // 59 seconds with a 30 second interval is step 1, and 60 is step 2. Both operands are positive
  // here, so the conversion to unsigned never sees a negative number.
  const double step = std::floor(double(secondsPast1970) / double(timeInterval_));
  return Generator::shared().generateOTP(secret_, algorithm_, uint64_t(step), digits_);
}

Bytes uint64Data(uint64_t value) {
  Bytes bytes(sizeof value);
  // Copies the bytes as they lie in memory, unlike the counter message in generateOTP, which has a
  // fixed order.
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::string toHexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// Digits pair up into bytes; a last unpaired digit is a byte of its own ("abc" is 0xab, 0x0c).
Bytes bytesFromHex(std::string_view hex) {
  // Only one lower-case prefix is dropped; in "0X12" the "X" is then not a digit and the result is
  // empty.
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  Bytes bytes;
  bytes.reserve((hex.size() + 1) / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexValue(hex[i]);
    // Bytes already read are dropped too, so callers cannot tell bad text from empty text by the
    // result.
    if (high < 0) return {};
    if (i + 1 == hex.size()) {
      bytes.push_back(uint8_t(high));
      break;
    }
    const int low = hexValue(hex[i + 1]);
    if (low < 0) return {};
    bytes.push_back(uint8_t(high << 4 | low));
  }
  return bytes;
}

Bytes bytesWithReservedCapacity(int64_t count) {
  Bytes bytes;
  // A negative count cast to size_t would be huge and make reserve throw.
  if (count > 0) bytes.reserve(size_t(count));
  return bytes;
}

}  // namespace varovuruz
