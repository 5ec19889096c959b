/*
 * Runs the command-line tool as root, as the user and as a stranger, and checks through UserDevice
 * what each run left on disk. The tests then damage modes, owners, links and key length by hand to
 * see that the device reads as absent or keyless. They need root, because they change file owners
 * and run the tool under other user ids.
 */
#include "platform/biometry/device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/support/run_program.h"
#include "testing/support/temp_root.h"

namespace platform::biometry {
namespace {

using testing_support::runProgram;

constexpr uid_t kUid = 501;

// Uses lstat, so a link would be described itself and not its target.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class UserDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "the per-user state is made by root";
  }
  std::string dir() const { return UserDevice::directory(kUid); }

  testing_support::TempRoot root;
};

TEST_F(UserDeviceTest, ToolWritesAStateOnlyRootAndTheUserCanChange) {
  // Must come before the first run of the tool, while no directory exists yet.
  EXPECT_EQ(UserDevice(kUid).state(), DeviceState{}) << "no state: no sensor, no key store";

  auto set = runProgram({BIOMETRY_TOOL_PATH, "501", "available=true", "enclave=true",
                         "fingers=two fingers", "outcome=hold"});
  ASSERT_EQ(set.exit, 0) << set.out;
  // The Base64 decodes to the eleven bytes of "two fingers".
  EXPECT_EQ(set.out, "available=true\nenclave=true\ndomainState=dHdvIGZpbmdlcnM=\noutcome=hold\n");
  EXPECT_EQ(UserDevice(kUid).state(), (DeviceState{true, true, "two fingers", Outcome::hold}));
  EXPECT_EQ(statOf(dir()).st_uid, kUid);
  EXPECT_EQ(statOf(dir()).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(dir() + "/state.json").st_uid, kUid);
  EXPECT_EQ(statOf(dir() + "/state.json").st_mode & 07777, 0600u);

  // Settings not named keep their value; the user may change the state too.
  set = runProgram({BIOMETRY_TOOL_PATH, "501", "outcome=lockout"}, "", kUid);
  ASSERT_EQ(set.exit, 0) << set.out;
  EXPECT_EQ(UserDevice(kUid).state(), (DeviceState{true, true, "two fingers", Outcome::lockout}));
  // Another user may not.
  set = runProgram({BIOMETRY_TOOL_PATH, "501", "outcome=approve"}, "", 502);
  // Exit 1 comes from writeState refusing the caller; wrong arguments give 64 instead.
  EXPECT_EQ(set.exit, 1);
  EXPECT_EQ(UserDevice(kUid).state().outcome, Outcome::lockout);

  // One case for each way an argument can fail: unknown outcome, a word that is no boolean,
  // undecodable Base64 and an unknown name.
  for (auto bad : {"outcome=maybe", "available=yes", "domainState=not base64", "colour=red"}) {
    EXPECT_EQ(runProgram({BIOMETRY_TOOL_PATH, "501", bad}).exit, 64) << bad;
  }
  EXPECT_EQ(runProgram({BIOMETRY_TOOL_PATH, "alice"}).exit, 64);
}

TEST_F(UserDeviceTest, StateThatOthersCouldHaveWrittenReadsAsNoDevice) {
  ASSERT_EQ(
      runProgram({BIOMETRY_TOOL_PATH, "501", "available=true", "enclave=true", "fingers=f"}).exit,
      0);
  const DeviceState good{true, true, "f", Outcome::approve};
  ASSERT_EQ(UserDevice(kUid).state(), good);
  const std::string file = dir() + "/state.json";

  // 0620 & 022 leaves 020, the group write bit. Each change is undone before the next, so every
  // check below has a single cause.
  ASSERT_EQ(::chmod(file.c_str(), 0620), 0);
  EXPECT_EQ(UserDevice(kUid).state(), DeviceState{}) << "group-writable";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chown(file.c_str(), 502, 0), 0);
  EXPECT_EQ(UserDevice(kUid).state(), DeviceState{}) << "another user's file";
  ASSERT_EQ(::chown(file.c_str(), kUid, 0), 0);
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  EXPECT_EQ(UserDevice(kUid).state(), DeviceState{}) << "directory writable by all";
  ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);

  // The target is the same valid file under another name, so only the link itself can cause the
  // refusal.
  ASSERT_EQ(::rename(file.c_str(), (dir() + "/real.json").c_str()), 0);
  ASSERT_EQ(::symlink("real.json", file.c_str()), 0);
  EXPECT_EQ(UserDevice(kUid).state(), DeviceState{}) << "a link is never followed";
}

TEST_F(UserDeviceTest, DeviceKeyIsMadeOnceAndKeptPrivate) {
  EXPECT_FALSE(UserDevice(kUid).deviceKey()) << "no directory to keep it in";
  ASSERT_EQ(runProgram({BIOMETRY_TOOL_PATH, "501", "enclave=true"}).exit, 0);
  auto first = UserDevice(kUid).deviceKey();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  // A second UserDevice shares no memory with the first, so an equal key must have come from the
  // file.
  EXPECT_EQ(UserDevice(kUid).deviceKey(), first);
  const std::string file = dir() + "/device-key";
  EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
  EXPECT_NE(MemoryDevice().deviceKey(), MemoryDevice().deviceKey());

  // The stand-in's prompt shows as a file with the reason.
  UserDevice(kUid).evaluationStarted({"install the printer", "", 0, 0, 3});
  EXPECT_EQ(root.readFile("/var/db/ziruvod-biometry/501/prompt"), "install the printer");

  // Half of the 32 bytes remain, a length that reads without error but is refused as a key.
  ASSERT_EQ(::truncate(file.c_str(), 16), 0);
  EXPECT_FALSE(UserDevice(kUid).deviceKey()) << "a damaged key is not replaced by a new one";
}

}  // namespace
}  // namespace platform::biometry
