#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::tools {

// The tool paths the daemon names.
inline constexpr std::string_view kSecurity = "/usr/bin/security";
inline constexpr std::string_view kDefaults = "/usr/bin/defaults";
inline constexpr std::string_view kCreateHomeDir = "/usr/sbin/createhomedir";
inline constexpr std::string_view kPs = "/bin/ps";
inline constexpr std::string_view kPkill = "/usr/bin/pkill";
inline constexpr std::string_view kPmset = "/usr/bin/pmset";

// Where the install puts the stand-in tools and authd's agent host, under the system root.
inline constexpr std::string_view kInstalledToolDir = "/usr/local/libexec/ziruvod";

// Where the stand-in tools live: ZIRUVOD_TOOL_DIR (absolute, read with secure_getenv; the build
// tree's tests point it at the tools built there), else kInstalledToolDir under the system root.
std::string toolDir();

// Maps each tool path the daemon runs to the executable that stands in for it. Paths that are not
// in the table are never run.
class ToolTable {
 public:
  // The product's table: security, defaults, createhomedir, pmset, ps and pkill from toolDir().
  // The ps and pkill there know the login window's sessions, and pkill never signals any other
  // process.
  static ToolTable standard();

  void set(std::string_view toolPath, std::string executable);
  std::optional<std::string> resolve(std::string_view toolPath) const;
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// The table run() uses: the innermost live ScopedToolTable's, else ToolTable::standard().
ToolTable currentTable();

// Replaces the process-wide table while it lives (tests map tools to recording fakes with it).
// Scopes nest; each restores the table that was current when it was made.
class ScopedToolTable {
 public:
  explicit ScopedToolTable(ToolTable table);
  ~ScopedToolTable();
  ScopedToolTable(const ScopedToolTable&) = delete;
  ScopedToolTable& operator=(const ScopedToolTable&) = delete;

 private:
  std::optional<ToolTable> previous_;
};

}  // namespace platform::tools
