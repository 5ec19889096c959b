#include "testing/support/plugin_script.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The record's folder may be open to every user while a host writes to it as root: whatever
// another user put at the record's name gets nothing, and the host does not wait on it.
TEST(PluginRecord, IsAppendedOnlyToAFileAndNeverThroughALinkOrIntoAFifo) {
  char pattern[] = "/tmp/plugin-record-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string top = pattern;
  ASSERT_EQ(setenv("ZIRUVOD_ROOT", top.c_str(), 1), 0);
  fs::create_directories(top + "/var/log");
  const std::string target = top + "/precious";
  std::ofstream(target) << "kept\n";

  fs::create_symlink(target, top + "/var/log/linked.log");
  testing_support::plugin_script::record("/var/log/linked.log", "line", 0644);
  EXPECT_EQ(contents(target), "kept\n");

  ASSERT_EQ(mkfifo((top + "/var/log/fifo.log").c_str(), 0666), 0);
  testing_support::plugin_script::record("/var/log/fifo.log", "line", 0644);

  testing_support::plugin_script::record("/var/log/plain.log", "one", 0644);
  testing_support::plugin_script::record("/var/log/plain.log", "two", 0644);
  EXPECT_EQ(contents(top + "/var/log/plain.log"), "one\ntwo\n");

  unsetenv("ZIRUVOD_ROOT");
  fs::remove_all(top);
}

}  // namespace
