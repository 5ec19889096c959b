/*
 * Runs a real daemon as a child process and supplies what is needed to check it: audit lines
 * gathered from two sources, the JSON text of an identity table, and a time-based six-digit code.
 * DaemonProcess is built around one child pid: the constructor spawns, awaitServices polls for a
 * socket while the child lives, and stop ends and reaps it, from the destructor too. A failed
 * spawn leaves the pid at -1, which running, stop and awaitServices take as no child. The code for
 * the present moment comes from oneTimeCode with the result of currentStep.
 */
#include "testing/daemon_harness/daemon_harness.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/xpc/xpc.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

// Queued events come first, then received entries, each group in its own order, with no sorting by
// time and no removal of duplicates. Records lacking the needed string fields are skipped.
std::vector<std::string> auditEvents(const std::string& queueFile,
                                     const platform::json::Json& types,
                                     const std::vector<platform::json::Json>& entries) {
  using platform::json::Json;
  std::vector<std::string> out;
  // The data is itself JSON text inside a JSON string, so it needs a second parse. Without a
  // string "reason" the result is the type followed by a single space.
  auto add = [&out](const std::string& type, const std::string& data) {
    auto parsed = platform::json::parseObject(data);
    std::string reason;
    if (parsed && parsed->contains("reason") && (*parsed)["reason"].is_string()) {
      reason = (*parsed)["reason"].get<std::string>();
    }
    out.push_back(type + " " + reason);
  };
  // A queue file that cannot be opened yields no lines, so it counts as an empty queue.
  std::ifstream queue(queueFile);
  for (std::string line; std::getline(queue, line);) {
    auto event = platform::json::parseObject(line);
    if (event && event->contains("type") && (*event)["type"].is_string() &&
        event->contains("data") && (*event)["data"].is_string()) {
      add((*event)["type"].get<std::string>(), (*event)["data"].get<std::string>());
    }
  }
  // Received entries name their type only by id, while queued events carry the name itself; this
  // map brings both to the same form.
  std::map<std::string, std::string> typeNames;
  for (const Json& t : types) {
    if (t.is_object() && t.contains("AuditTypeId") && t["AuditTypeId"].is_string() &&
        t.contains("Name") && t["Name"].is_string()) {
      typeNames[t["AuditTypeId"].get<std::string>()] = t["Name"].get<std::string>();
    }
  }
  for (const Json& e : entries) {
    if (e.is_object() && e.contains("AuditTypeId") && e["AuditTypeId"].is_string() &&
        e.contains("Data") && e["Data"].is_string()) {
      // An id absent from the types gives an empty name, so that line starts with the space.
      add(typeNames[e["AuditTypeId"].get<std::string>()], e["Data"].get<std::string>());
    }
  }
  return out;
}

// Values go into the JSON text without escaping, so they must hold no quotes, backslashes or
// control characters.
std::string identityTable(const std::vector<ProgramIdentity>& programs) {
  std::string table = "{";
  for (const ProgramIdentity& p : programs) {
    // A size above 1 means an entry already follows the opening brace, so a comma is due.
    if (table.size() > 1) table += ", ";
    table += "\"" + p.path + "\": {\"identifier\": \"" + p.identifier + "\", \"teamOU\": \"" +
             p.teamOU + "\", \"anchor\": \"" + p.anchor + "\"}";
  }
  return table + "}";
}

ProgramIdentity daemonIdentity(const std::string& path) {
  return {path, "com.ziruvod.zuzudaz", "D8AV2IZU4D", "developer"};
}

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

DaemonProcess::DaemonProcess(const std::string& daemonPath, const std::string& logPath,
                             std::vector<std::string> extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("ZIRUVOD_LOG_STDERR=1");
  for (auto& e : extraEnv) env.push_back(std::move(e));
  std::vector<char*> envp;
  // Take these pointers only once env is complete: adding a string later could move the others and
  // leave the pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Never through a link at the log's name.
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  std::string path = daemonPath;
  char* argv[] = {path.data(), nullptr};
  // After a failed spawn the pid's content is unspecified, hence the reset to -1.
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

DaemonProcess::~DaemonProcess() { stop(); }

// With WNOHANG, waitpid gives 0 only while the child has not ended.
bool DaemonProcess::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

// Waits without a time limit for the child to end. Resetting the pid makes a second call, such as
// the destructor's, do nothing.
void DaemonProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool DaemonProcess::awaitServices(const std::string& runDir) const {
  const std::string socket = runDir + "/com.ziruvod.identity.cli";
  // Generous: on a loaded machine the start-up's tool runs can take a while.
  for (int i = 0; i < 3000 && pid_ > 0; ++i) {
    // Looks at the name itself without following a link. With 3000 rounds of 10 ms the sleeps add
    // up to about 30 seconds.
    if (fs::exists(fs::symlink_status(socket))) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string oneTimeCode(const std::string& key, int64_t step) {
  // The step as eight bytes, most significant first: step 300 (0x12c) ends in 01 2c, after six
  // zero bytes.
  unsigned char counter[8];
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &length);
  // The low four bits of the last byte pick an offset from 0 to 15, so the four bytes read end at
  // index 18 at most, inside SHA-1's 20. Masking the top bit keeps the value to 31 bits.
  int offset = mac[length - 1] & 0x0f;
  uint32_t value = ((mac[offset] & 0x7fu) << 24) | (uint32_t{mac[offset + 1]} << 16) |
                   (uint32_t{mac[offset + 2]} << 8) | uint32_t{mac[offset + 3]};
  std::string code = std::to_string(value % 1000000);
  // Leading zeros are part of the code: 1234 becomes "001234".
  return std::string(6 - code.size(), '0') + code;
}

// Whole division, so seconds 30 to 59 after the epoch are step 1 and second 60 begins step 2.
int64_t currentStep() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         30;
}

}  // namespace testing_support
