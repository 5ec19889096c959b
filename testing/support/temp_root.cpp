/*
 * Gives a test its own directory tree and points the process's environment at it. The constructor
 * makes the tree, saves three variables and then overwrites them; the destructor puts them back
 * and deletes the tree. The environment is shared by the whole process, so overlapping objects
 * must be destroyed in reverse order of creation.
 */
#include "testing/support/temp_root.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace testing_support {
namespace {

void saveEnv(const char* name, std::string& old, bool& had) {
  const char* v = std::getenv(name);
  // Keeps an unset variable apart from an empty one, so that restoreEnv can unset it again.
  had = v != nullptr;
  if (had) old = v;
}

void restoreEnv(const char* name, const std::string& old, bool had) {
  if (had) {
    setenv(name, old.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

TempRoot::TempRoot() {
  // Under $TMPDIR when it names a short absolute folder (a run of the whole system gives its
  // own), else under /tmp: socket paths must stay under 108 bytes.
  std::string base = "/tmp";
  const char* tmpdir = std::getenv("TMPDIR");
  // A 40-byte folder plus the 10 bytes of "/zr-XXXXXX" gives a root of 50 bytes, leaving room
  // below 108 for socket names.
  if (tmpdir != nullptr && tmpdir[0] == '/' && std::string_view(tmpdir).size() <= 40) {
    base = tmpdir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
  }
  std::string pattern = base + "/zr-XXXXXX";
  // Throws before the environment is touched, as the destructor does not run for a half-built
  // object.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // mkdtemp makes the folder 0700; other accounts need to pass through it too.
  chmod(root_.c_str(), 0755);
  runDir_ = root_ + "/run";
  mkdir(runDir_.c_str(), 0755);
  saveEnv("ZIRUVOD_ROOT", oldRoot_, hadRoot_);
  saveEnv("ZIRUVOD_RUN_DIR", oldRun_, hadRun_);
  saveEnv("ZIRUVOD_TOOL_DIR", oldToolDir_, hadToolDir_);
  setenv("ZIRUVOD_ROOT", root_.c_str(), 1);
  setenv("ZIRUVOD_RUN_DIR", runDir_.c_str(), 1);
  setenv("ZIRUVOD_TOOL_DIR", ZIRUVOD_TEST_TOOL_DIR, 1);
}

TempRoot::~TempRoot() {
  restoreEnv("ZIRUVOD_ROOT", oldRoot_, hadRoot_);
  restoreEnv("ZIRUVOD_RUN_DIR", oldRun_, hadRun_);
  restoreEnv("ZIRUVOD_TOOL_DIR", oldToolDir_, hadToolDir_);
  std::error_code ec;
  // The error code overload reports a failed removal without throwing from the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::string TempRoot::path(const std::string& absolutePath) const {
  if (absolutePath.empty() || absolutePath.front() != '/') return root_ + "/" + absolutePath;
  return root_ + absolutePath;
}

void TempRoot::writeFile(const std::string& absolutePath, const std::string& content,
                         int mode) const {
  std::string full = path(absolutePath);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Set after the stream has closed, so even a read-only mode does not hinder the writing, and the
  // umask does not alter it.
  chmod(full.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string.
std::string TempRoot::readFile(const std::string& absolutePath) const {
  std::ifstream in(path(absolutePath), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support
