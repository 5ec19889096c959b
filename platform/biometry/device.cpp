/*
 * Keeps the pretend sensor's state either in memory behind a mutex or in a per-user directory,
 * where it is read afresh on each call. Reads of the user's files open the directory first, check
 * its owner and mode on the descriptor, and then open the files relative to that descriptor, so
 * the checks and the reads concern the same directory. Whatever fails these checks reads as a
 * default DeviceState or as no key. State goes out through stateText and comes back through
 * parseState, which share one table of outcome words.
 */
#include "platform/biometry/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/base64.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/base/paths.h"
#include "platform/base/random.h"

namespace platform::biometry {
namespace {

// Serves both as the size of a new key and as the read limit for the key file, so a longer file is
// refused before it is read.
constexpr size_t kDeviceKeySize = 32;
constexpr size_t kStateLimit = 4096;
constexpr char kStateFile[] = "state.json";
constexpr char kKeyFile[] = "device-key";

// Read in both directions, by parseOutcome and outcomeName. A new Outcome needs a row here, or its
// word will not parse and it is written out as "fail".
constexpr std::array<std::pair<Outcome, std::string_view>, 8> kOutcomes = {{
    {Outcome::approve, "approve"},
    {Outcome::cancel, "cancel"},
    {Outcome::userFallback, "userFallback"},
    {Outcome::systemCancel, "systemCancel"},
    {Outcome::fail, "fail"},
    {Outcome::lockout, "lockout"},
    {Outcome::notEnrolled, "notEnrolled"},
    {Outcome::hold, "hold"},
}};

// Owned by root or `uid`, and writable by nobody else.
bool trusted(const struct stat& st, uid_t uid) {
  // The mask 022 picks the group and other write bits: 0644 & 022 is 0 and passes, 0620 & 022 is
  // 020 and is refused.
  return (st.st_uid == 0 || st.st_uid == uid) && (st.st_mode & 022) == 0;
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The user's directory, opened without following a link, when it can be trusted.
int openUserDirectory(uid_t uid) {
  int fd =
      ::open(UserDevice::directory(uid).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the open descriptor and not on the path, so a directory swapped in after the open
  // cannot take the place of the one examined.
  if (::fstat(fd, &st) != 0 || !trusted(st, uid)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A regular file of the directory, never through a link, when it can be trusted.
std::optional<std::string> readTrusted(int dirFd, const char* name, uid_t uid, size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG test
  // below then turns it away.
  Fd file(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st, uid) ||
      static_cast<size_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than asked, so it goes on until the size seen by fstat is reached.
  // Reaching the end early means the file shrank meanwhile, and that counts as a failure, not as
  // shorter data.
  while (got < data.size()) {
    ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return data;
}

// Text that is not a JSON object gives the default state. Within an object, a missing flag is
// false and undecodable Base64 gives an empty domainState, meaning no finger enrolled. An unknown
// outcome word becomes fail, whereas a missing one keeps the default, approve.
DeviceState parseState(std::string_view text) {
  DeviceState state;
  auto object = json::parseObject(text);
  if (!object) return state;
  state.available = json::getBool(*object, "available").value_or(false);
  state.enclave = json::getBool(*object, "enclave").value_or(false);
  if (auto domain = json::getString(*object, "domainState")) {
    state.domainState = base64::decode(*domain).value_or("");
  }
  if (auto word = json::getString(*object, "outcome")) {
    state.outcome = parseOutcome(*word).value_or(Outcome::fail);
  }
  return state;
}

// The domain state may hold arbitrary bytes, which a JSON string cannot carry as they are, hence
// the Base64 that parseState undoes.
std::string stateText(const DeviceState& state) {
  json::Json object = {{"available", state.available},
                       {"enclave", state.enclave},
                       {"domainState", base64::encode(state.domainState)},
                       {"outcome", std::string(outcomeName(state.outcome))}};
  return json::dump(object, 2) + "\n";
}

}  // namespace

std::optional<Outcome> parseOutcome(std::string_view word) {
  for (const auto& [outcome, name] : kOutcomes) {
    if (name == word) return outcome;
  }
  return std::nullopt;
}

std::string_view outcomeName(Outcome outcome) {
  for (const auto& [value, name] : kOutcomes) {
    if (value == outcome) return name;
  }
  return "fail";
}

// ---------------------------------------------------------------------------------------------
// MemoryDevice

MemoryDevice::MemoryDevice()
    : MemoryDevice(DeviceState{true, true, "fingers-1", Outcome::approve}) {}

// Each instance draws its own key, so a blob sealed with one MemoryDevice does not open with
// another.
MemoryDevice::MemoryDevice(DeviceState state)
    : state_(std::move(state)), key_(Random::system().bytes(kDeviceKeySize)) {}

DeviceState MemoryDevice::state() {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_;
}

std::optional<std::string> MemoryDevice::deviceKey() {
  std::lock_guard<std::mutex> guard(mutex_);
  return key_;
}

void MemoryDevice::evaluationStarted(const Evaluation& evaluation) {
  std::lock_guard<std::mutex> guard(mutex_);
  evaluations_.push_back(evaluation);
}

void MemoryDevice::setState(DeviceState state) {
  std::lock_guard<std::mutex> guard(mutex_);
  state_ = std::move(state);
}

void MemoryDevice::setOutcome(Outcome outcome) {
  std::lock_guard<std::mutex> guard(mutex_);
  state_.outcome = outcome;
}

void MemoryDevice::setDomainState(std::string domainState) {
  std::lock_guard<std::mutex> guard(mutex_);
  state_.domainState = std::move(domainState);
}

// Returns a copy made under the lock, so the caller can walk it while further prompts are
// recorded.
std::vector<Evaluation> MemoryDevice::evaluations() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return evaluations_;
}

// ---------------------------------------------------------------------------------------------
// UserDevice

UserDevice::UserDevice(uid_t uid) : uid_(uid) {}

std::string UserDevice::directory(uid_t uid) {
  return systemPath("/var/db/ziruvod-biometry/" + std::to_string(uid));
}

DeviceState UserDevice::readState(uid_t uid) {
  Fd dir(openUserDirectory(uid));
  if (dir.fd < 0) return {};
  auto text = readTrusted(dir.fd, kStateFile, uid, kStateLimit);
  return text ? parseState(*text) : DeviceState{};
}

DeviceState UserDevice::state() { return readState(uid_); }

// Gives nothing when the directory is missing or refused, since the key could not be kept there.
std::optional<std::string> UserDevice::deviceKey() {
  Fd dir(openUserDirectory(uid_));
  if (dir.fd < 0) return std::nullopt;
  auto key = readTrusted(dir.fd, kKeyFile, uid_, kDeviceKeySize);
  // The read limit only stops longer files, so a short one gets this far. A 16-byte file ends here
  // with no key; replacing it would make every blob sealed under the old key unreadable.
  if (key) return key->size() == kDeviceKeySize ? key : std::nullopt;
  // First use: written whole under a private name, then linked into place, so that of two
  // processes making it at once both end up with the one that won.
  const std::string fresh = Random::system().bytes(kDeviceKeySize);
  // The process id keeps two processes from sharing a temporary name. Removing a leftover of that
  // name first lets the O_EXCL open below succeed.
  const std::string temporary = std::string(".") + kKeyFile + "." + std::to_string(::getpid());
  ::unlinkat(dir.fd, temporary.c_str(), 0);
  {
    Fd file(::openat(dir.fd, temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return std::nullopt;
    const bool written =
        ::write(file.fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
        ::fsync(file.fd) == 0;
    if (!written) {
      ::unlinkat(dir.fd, temporary.c_str(), 0);
      return std::nullopt;
    }
  }
  ::linkat(dir.fd, temporary.c_str(), dir.fd, kKeyFile, 0);
  ::unlinkat(dir.fd, temporary.c_str(), 0);
  // Reads the key back instead of returning `fresh`, because linkat does not replace an existing
  // name: if another process linked first, its key is the one to use.
  key = readTrusted(dir.fd, kKeyFile, uid_, kDeviceKeySize);
  return key && key->size() == kDeviceKeySize ? key : std::nullopt;
}

void UserDevice::evaluationStarted(const Evaluation& evaluation) {
  Fd dir(openUserDirectory(uid_));
  if (dir.fd < 0) return;
  // Shown, not kept: replaced whole, but not synced to disk.
  const std::string temporary = ".prompt." + std::to_string(::getpid());
  {
    Fd file(::openat(dir.fd, temporary.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return;
    if (::write(file.fd, evaluation.reason.data(), evaluation.reason.size()) !=
        static_cast<ssize_t>(evaluation.reason.size())) {
      ::unlinkat(dir.fd, temporary.c_str(), 0);
      return;
    }
  }
  // The rename swaps the whole file at once, so a reader of "prompt" sees the previous reason or
  // the new one, never a part.
  if (::renameat(dir.fd, temporary.c_str(), dir.fd, "prompt") != 0) {
    ::unlinkat(dir.fd, temporary.c_str(), 0);
  }
}

bool UserDevice::writeState(uid_t uid, const DeviceState& state, std::string* error) {
  auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  const bool root = ::geteuid() == 0;
  if (!root && ::geteuid() != uid) return fail("only root or that user may change the state");
  const std::string dir = directory(uid);
  if (root) {
    std::string why;
    // The parent comes first and belongs to root with mode 0755, so users can pass through it but
    // not add entries. The user's own directory then gets 0700.
    if (!ensureDirectory(dir.substr(0, dir.rfind('/')), 0755, 0, 0, &why) ||
        !ensureDirectory(dir, 0700, uid, 0, &why)) {
      return fail(why);
    }
  }
  // Applies the readers' own test before writing, so state is not put where readState would refuse
  // it. For a user who is not root, this is also where a missing directory is reported.
  Fd dirFd(openUserDirectory(uid));
  if (dirFd.fd < 0) return fail(dir + " is missing or not kept safe");
  auto safe = SafeDir::open(dir);
  if (!safe) return fail(dir + " cannot be opened");
  AtomicWriteOptions options;
  options.mode = 0600;
  if (root) {
    // Root hands the file to the user, who could not otherwise read it with mode 0600.
    options.owner = uid;
    options.group = 0;
  }
  std::string why;
  if (!safe->writeAtomic(kStateFile, stateText(state), options, &why)) return fail(why);
  return true;
}

}  // namespace platform::biometry
