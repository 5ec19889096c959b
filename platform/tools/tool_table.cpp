/*
 * Decides which executable runs for a tool path. ToolTable::standard() builds its entries from
 * toolDir(), while a ScopedToolTable swaps in another table for the whole process; currentTable()
 * picks between them under one mutex.
 */
#include "platform/tools/tool_table.h"

#include <cstdlib>
#include <mutex>

#include "platform/base/paths.h"

namespace platform::tools {
namespace {

// Made on first use, so it does not depend on the initialization order of other files' globals.
std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<ToolTable>& overrideTable() {
  static std::optional<ToolTable> table;
  return table;
}

}  // namespace

std::string toolDir() {
  const char* value = secure_getenv("ZIRUVOD_TOOL_DIR");
  // Unset, empty and relative values fall back to the installed directory. Trailing slashes then
  // go, so "/opt/x//" becomes "/opt/x" and "/" stays.
  std::string dir = (value != nullptr && value[0] == '/') ? value : systemPath(kInstalledToolDir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

ToolTable ToolTable::standard() {
  const std::string dir = toolDir();
  auto standIn = [&](std::string_view name) { return dir + "/" + std::string(name); };
  ToolTable table;
  table.set(kSecurity, standIn("security"));
  table.set(kDefaults, standIn("defaults"));
  table.set(kCreateHomeDir, standIn("createhomedir"));
  table.set(kPmset, standIn("pmset"));
  // The host's ps shows no person's login window, and its pkill would end the login window
  // instead of restarting its request: the stand-ins serve on every root.
  table.set(kPs, standIn("ps"));
  table.set(kPkill, standIn("pkill"));
  return table;
}

void ToolTable::set(std::string_view toolPath, std::string executable) {
  entries_.insert_or_assign(std::string(toolPath), std::move(executable));
}

std::optional<std::string> ToolTable::resolve(std::string_view toolPath) const {
  auto it = entries_.find(toolPath);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

ToolTable currentTable() {
  {
    // Returns a copy made under the lock, so the caller's table outlives the scope that supplied
    // it.
    std::lock_guard lock(overrideMutex());
    if (overrideTable()) return *overrideTable();
  }
  return ToolTable::standard();
}

ScopedToolTable::ScopedToolTable(ToolTable table) {
  std::lock_guard lock(overrideMutex());
  // Empty for the outermost scope, so restoring it brings the standard table back. Scopes must end
  // in reverse order of their making.
  previous_ = std::move(overrideTable());
  overrideTable() = std::move(table);
}

ScopedToolTable::~ScopedToolTable() {
  std::lock_guard lock(overrideMutex());
  overrideTable() = std::move(previous_);
}

}  // namespace platform::tools
