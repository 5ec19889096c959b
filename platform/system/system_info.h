#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

// The person logged in at the console, as the session layer reports it.
struct ConsoleUser {
  std::string name;
  uint32_t uid = 0;
};

struct OSVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const OSVersion&) const = default;
};

// Parses a product version of one to three dot-separated decimal numbers ("14", "14.0",
// "13.6.1"); missing parts are 0. nullopt for anything else.
std::optional<OSVersion> parseOSVersion(std::string_view text);

// What the daemon asks of the running system.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // nullopt when no one is logged in at the console.
  virtual std::optional<ConsoleUser> consoleUser() const = 0;
  virtual std::string computerName() const = 0;
  // nullopt when the version cannot be read.
  virtual std::optional<OSVersion> osVersion() const = 0;
};

// Reads the system's state from files under the system root:
// - console user: "/var/run/ziruvod-console-user", one line "<short name> <uid>", kept by the
//   login session; missing, empty, "loginwindow", malformed, or not root-owned (or writable by
//   others) means no one is logged in;
// - computer name: first line of "/etc/ziruvod/computer-name", else the host name;
// - OS version: "ProductVersion" of "/System/Library/CoreServices/SystemVersion.plist".
class LocalSystemInfo final : public SystemInfo {
 public:
  // `root` defaults to the current system root.
  LocalSystemInfo();
  explicit LocalSystemInfo(std::string root);

  std::optional<ConsoleUser> consoleUser() const override;
  std::string computerName() const override;
  std::optional<OSVersion> osVersion() const override;

 private:
  std::string path(std::string_view absolutePath) const;
  std::string root_;
};

}  // namespace platform::system
