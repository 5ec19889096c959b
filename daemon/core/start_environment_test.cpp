#include "daemon/core/start_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// What the environment held when this program's own initialisers ran: after every shared
// library's, so the environment those saw too.
std::optional<std::string>& seenByInitialisers() {
  static std::optional<std::string> seen;
  return seen;
}

__attribute__((constructor)) void recordEnvironment() {
  if (const char* value = std::getenv("GNUTLS_NO_IMPLICIT_INIT")) seenByInitialisers() = value;
}

TEST(StartEnvironment, LibrariesStartWithQuietTlsAndTheProgramGoesOnWithout) {
  EXPECT_EQ(seenByInitialisers(), "1");
  zuzudaz::endStartEnvironment();
  EXPECT_EQ(std::getenv("GNUTLS_NO_IMPLICIT_INIT"), nullptr);
}

}  // namespace
