#pragma once

// The person's preferred interface languages, most preferred first, as language identifiers
// ("tr-TR", "en-US").

#include <string>
#include <vector>

namespace varovuruz {

class PreferredLanguages {
 public:
  virtual ~PreferredLanguages() = default;
  virtual std::vector<std::string> languages() const = 0;
};

// The system locale's interface languages as Qt reports them.
class QtPreferredLanguages final : public PreferredLanguages {
 public:
  std::vector<std::string> languages() const override;
};

// A list set by its owner (tests).
class FixedPreferredLanguages final : public PreferredLanguages {
 public:
  explicit FixedPreferredLanguages(std::vector<std::string> list = {}) : list_(std::move(list)) {}
  void set(std::vector<std::string> list) { list_ = std::move(list); }
  std::vector<std::string> languages() const override { return list_; }

 private:
  std::vector<std::string> list_;
};

}  // namespace varovuruz
