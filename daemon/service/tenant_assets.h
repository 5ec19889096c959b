#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zuzudaz {

// The tenant's texts and logo as the sign-in windows ask for them, and the request for fresh ones.
class TenantAssets {
 public:
  // Text key to text, for one language.
  using Texts = std::map<std::string, std::string>;

  virtual ~TenantAssets() = default;
  // The texts of a language; a language that is not served reads as "en". Empty when none are
  // held.
  virtual Texts texts(std::string_view language) const = 0;
  // A copy of the held logo (PNG), or none.
  virtual std::optional<std::string> logo() const = 0;
  // Asks for fresh texts and logo; returns at once.
  virtual void refreshNow() = 0;
};

}  // namespace zuzudaz
