#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varovuruz {

using Bytes = std::vector<uint8_t>;

enum class OTPAlgorithm { sha1, sha256, sha512 };

// Computes one-time codes: HMAC of the counter, dynamic truncation, decimal digits.
class Generator {
 public:
  static Generator& shared();
  virtual ~Generator() = default;

  // The code of `counter` with 1 to 9 digits, padded with leading zeros; none for other digit
  // counts or when the HMAC cannot be computed.
  virtual std::optional<std::string> generateOTP(const Bytes& secret, OTPAlgorithm algorithm,
                                                 uint64_t counter, int64_t digits = 6) const;
};

// Counter-based codes with 6, 7 or 8 digits.
class HOTP {
 public:
  static std::optional<HOTP> make(Bytes secret, int64_t digits = 6,
                                  OTPAlgorithm algorithm = OTPAlgorithm::sha1);

  std::optional<std::string> generate(uint64_t counter) const;

  const Bytes& secret() const { return secret_; }
  int64_t digits() const { return digits_; }
  OTPAlgorithm algorithm() const { return algorithm_; }

 private:
  HOTP(Bytes secret, int64_t digits, OTPAlgorithm algorithm);
  Bytes secret_;
  int64_t digits_;
  OTPAlgorithm algorithm_;
};

// Time-based codes with 6, 7 or 8 digits; the step counts from 1970 in `timeInterval` seconds.
class TOTP {
 public:
  static std::optional<TOTP> make(Bytes secret, int64_t digits = 6, int64_t timeInterval = 30,
                                  OTPAlgorithm algorithm = OTPAlgorithm::sha1);

  // The time's whole seconds since 1970, rounded down.
  std::optional<std::string> generate(std::chrono::system_clock::time_point time) const;
  // None for 0 or earlier, and when the time step is not positive.
  std::optional<std::string> generate(int64_t secondsPast1970) const;

  const Bytes& secret() const { return secret_; }
  int64_t digits() const { return digits_; }
  int64_t timeInterval() const { return timeInterval_; }
  OTPAlgorithm algorithm() const { return algorithm_; }

 private:
  TOTP(Bytes secret, int64_t digits, int64_t timeInterval, OTPAlgorithm algorithm);
  Bytes secret_;
  int64_t digits_;
  int64_t timeInterval_;
  OTPAlgorithm algorithm_;
};

// The value's 8 bytes in this machine's byte order.
Bytes uint64Data(uint64_t value);
// Two lower-case hex digits per byte.
std::string toHexString(std::span<const uint8_t> bytes);
// Bytes from hex digits, after an optional "0x"; an odd last digit is a byte of its own. Text
// with anything else gives no bytes at all.
Bytes bytesFromHex(std::string_view hex);
// An empty byte array with room for `count` bytes; a negative count counts as 0.
Bytes bytesWithReservedCapacity(int64_t count);

}  // namespace varovuruz
