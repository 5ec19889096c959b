/*
 * Checks two helpers that work in folders an agent account may write. agentDirectory has to make a
 * fresh private folder and refuse a name that is already taken; keepScreenshot has to copy out
 * plain files and refuse links and FIFOs. Both report a refusal as a gtest failure, so the tests
 * catch it with EXPECT_NONFATAL_FAILURE and then look at the disk for side effects.
 */
#include "testing/ui_script/ui_script.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "platform/base/files.h"
#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempRoot;

struct Planted {
  // Ends up in the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Puts something at `at`; `elsewhere` is a folder of the test's that a link may name.
  std::function<void(const std::string& at, const std::string& elsewhere)> plant;
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

class AgentFolders : public ::testing::TestWithParam<Planted> {};

// The agent's folder is made inside a folder the agent account may write: whatever already
// stands at the name is refused, and nothing is given away or changed through it.
TEST_P(AgentFolders, WhatAlreadyStandsAtTheNameIsRefusedAndNothingChangesThroughIt) {
  TempRoot root;
  const uid_t agent = getuid();
  const std::string ui = testing_support::agentDirectory("/var/tmp/ui", agent);
  const std::string elsewhere = root.path("/elsewhere");
  ASSERT_TRUE(fs::create_directory(elsewhere));
  ASSERT_EQ(chmod(elsewhere.c_str(), 0755), 0);
  GetParam().plant(ui + "/step", elsewhere);
  struct stat before {};
  // An ASSERT that fails inside the planting lambda returns from the lambda alone; this lstat is
  // what stops the test when nothing was planted.
  ASSERT_EQ(lstat((ui + "/step").c_str(), &before), 0);

  EXPECT_NONFATAL_FAILURE(testing_support::agentDirectory("/var/tmp/ui/step", agent), "step");

  struct stat after {};
  ASSERT_EQ(lstat((ui + "/step").c_str(), &after), 0);
  // st_mode carries the file type too, so a link must still be a link and a 0777 folder must not
  // have been narrowed.
  EXPECT_EQ(after.st_mode, before.st_mode);
  ASSERT_EQ(stat(elsewhere.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
}

INSTANTIATE_TEST_SUITE_P(
    Planted, AgentFolders,
    ::testing::Values(Planted{"AFolder",
                              [](const std::string& at, const std::string&) {
                                ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
                                // mkdir's mode is cut by the umask: under 022, 0777 would become
                                // 0755.
                                ASSERT_EQ(chmod(at.c_str(), 0777), 0);
                              }},
                      Planted{"ALinkToAFolder",
                              [](const std::string& at, const std::string& elsewhere) {
                                ASSERT_EQ(symlink(elsewhere.c_str(), at.c_str()), 0);
                              }}),
    [](const ::testing::TestParamInfo<Planted>& info) { return info.param.name; });

TEST(AgentFolders, AFreshNameIsMadeForTheAgentAloneWithItsParents) {
  TempRoot root;
  const std::string made = testing_support::agentDirectory("/var/tmp/ui/step", getuid());
  struct stat st {};
  ASSERT_EQ(lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
}

// A screenshot is copied out of the agent's folder only when it is a plain file there.
TEST(KeptScreenshots, OnlyAPlainFileIsKeptNeverWhatALinkNamesOrAFifo) {
  TempRoot root;
  const std::string shots = testing_support::agentDirectory("/var/tmp/ui", getuid());
  const std::string kept = root.path("/kept");
  const std::string secret = root.path("/secret");
  std::ofstream(secret) << "not a picture";
  std::ofstream(shots + "/plain.png") << "picture";
  ASSERT_EQ(symlink(secret.c_str(), (shots + "/linked.png").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a copy that opened it that
  // way would hang.
  ASSERT_EQ(mkfifo((shots + "/fifo.png").c_str(), 0666), 0);

  EXPECT_EQ(testing_support::keepScreenshot(shots + "/plain.png", kept + "/plain.png"),
            kept + "/plain.png");
  EXPECT_EQ(platform::readFile(kept + "/plain.png"), "picture");
  for (const char* name : {"/linked.png", "/fifo.png"}) {
    EXPECT_NONFATAL_FAILURE(testing_support::keepScreenshot(shots + name, kept + name),
                            "not a plain file");
    // symlink_status looks at the name itself, so even a copied link that leads nowhere would
    // count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept + name))) << name;
  }
}

}  // namespace
