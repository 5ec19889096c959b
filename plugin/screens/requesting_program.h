#pragma once

// The approval panel's header text: the name of the program that asks and what it wants to do.

#include <chrono>
#include <cstddef>
#include <string>

namespace varovuruz {

struct RequestingProgram {
  // Info.plist files beyond this size are not read, nor one that takes longer than this to read.
  static constexpr size_t kMaxInfoPlistBytes = 1 << 20;
  static constexpr std::chrono::milliseconds kInfoPlistDeadline{500};

  // The name a person knows the program at `path` by.
  static std::string appName(const std::string& path);
  // What the holder of `right` wants to do, after the program's name.
  static std::string purpose(const std::string& right);
};

}  // namespace varovuruz
