#pragma once

#include <string>

namespace testing_support {

// A fresh temporary system root for one test: creates <tmp>/ziruvod-XXXXXX with a run directory
// inside, points ZIRUVOD_ROOT and ZIRUVOD_RUN_DIR at them while it lives, restores the previous
// values and removes the whole tree when destroyed. While it lives, ZIRUVOD_TOOL_DIR names the
// stand-in tools (and agent host) built in this build tree, for the programs a test starts from
// there; a test of an installed system unsets it.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& root() const { return root_; }
  const std::string& runDir() const { return runDir_; }
  // root + absolutePath
  std::string path(const std::string& absolutePath) const;
  // Writes a file (creating parent directories) with the given mode.
  void writeFile(const std::string& absolutePath, const std::string& content,
                 int mode = 0644) const;
  std::string readFile(const std::string& absolutePath) const;

 private:
  std::string root_;
  std::string runDir_;
  std::string oldRoot_, oldRun_, oldToolDir_;
  bool hadRoot_ = false, hadRun_ = false, hadToolDir_ = false;
};

}  // namespace testing_support
