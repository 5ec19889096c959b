/*
 * Lets a test set the answers of a SystemInfo through gmock expectations, without preparing files
 * under a system root.
 */
#pragma once

#include <gmock/gmock.h>

#include "platform/system/system_info.h"

namespace platform::system {

class MockSystemInfo : public SystemInfo {
 public:
  MOCK_METHOD(std::optional<ConsoleUser>, consoleUser, (), (const, override));
  MOCK_METHOD(std::string, computerName, (), (const, override));
  MOCK_METHOD(std::optional<OSVersion>, osVersion, (), (const, override));
};

}  // namespace platform::system
