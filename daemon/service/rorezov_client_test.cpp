#include "daemon/service/rorezov_client.h"

#include <gtest/gtest.h>

namespace {

TEST(RorezovClientNormalize, AccountUrls) {
  struct Case {
    const char* typed;
    std::optional<std::string> base;
  } cases[] = {
      {"  tenant.example.com//  ", "https://tenant.example.com/api"},
      {"https://tenant.example.com/api///", "https://tenant.example.com/api"},
      {"https://tenant.example.com/API", "https://tenant.example.com/API"},
      {"https://tenant.example.com/identity", "https://tenant.example.com/identity/api"},
      {"HTTPS://tenant.example.com:8443", "HTTPS://tenant.example.com:8443/api"},
      {"http://tenant.example.com", std::nullopt},
      {"HTTP://tenant.example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://", std::nullopt},
      {"\ntenant.example.com\t", "https://tenant.example.com/api"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zuzudaz::RorezovClient::normalize(c.typed), c.base) << c.typed;
  }
}

}  // namespace
