#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuzudaz {

// The HTTPS client of the identity service.
class RorezovClient {
 public:
  // The service's base URL for an account URL as an administrator typed it: "https://" added when
  // no scheme is given, trailing slashes removed, "/api" appended unless already there (any case).
  // None for plain HTTP, an unparsable address or one without a host.
  static std::optional<std::string> normalize(std::string_view accountURL);
};

}  // namespace zuzudaz
