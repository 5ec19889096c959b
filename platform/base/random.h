#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Source of randomness; the real one draws from OpenSSL's CSPRNG. Tests can hand in a fixed one.
class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(void* out, size_t n) = 0;

  std::string bytes(size_t n);
  // Uniform in [lo, hi], both included.
  uint64_t uniform(uint64_t lo, uint64_t hi);
  // A fresh random UUID (version 4, RFC 4122 variant) in its standard 36-character text form,
  // with upper- or lower-case hexadecimal digits.
  std::string uuid(bool upperCase);

  static Random& system();
};

class SystemRandom final : public Random {
 public:
  void fill(void* out, size_t n) override;
};

}  // namespace platform
