// The audit-session stand-in: the record it fills from the session's file, and every file it must
// refuse because someone other than root could have written it or it does not read as a session.

#include "platform/system/audit_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// The BSM record as other programs lay it out.
static_assert(offsetof(auditinfo_addr_t, ai_auid) == 0);
// The offsets follow from the member sizes: 4 bytes of ai_auid, 8 of mask, then 24 of terminal (4
// + 4 + 16), which puts ai_asid at 12 + 24 = 36. ai_flags at 40 is already 8-byte aligned, so the
// record needs no padding and ends at 48, the only length getaudit_addr takes.
static_assert(offsetof(auditinfo_addr_t, ai_mask) == 4);
static_assert(offsetof(auditinfo_addr_t, ai_termid) == 12);
static_assert(offsetof(auditinfo_addr_t, ai_asid) == 36);
static_assert(offsetof(auditinfo_addr_t, ai_flags) == 40);

constexpr const char* kDir = "/var/run/ziruvod-audit";

// Gives each test a temporary root with the session directory, a writer for session files and a
// call that keeps its errno. getaudit_addr takes no root argument, so the tests depend on `root`
// being the current system root for as long as the fixture lives.
class AuditSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so no test here runs without root.
    if (geteuid() != 0) GTEST_SKIP() << "session files are root-owned";
    fs::create_directories(root.path(kDir));
    // The mode create_directories gives depends on the umask: with 002 the directory would be
    // 0775, group-writable, and every valid session would be refused with EACCES.
    chmod(root.path(kDir).c_str(), 0755);
  }

  std::string sessionFile(pid_t sid) const { return std::string(kDir) + "/" + std::to_string(sid); }
  // The default session id is evaluated at each call, so a plain writeSession(text) writes the
  // file that call() in the same process will look for.
  void writeSession(const std::string& text, pid_t sid = getsid(0), int mode = 0644) const {
    root.writeFile(sessionFile(sid), text, mode);
  }

  // The call's result and errno; the record when it succeeded.
  struct Result {
    int rc = 0;
    int error = 0;
    auditinfo_addr_t info{};
  };
  static Result call() {
    Result r;
    // A field the call leaves unwritten keeps this pattern, so the checks for a zero mask and
    // terminal cannot pass by accident, as they could on a zeroed record.
    std::memset(&r.info, 0xa5, sizeof r.info);
    errno = 0;
    r.rc = getaudit_addr(&r.info, sizeof r.info);
    // Copied at once, before an assertion or its message can change errno.
    r.error = errno;
    return r;
  }

  testing_support::TempRoot root;
};

TEST_F(AuditSessionTest, FillsTheRecordOfThisSession) {
  writeSession("auid=501\nflags=0x10\n");

  Result r = call();
  ASSERT_EQ(r.rc, 0) << std::strerror(r.error);
  EXPECT_EQ(r.info.ai_auid, 501u);
  // The session id is not in the text; it comes from the session and the file's name.
  EXPECT_EQ(r.info.ai_asid, getsid(0));
  EXPECT_EQ(r.info.ai_flags, static_cast<uint64_t>(AU_SESSION_FLAG_HAS_GRAPHIC_ACCESS));
  EXPECT_EQ(r.info.ai_mask.am_success, 0u);
  EXPECT_EQ(r.info.ai_mask.am_failure, 0u);
  EXPECT_EQ(r.info.ai_termid.at_port, 0);
  EXPECT_EQ(r.info.ai_termid.at_type, 0u);
  for (uint32_t word : r.info.ai_termid.at_addr) EXPECT_EQ(word, 0u);
}

// A text that must be accepted, with the two numbers expected from it; `name` becomes the suffix
// of the test's name.
struct Text {
  const char* name;
  const char* text;
  uint32_t auid;
  uint64_t flags;
};

// SetUp and the helpers come from AuditSessionTest, and only GetParam from WithParamInterface.
// TestWithParam would bring in a second ::testing::Test base.
class SessionTextTest : public AuditSessionTest, public ::testing::WithParamInterface<Text> {};

TEST_P(SessionTextTest, Reads) {
  writeSession(GetParam().text);
  Result r = call();
  ASSERT_EQ(r.rc, 0) << std::strerror(r.error);
  EXPECT_EQ(r.info.ai_auid, GetParam().auid);
  EXPECT_EQ(r.info.ai_flags, GetParam().flags);
}

// The cases sit on the edges of what is accepted: no newline at the end, either order of keys,
// "0X" as well as "0x", a carriage return before the newline, 4294967295 (2^32 - 1, the most
// ai_auid holds) and flags with all 64 bits set.
INSTANTIATE_TEST_SUITE_P(
    Texts, SessionTextTest,
    ::testing::Values(Text{"DecimalFlags", "auid=0\nflags=16", 0, 16},
                      Text{"AnyOrderBlankLinesAndCrLf", "\nflags=0X6030\r\n\r\nauid=4294967295\n",
                           4294967295u, 0x6030},
                      Text{"NoFlags", "auid=502\nflags=0\n", 502, 0},
                      Text{"LargestFlags", "auid=1\nflags=0xffffffffffffffff\n", 1,
                           0xffffffffffffffffull}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that does not read as a session is no session at all.
struct Malformed {
  const char* name;
  const char* text;
};

class MalformedSessionTest : public AuditSessionTest,
                             public ::testing::WithParamInterface<Malformed> {};

// The file has the right owner and mode, so only its text can cause the failure; a wrong owner or
// mode would give EACCES instead.
TEST_P(MalformedSessionTest, FailsWithEio) {
  writeSession(GetParam().text);
  Result r = call();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, EIO);
}

// The overflow cases are one past the largest values: 4294967296 is 2^32 and 0x10000000000000000
// is 2^64. 0x1f5 equals 501, but hexadecimal is accepted for flags only.
INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedSessionTest,
    ::testing::Values(Malformed{"Empty", ""}, Malformed{"NoFlags", "auid=501\n"},
                      Malformed{"NoAuid", "flags=0x10\n"},
                      Malformed{"TwiceAuid", "auid=501\nauid=502\nflags=0x10\n"},
                      Malformed{"TwiceFlags", "auid=501\nflags=0x10\nflags=0\n"},
                      Malformed{"UnknownKey", "auid=501\nflags=0x10\nasid=7\n"},
                      Malformed{"HexAuid", "auid=0x1f5\nflags=0x10\n"},
                      Malformed{"NegativeAuid", "auid=-1\nflags=0x10\n"},
                      Malformed{"AuidOverflows", "auid=4294967296\nflags=0x10\n"},
                      Malformed{"FlagsOverflow", "auid=501\nflags=0x10000000000000000\n"},
                      Malformed{"EmptyValue", "auid=\nflags=0x10\n"},
                      Malformed{"Spaces", "auid = 501\nflags=0x10\n"},
                      Malformed{"NotKeyValue", "auid=501\nflags=0x10\ngraphic\n"},
                      Malformed{"TrailingGarbage", "auid=501x\nflags=0x10\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuditSessionTest, OversizedFileIsRefused) {
  // The first 20 bytes are a valid session and blank lines are skipped, so at 5020 bytes only the
  // 4096-byte limit can refuse this file.
  writeSession("auid=501\nflags=0x10\n" + std::string(5000, '\n'));
  Result r = call();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, EIO);
}

// Files and directories that someone other than root could have written, or that lead elsewhere.
struct Unsafe {
  const char* name;
  // Changes one thing about a valid session; `file` is the full path of the session file inside
  // the temporary root.
  std::function<void(const testing_support::TempRoot&, const std::string& file)> spoil;
  int error;
};

class UnsafeSessionTest : public AuditSessionTest, public ::testing::WithParamInterface<Unsafe> {};

TEST_P(UnsafeSessionTest, IsRefused) {
  writeSession("auid=501\nflags=0x10\n");
  // The session is valid until this step, so the expected errno is the effect of `spoil` alone.
  GetParam().spoil(root, root.path(sessionFile(getsid(0))));
  Result r = call();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, GetParam().error) << std::strerror(r.error);
}

// These helpers return void because a failing ASSERT_ macro leaves its function with a plain
// return.
void chmodOrFail(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0); }
void chownOrFail(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0);
}

// 0664 adds the write bit for the group and 0646 the one for others. The directory case uses
// 01777, as on /tmp: the sticky bit does not make up for the write bits.
INSTANTIATE_TEST_SUITE_P(
    Files, UnsafeSessionTest,
    ::testing::Values(
        Unsafe{"FileOwnedByAUser", [](const auto&, const auto& f) { chownOrFail(f, 501, 0); },
               EACCES},
        Unsafe{"GroupWritableFile", [](const auto&, const auto& f) { chmodOrFail(f, 0664); },
               EACCES},
        Unsafe{"WorldWritableFile", [](const auto&, const auto& f) { chmodOrFail(f, 0646); },
               EACCES},
        Unsafe{"DirectoryOwnedByAUser",
               [](const auto& r, const auto&) { chownOrFail(r.path(kDir), 501, 0); }, EACCES},
        Unsafe{"WorldWritableDirectory",
               [](const auto& r, const auto&) { chmodOrFail(r.path(kDir), 01777); }, EACCES},
        Unsafe{"SymbolicLinkToARootFile",
               [](const auto& r, const auto& f) {
                 std::string real = r.path("/etc/real-session");
                 // The target holds the same valid text, so the case is about the link and not
                 // about what it leads to.
                 r.writeFile("/etc/real-session", "auid=501\nflags=0x10\n");
                 ASSERT_EQ(unlink(f.c_str()), 0);
                 ASSERT_EQ(symlink(real.c_str(), f.c_str()), 0);
               },
               EACCES},
        Unsafe{"LinkedDirectory",
               [](const auto& r, const auto&) {
                 // The directory keeps its content, owner and mode under the new name. The link's
                 // target is relative and therefore resolves inside the temporary root's /var/run.
                 ASSERT_EQ(rename(r.path(kDir).c_str(), r.path("/var/run/elsewhere").c_str()), 0);
                 ASSERT_EQ(symlink("elsewhere", r.path(kDir).c_str()), 0);
               },
               EACCES},
        Unsafe{"NotARegularFile",
               [](const auto&, const auto& f) {
                 ASSERT_EQ(unlink(f.c_str()), 0);
                 // Mode 0755 and root as owner leave the file type as the only reason to refuse.
                 ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
               },
               EACCES},
        Unsafe{"NoFile", [](const auto&, const auto& f) { ASSERT_EQ(unlink(f.c_str()), 0); },
               ENOSYS},
        Unsafe{"WrittenBeforeTheMachineStarted",
               [](const auto&, const auto& f) {
                 // The second entry is the modification time; 1000 seconds after the epoch lies
                 // before the start of the machine. The result is ENOSYS, as if there were no
                 // file.
                 timespec times[2] = {{1000, 0}, {1000, 0}};
                 ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
               },
               ENOSYS},
        Unsafe{"NoDirectory", [](const auto& r, const auto&) { fs::remove_all(r.path(kDir)); },
               ENOSYS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuditSessionTest, ArgumentsAreChecked) {
  writeSession("auid=501\nflags=0x10\n");
  auditinfo_addr_t info{};
  errno = 0;
  EXPECT_EQ(getaudit_addr(nullptr, sizeof info), -1);
  EXPECT_EQ(errno, EFAULT);
  // 47 and 49 miss the record's 48 bytes by one, 40 would end just before ai_flags, and -48 has
  // the right size with the wrong sign.
  for (int length : {0, 40, 47, 49, -48}) {
    // Cleared on each pass, or the EINVAL of the previous length would satisfy the check.
    errno = 0;
    EXPECT_EQ(getaudit_addr(&info, length), -1) << length;
    EXPECT_EQ(errno, EINVAL) << length;
  }
}

// Each session sees its own file: a process that starts a new session reads that session's file,
// not the one it came from, and nothing once its own file is gone.
TEST_F(AuditSessionTest, EachSessionReadsItsOwnFile) {
  writeSession("auid=501\nflags=0x10\n");
  // `go` carries one byte per step to the child and `answer` brings a report back, so the parent
  // decides which files exist at each of the child's two calls.
  int go[2];
  int answer[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(answer), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    close(answer[0]);
    // A freshly forked child leads no process group, so setsid can succeed, and the new session's
    // id is the child's pid. That lets the parent name the session file by `child`.
    if (setsid() < 0) _exit(2);
    for (int step = 0; step < 2; ++step) {
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(3);
      Result r = call();
      // On failure both ids are -1 and the third number tells why. The 12 bytes are below
      // PIPE_BUF, so they are written in one piece.
      int32_t report[3] = {r.rc == 0 ? static_cast<int32_t>(r.info.ai_auid) : -1,
                           r.rc == 0 ? r.info.ai_asid : -1, r.error};
      if (write(answer[1], report, sizeof report) != sizeof report) _exit(4);
    }
    _exit(0);
  }
  close(go[0]);
  close(answer[1]);
  // Taking the array by reference keeps sizeof report at 12; a pointer parameter would give the
  // pointer's size.
  auto step = [&](int32_t(&report)[3]) {
    ASSERT_EQ(write(go[1], "x", 1), 1);
    ASSERT_EQ(read(answer[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  };
  int32_t own[3] = {};
  int32_t gone[3] = {};
  writeSession("auid=777\nflags=0x10\n", child);
  step(own);
  // The parent's own session file with uid 501 stays in place, so a lookup that fell back to it
  // would report 501 instead of -1.
  fs::remove(root.path(sessionFile(child)));
  step(gone);
  close(go[1]);
  close(answer[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(own[0], 777);
  EXPECT_EQ(own[1], child);
  EXPECT_EQ(gone[0], -1);
  EXPECT_EQ(gone[2], ENOSYS);
}

}  // namespace
