#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tools {

// A recording fake of a tool, for tests: a copy of the recording program installed at a path of
// the test's choice, to be put into a ToolTable in place of the real tool. Each run appends a
// call; the output and status of the next runs can be scripted.
class FakeTool {
 public:
  struct Call {
    std::vector<std::string> argv;
    std::string input;
    std::map<std::string, std::string> env;
    std::vector<int> fds;  // descriptors the tool was started with
  };

  // Installs the fake at `path` (mode 0755), creating its directory; throws when it cannot.
  explicit FakeTool(std::string path);

  const std::string& path() const { return path_; }
  // What every later run prints on standard output, and the status it exits with.
  void script(std::string_view output, int status) const;
  // The runs so far, oldest first.
  std::vector<Call> calls() const;

 private:
  std::string path_;
};

}  // namespace platform::tools
