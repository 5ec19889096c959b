// Drives the built `security` executable the way the daemon does: arguments as a vector, the rule
// on standard input, and its exit status, standard output and standard error read back.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/authorization/property_list.h"
#include "platform/authorization/rights_db.h"
#include "testing/support/temp_root.h"

namespace platform::authorization {
namespace {

// The exit value stays -1 if the process was never started or could not be reaped. Death by a
// signal shows as 128 plus its number, so SIGKILL gives 137.
struct ToolResult {
  int exit = -1;
  std::string out;
  std::string err;
};

// One run of the tool. Input that fits the pipe is handed over at start, so many runs can be
// started before any is waited for. The process is killed and reaped on every path.
class ToolProcess {
 public:
  // Starts the tool and hands over as much input as the pipe takes without waiting. With a user
  // given, the child drops to that id before it runs the tool, which only works when the test
  // itself is root.
  ToolProcess(const std::vector<std::string>& args, std::string input,
              std::optional<uid_t> user = std::nullopt)
      : input_(std::move(input)) {
    // A tool that exits without reading its input would otherwise kill the test process at the
    // next write; ignored, the signal becomes a write error that feed() handles.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of other tools started meanwhile. A stray copy of the
    // write end would keep this tool's standard input from ever ending. The copies made by dup2 do
    // not carry the flag, so the child's three standard streams stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    // The argument strings and the pointers into them are built before the fork, which leaves the
    // child only system calls to make. argv must not change once cargv points into it.
    std::vector<std::string> argv = {SECURITY_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      // The order matters: groups and group id go first, because after setuid the process no
      // longer has the right to change them. Exit 126 marks a failed drop and 127 a failed exec,
      // both distinct from the tool's own 0, 1 and 2.
      if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) {
        _exit(126);
      }
      execv(cargv[0], cargv.data());
      // _exit rather than exit, so the child does not flush output buffers copied from the test
      // process or run its exit handlers.
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Only the parent's ends remain open here. Had it kept the write ends of the output pipes,
    // reading them would never reach end of file and wait() would hang.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
      ADD_FAILURE() << "fork failed";
      closeAll();
      return;
    }
    // Without this, input larger than the pipe would block the constructor until the tool read it.
    // The flag applies to the parent's write end only; the tool's reads still block as usual.
    fcntl(in_, F_SETFL, O_NONBLOCK);
    feed();
  }

  // Killing comes before waiting, so a tool that hangs cannot hang the test. After wait() has
  // reaped the process pid_ is -1, and a process id that may since have been reused is left alone.
  ~ToolProcess() {
    closeAll();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Feeds input and collects both outputs in one loop, because handling them one after another
  // could deadlock: the tool may block on a full output pipe while the test blocks on its input.
  // The loop ends once all three descriptors are closed, and only then is the process reaped.
  ToolResult wait() {
    ToolResult result;
    while (in_ >= 0 || out_ >= 0 || err_ >= 0) {
      // poll skips negative descriptors and reports no events for them, so streams already closed
      // can stay in the array.
      pollfd fds[3] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Any event counts, not just the one asked for: an error or hang-up must also reach feed()
      // or drain(), which then close the descriptor. Otherwise poll would return at once forever.
      if (fds[0].revents != 0) feed();
      if (fds[1].revents != 0) drain(out_, result.out);
      if (fds[2].revents != 0) drain(err_, result.err);
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
  }

 private:
  // Continues from written_ and returns with the pipe open when it is full. When everything is
  // written, or the tool has stopped reading, it closes the pipe, which is how the tool sees the
  // end of its input. Empty input closes it straight away.
  void feed() {
    while (in_ >= 0 && written_ < input_.size()) {
      ssize_t n = ::write(in_, input_.data() + written_, input_.size() - written_);
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) break;  // the tool stopped reading
      written_ += static_cast<size_t>(n);
    }
    closeFd(in_);
  }
  // Reads once per call, since these descriptors block and poll has promised only one read that
  // will not. End of file or a real error closes the descriptor; an interrupted read leaves it for
  // the next round.
  static void drain(int& fd, std::string& into) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(fd);
    }
  }
  // Resetting to -1 makes a second close harmless and is what lets the loop in wait() finish.
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void closeAll() {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
  }

  // Owned here because feeding can go on in wait(), long after the constructor's arguments are
  // gone.
  std::string input_;
  size_t written_ = 0;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

ToolResult runTool(const std::vector<std::string>& args, const std::string& input = "",
                   std::optional<uid_t> user = std::nullopt) {
  return ToolProcess(args, input, user).wait();
}

const std::string kYes = "YES (0)\n";

// The comment goes in as raw XML, so the caller must escape it already. The created value of 5 is
// there to be overridden by the database.
std::string ruleXml(const std::string& comment, int tries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>class</key><string>evaluate-mechanisms</string>\n"
         "\t<key>comment</key><string>" +
         comment +
         "</string>\n"
         "\t<key>mechanisms</key><array><string>Varovuruz:invoke</string>"
         "<string>builtin:authenticate,privileged</string></array>\n"
         "\t<key>shared</key><false/>\n"
         "\t<key>tries</key><integer>" +
         std::to_string(tries) +
         "</integer>\n"
         "\t<key>version</key><integer>2</integer>\n"
         "\t<key>created</key><real>5</real>\n"
         "</dict>\n</plist>\n";
}

std::optional<double> realValue(plist_t dict, const char* key) {
  plist_t value = plist_dict_get_item(dict, key);
  if (value == nullptr || plist_get_node_type(value) != PLIST_REAL) return std::nullopt;
  double out = 0;
  plist_get_real_val(value, &out);
  return out;
}

// Keeps the permission and special bits and drops the file type. A missing file gives 0, which
// fails a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The skip in SetUp also covers the parameterized suites derived from this fixture, since they do
// not override it.
class SecurityToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing the rights database needs root";
  }
  std::string dbFile() const { return root.path("/var/db/auth.db"); }

  testing_support::TempRoot root;
};

TEST_F(SecurityToolTest, WriteReadRemoveRoundTrip) {
  const std::string right = "com.example.roundtrip";
  ToolResult written =
      runTool({"authorizationdb", "write", right}, ruleXml("Approve &lt;it&gt;", 3));
  EXPECT_EQ(written.exit, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(written.err, kYes);
  EXPECT_EQ(modeOf(dbFile()), 0600u);
  EXPECT_EQ(modeOf(dbFile() + ".lock"), 0600u);

  ToolResult read = runTool({"authorizationdb", "read", right});
  ASSERT_EQ(read.exit, 0) << read.err;
  EXPECT_EQ(read.err, kYes);
  Plist rule = parseXml(read.out);
  ASSERT_NE(rule, nullptr) << read.out;
  EXPECT_EQ(stringValue(rule.get(), "class"), "evaluate-mechanisms");
  EXPECT_EQ(stringValue(rule.get(), "comment"), "Approve <it>");
  EXPECT_EQ(stringList(rule.get(), "mechanisms"),
            (std::vector<std::string>{"Varovuruz:invoke", "builtin:authenticate,privileged"}));
  EXPECT_EQ(boolValue(rule.get(), "shared"), false);
  EXPECT_EQ(integerValue(rule.get(), "tries"), 3);
  EXPECT_EQ(integerValue(rule.get(), "version"), 2);
  // The database keeps its own times, as seconds since 2001: a supplied "created" is not taken.
  std::optional<double> created = realValue(rule.get(), "created");
  ASSERT_TRUE(created);
  // 7e8 seconds after 2001 falls in early 2023, so a real clock passes and the supplied 5 does
  // not.
  EXPECT_GT(*created, 7e8);
  EXPECT_TRUE(realValue(rule.get(), "modified"));

  ASSERT_EQ(runTool({"authorizationdb", "write", right}, ruleXml("Again", 5)).exit, 0);
  read = runTool({"authorizationdb", "read", right});
  rule = parseXml(read.out);
  EXPECT_EQ(integerValue(rule.get(), "tries"), 5);
  // Replacing the rule must carry over the first creation time, although the new text again
  // supplies 5.
  EXPECT_EQ(realValue(rule.get(), "created"), created);

  ToolResult removed = runTool({"authorizationdb", "remove", right});
  EXPECT_EQ(removed.exit, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err, kYes);
  read = runTool({"authorizationdb", "read", right});
  EXPECT_EQ(read.exit, 1);
  EXPECT_EQ(read.out, "");
  // Each change replaces the file, so the restrictive mode has to be set anew every time and is
  // checked again after the removal.
  EXPECT_EQ(modeOf(dbFile()), 0600u);
}

// What the daemon gets from a failing command: exit 1, nothing on standard output, the reason and
// the status number on standard error.
TEST_F(SecurityToolTest, RefusalsExplainThemselves) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // The write case supplies a good rule, so the name alone causes the refusal. An unknown right
  // maps to -60005 and an invalid name to -60001.
  const Case cases[] = {
      {{"authorizationdb", "read", "com.example.missing"},
       "",
       "security: no right named \"com.example.missing\"\nNO (-60005)\n"},
      {{"authorizationdb", "remove", "com.example.missing"},
       "",
       "security: no right named \"com.example.missing\"\nNO (-60005)\n"},
      {{"authorizationdb", "read", ""}, "", "security: invalid right name\nNO (-60001)\n"},
      {{"authorizationdb", "write", "bad\nname"},
       ruleXml("x", 1),
       "security: invalid right name\nNO (-60001)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    ToolResult result = runTool(c.args, c.input);
    EXPECT_EQ(result.exit, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(SecurityToolTest, UsageErrorsExitTwoAndTouchNothing) {
  // The tool wants exactly three arguments after its own name. The cases cover too few, an unknown
  // command, an unknown first word and one argument too many; the last must not be taken as a rule
  // given on the command line.
  const std::vector<std::string> cases[] = {
      {},
      {"authorizationdb"},
      {"authorizationdb", "read"},
      {"authorizationdb", "list", "authenticate"},
      {"keychain", "read", "authenticate"},
      {"authorizationdb", "write", "com.example.right", "allow"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ToolResult result = runTool(args, ruleXml("x", 1));
    EXPECT_EQ(result.exit, 2);
    EXPECT_EQ(result.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(result.err.rfind("usage: security authorizationdb read <right>\n", 0), 0u)
        << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dbFile()));
}

// Printing only the name keeps inputs of up to two megabytes out of the test output.
struct Garbage {
  const char* name;
  std::string input;
  friend void PrintTo(const Garbage& garbage, std::ostream* os) { *os << garbage.name; }
};

class GarbageRuleTest : public SecurityToolTest, public ::testing::WithParamInterface<Garbage> {};

TEST_P(GarbageRuleTest, IsRefusedAndTheOldRuleStays) {
  const std::string right = "com.example.kept";
  ASSERT_EQ(runTool({"authorizationdb", "write", right}, ruleXml("Kept", 3)).exit, 0);
  // Comparing the bytes shows more than comparing the rule: a refused write must not even store
  // the same rules again with a new modified time.
  const std::string fileBefore = root.readFile("/var/db/auth.db");
  const std::string ruleBefore = runTool({"authorizationdb", "read", right}).out;
  ASSERT_FALSE(ruleBefore.empty());

  ToolResult result = runTool({"authorizationdb", "write", right}, GetParam().input);
  EXPECT_EQ(result.exit, 1);
  EXPECT_EQ(result.out, "");
  // Only the common start is compared, because the reason differs: oversized input is refused by
  // the tool's own limit, the rest by the database.
  EXPECT_EQ(result.err.rfind("security: the rule for \"com.example.kept\"", 0), 0u) << result.err;
  EXPECT_TRUE(result.err.ends_with("\nNO (-60001)\n")) << result.err;

  EXPECT_EQ(root.readFile("/var/db/auth.db"), fileBefore);
  EXPECT_EQ(runTool({"authorizationdb", "read", right}).out, ruleBefore);
}

// A dictionary that would do as a rule but for its encoding, so its refusal shows that only XML is
// taken. The length is passed on explicitly because binary data may contain NUL bytes.
std::string binaryPlist() {
  Plist dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "class", plist_new_string("allow"));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict.get(), &bin, &length);
  std::string out(bin, length);
  plist_to_bin_free(bin);
  return out;
}

// 100000 openings of 7 bytes make about 700 KB, below the tool's limit of 1 MiB, so the text gets
// past the size check and the nesting itself has to be refused.
std::string deeplyNested() {
  std::string xml = "<plist><dict><key>class</key>";
  for (int i = 0; i < 100000; ++i) xml += "<array>";
  return xml;
}

// Truncated stops after 120 characters, one short of completing the first closing string tag.
// TooLarge puts 2 MiB of spaces before a valid rule, so its size is the only thing wrong with it.
INSTANTIATE_TEST_SUITE_P(
    Inputs, GarbageRuleTest,
    ::testing::Values(Garbage{"Empty", ""}, Garbage{"Text", "allow\n"},
                      Garbage{"Truncated", ruleXml("Cut", 1).substr(0, 120)},
                      Garbage{"List", "<plist><array><string>allow</string></array></plist>"},
                      Garbage{"Binary", binaryPlist()}, Garbage{"DeeplyNested", deeplyNested()},
                      Garbage{"TooLarge", std::string(2 << 20, ' ') + ruleXml("Big", 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty mechanisms list marks a rule of class user, which is checked for its admin group
// instead.
struct StockRight {
  const char* name;
  const char* ruleClass;
  std::vector<std::string> mechanisms;  // for evaluate-mechanisms
  friend void PrintTo(const StockRight& right, std::ostream* os) { *os << right.name; }
};

class StockRuleTest : public SecurityToolTest, public ::testing::WithParamInterface<StockRight> {};

TEST_P(StockRuleTest, FreshRootHasIt) {
  // Nothing has been written under this root, so the answer comes from the stock rules and not
  // from a file.
  const StockRight& stock = GetParam();
  ToolResult read = runTool({"authorizationdb", "read", stock.name});
  ASSERT_EQ(read.exit, 0) << read.err;
  Plist rule = parseXml(read.out);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(stringValue(rule.get(), "class"), stock.ruleClass);
  EXPECT_EQ(boolValue(rule.get(), "shared"), false);
  EXPECT_TRUE(integerValue(rule.get(), "version"));
  EXPECT_TRUE(stringValue(rule.get(), "comment"));
  EXPECT_TRUE(realValue(rule.get(), "created"));
  if (stock.mechanisms.empty()) {
    EXPECT_EQ(stringValue(rule.get(), "group"), "admin");
  } else {
    EXPECT_EQ(stringList(rule.get(), "mechanisms"), stock.mechanisms);
    EXPECT_GT(integerValue(rule.get(), "tries").value_or(0), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, StockRuleTest,
    ::testing::Values(StockRight{"system.login.console",
                                 "evaluate-mechanisms",
                                 {"builtin:policy-banner", "loginwindow:login",
                                  "builtin:authenticate,privileged"}},
                      StockRight{"authenticate",
                                 "evaluate-mechanisms",
                                 {"builtin:authenticate", "builtin:authenticate,privileged"}},
                      StockRight{"authenticate-admin", "user", {}},
                      StockRight{"authenticate-admin-nonshared", "user", {}},
                      StockRight{"is-admin", "user", {}}, StockRight{"default", "user", {}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so system.login.console becomes
      // system_login_console.
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == '.' || c == '-') c = '_';
      }
      return name;
    });

TEST_F(SecurityToolTest, ConcurrentWritesOfDifferentRightsLoseNothing) {
  constexpr int kWriters = 24;
  // Held by pointer because a ToolProcess owns a process and descriptors: copying one when the
  // vector grows would let the destroyed original kill the running tool.
  std::vector<std::unique_ptr<ToolProcess>> running;
  for (int i = 0; i < kWriters; ++i) {
    running.push_back(std::make_unique<ToolProcess>(
        std::vector<std::string>{"authorizationdb", "write",
                                 "com.example.concurrent." + std::to_string(i)},
        ruleXml("Writer", i + 1)));
  }
  // Waiting starts only after all 24 are launched. Their rules are small enough to fit the pipe,
  // so each tool can work before its turn to be waited for.
  for (auto& process : running) {
    ToolResult result = process->wait();
    EXPECT_EQ(result.exit, 0) << result.err;
  }

  RightsDatabase db;
  for (int i = 0; i < kWriters; ++i) {
    Plist rule;
    ASSERT_EQ(db.read("com.example.concurrent." + std::to_string(i), rule), DbStatus::Ok) << i;
    EXPECT_EQ(integerValue(rule.get(), "tries"), i + 1);
  }
  Plist stock;
  EXPECT_EQ(db.read("system.login.console", stock), DbStatus::Ok);

  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(root.path("/var/db"))) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"auth.db", "auth.db.lock"}))
      << "no temporary file is left behind";
  EXPECT_EQ(modeOf(dbFile()), 0600u);
}

TEST_F(SecurityToolTest, OnlyRootChangesTheDatabase) {
  // Serves as both user and group id. The exit status of 1 below also shows that the drop worked,
  // as a failed one would give 126.
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(runTool({"authorizationdb", "write", "com.example.owned"}, ruleXml("Owned", 3)).exit,
            0);
  const std::string before = root.readFile("/var/db/auth.db");
  const std::string denied = "security: only root can change the rights database\nNO (-60005)\n";

  ToolResult write =
      runTool({"authorizationdb", "write", "com.example.owned"}, ruleXml("Taken", 9), kNobody);
  EXPECT_EQ(write.exit, 1);
  EXPECT_EQ(write.err, denied);
  ToolResult remove = runTool({"authorizationdb", "remove", "com.example.owned"}, "", kNobody);
  EXPECT_EQ(remove.exit, 1);
  EXPECT_EQ(remove.err, denied);
  EXPECT_EQ(root.readFile("/var/db/auth.db"), before);
}

}  // namespace
}  // namespace platform::authorization
