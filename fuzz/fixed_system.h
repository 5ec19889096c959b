#pragma once

// The computer the fuzzed daemon code sees: a fixed name and system version, nobody at the
// console.

#include <optional>
#include <string>

#include "platform/system/system_info.h"

namespace fuzz {

class FixedSystem final : public platform::system::SystemInfo {
 public:
  std::optional<platform::system::ConsoleUser> consoleUser() const override { return std::nullopt; }
  std::string computerName() const override { return "Fuzz Mac"; }
  std::optional<platform::system::OSVersion> osVersion() const override {
    return platform::system::OSVersion{14, 2, 1};
  }
};

}  // namespace fuzz
