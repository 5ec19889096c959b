#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/spawn.h"
#include "platform/tools/tool_table.h"

namespace platform::tools {

struct RunResult {
  int32_t status = -1;  // exit status; 128 + signal when a signal ended the tool
  std::string output;   // standard output and standard error as one text (UTF-8, repaired)
};

// Runs the tool `argv[0]` (a path of the tool table) with `argv` and waits for it to exit. No
// shell: the table's executable is started directly with `argv`, in "/", with standard output and
// standard error on one pipe, standard input fed from `input` (the null device when none), no
// other descriptor, default signal handling, and only PATH=/usr/bin:/bin:/usr/sbin:/sbin plus
// ZIRUVOD_ROOT, ZIRUVOD_RUN_DIR and ZIRUVOD_TOOL_DIR (when set) in its environment. Input and
// output flow at the same time, so neither side can stall the other. A tool that is not in the
// table, missing, not executable, or writable by others gives status -1 and a description.
RunResult run(const std::vector<std::string>& argv,
              std::optional<std::string_view> input = std::nullopt);
RunResult run(const ToolTable& table, const std::vector<std::string>& argv,
              std::optional<std::string_view> input = std::nullopt);

// Why `path` may not be run, if anything stops it: an executable that someone other than root (or
// this process's user) could have put there or changed. The daemon runs these tools as root.
std::optional<std::string> unsafeExecutable(const std::string& path);

// How every tool starts, waited for or not: `executable` with `argv`, in "/", with default signal
// handling and the small environment above.
ProcessSpec toolProcess(const std::string& executable, const std::vector<std::string>& argv);

}  // namespace platform::tools
