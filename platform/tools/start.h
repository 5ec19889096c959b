#pragma once

#include <string>
#include <vector>

namespace platform::tools {

// Starts the tool `argv[0]` (a path of the tool table) with `argv` and returns at once: no shell,
// in "/", standard input, output and error on the null device and no other descriptor, the same
// small environment as run(). The
// child is reaped in the background, so no finished tool stays behind as a zombie. False (with
// the reason) when the tool is not in the table, not safe to run, or could not be started.
bool start(const std::vector<std::string>& argv, std::string* error = nullptr);

// The seam for code that starts tools without waiting: false, with the reason in `error`, when
// the tool did not start.
class ToolStarter {
 public:
  virtual ~ToolStarter() = default;
  virtual bool start(const std::vector<std::string>& argv, std::string* error) = 0;
};

class TableToolStarter final : public ToolStarter {
 public:
  bool start(const std::vector<std::string>& argv, std::string* error) override {
    return tools::start(argv, error);
  }
};

}  // namespace platform::tools
