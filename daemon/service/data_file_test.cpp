/*
 * Runs whole-file replacement on real temporary directories, once for each state the temporary and
 * target paths may be in beforehand, and then for two failures. Helpers write a file with an exact
 * mode and read back its bytes and mode.
 */
#include "daemon/service/data_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

mode_t modeOf(const fs::path& path) {
  // lstat does not follow links, so a link left at the path would show its own mode.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whatever lies at the temporary path beforehand, the file ends up with the new bytes, mode 0600,
// and nothing is written through a link.
TEST(DataFileTest, TemporaryFileIsAlwaysFresh) {
  enum class Before { Nothing, OldTemporary, LinkAsTemporary, OldTarget };
  for (Before before :
       {Before::Nothing, Before::OldTemporary, Before::LinkAsTemporary, Before::OldTarget}) {
    testing_support::TempRoot root;
    fs::path dir = root.root();
    fs::path target = dir / "texts-en.json";
    fs::path tmp = dir / "texts-en.json.tmp";
    fs::path outside = dir / "outside";
    // The link case points here. Writing through the link would change this text, and fchmod
    // through it would turn 0644 into 0600.
    put(outside, "keep me", 0644);
    switch (before) {
      case Before::Nothing:
        break;
      case Before::OldTemporary:
        // Longer than the new data and with a wider mode, so reusing this file could show in the
        // bytes or in the mode.
        put(tmp, "an older, longer temporary content", 0666);
        break;
      case Before::LinkAsTemporary:
        fs::create_symlink(outside, tmp);
        break;
      case Before::OldTarget:
        put(target, "old", 0644);
        break;
    }
    SCOPED_TRACE(static_cast<int>(before));
    ASSERT_TRUE(zuzudaz::replaceDataFile(target, "{\"a\":\"b\"}"));
    EXPECT_EQ(slurp(target), "{\"a\":\"b\"}");
    EXPECT_EQ(modeOf(target), 0600u);
    // symlink_status also sees a link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(slurp(outside), "keep me");
    EXPECT_EQ(modeOf(outside), 0644u);
  }
}

TEST(DataFileTest, FailureKeepsTheOldFileAndLeavesNoTemporaryFile) {
  testing_support::TempRoot root;
  fs::path dir = root.root();
  // A directory in the file's place cannot be replaced by a rename.
  fs::create_directories(dir / "busy" / "inside");
  // Here busy.tmp is written in full and the rename fails, so this covers the clean-up after the
  // last step.
  EXPECT_FALSE(zuzudaz::replaceDataFile(dir / "busy", "data"));
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  // No directory to write into.
  EXPECT_FALSE(zuzudaz::replaceDataFile(dir / "missing" / "file", "data"));
}

}  // namespace
