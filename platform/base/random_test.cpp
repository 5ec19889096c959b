/*
 * Checks the UUID text against fixed bytes, then draws from the real source to look for repeats.
 */
#include "platform/base/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace platform {
namespace {

// Hands out a fixed byte pattern, so the bits a UUID must force are visible.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(unsigned char byte) : byte_(byte) {}
  void fill(void* out, size_t n) override { std::memset(out, byte_, n); }

 private:
  unsigned char byte_;
};

TEST(RandomUuid, ForcesVersionAndVariantWhateverTheBytes) {
  struct Case {
    unsigned char byte;
    bool upper;
    const char* expected;
  };
  // Only the leading digits of the third and fourth groups may depart from the pattern: 0xFF
  // becomes 0x4F in byte 6 and 0xBF in byte 8.
  const Case cases[] = {
      {0x00, false, "00000000-0000-4000-8000-000000000000"},
      {0xFF, false, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0xAB, true, "ABABABAB-ABAB-4BAB-ABAB-ABABABABABAB"},
  };
  for (const Case& c : cases) {
    FixedRandom random(c.byte);
    EXPECT_EQ(random.uuid(c.upper), c.expected);
  }
}

TEST(RandomUuid, SystemUuidsDiffer) {
  // A set drops duplicates, so one repeated UUID would leave fewer than 100.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Random::system().uuid(false));
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace platform
