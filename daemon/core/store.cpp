#include "daemon/core/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/utf8.h"

namespace zuzudaz {
namespace {

using KeychainError = KeychainInterface::KeychainError;

constexpr uid_t kRoot = 0;
constexpr gid_t kWheel = 0;

// The previous client generation's configuration file; its presence marks a legacy install.
constexpr const char* kLegacyMarker = "ziruvod-identity.ini";
constexpr const char* kLegacyFiles[] = {"outfile_console_rorezovcp.plist",
                                        "outfile_console_bk.plist",
                                        "outfile_authenticate_rorezovcp.plist",
                                        "outfile_authenticate_bk.plist",
                                        "sudo-ziruvod",
                                        "sudo-default"};

std::pair<std::string, std::string> splitLast(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Creates every missing directory on the way to `path` (not changing existing ones).
void createParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

std::vector<std::string> listEntries(const platform::SafeDir& dir) {
  std::vector<std::string> names;
  int fd = dup(dir.fd());
  if (fd < 0) return names;
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    close(fd);
    return names;
  }
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(stream);
  return names;
}

// Owner root:wheel and `mode` on an opened directory; failures are ignored like every step of
// setting up the directories.
void fixDirectory(int fd, mode_t mode) {
  int rc = fchown(fd, kRoot, kWheel);
  rc = fchmod(fd, mode);
  (void)rc;
}

// ".tmp-" followed by sixteen hexadecimal digits, after `prefix`: the temporary names of an atomic
// replacement.
bool temporaryName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (!name.starts_with(".tmp-") || name.size() != 5 + 16) return false;
  return name.substr(5).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the entries of `dirPath` that `leftover` names: files (or links, never followed) that a
// write cut short by a crash left behind.
template <class Pred>
void removeLeftovers(const std::string& dirPath, Pred leftover) {
  auto dir = platform::SafeDir::open(dirPath);
  if (!dir) return;
  for (const auto& entry : listEntries(*dir)) {
    if (!leftover(std::string_view(entry))) continue;
    struct stat st {};
    if (fstatat(dir->fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    dir->remove(entry);
  }
}

// "20240501T093000Z": a time stamp that is safe in a file name.
std::string fileStamp(platform::Clock::TimePoint now) {
  std::string text = formatTimestamp(std::chrono::floor<std::chrono::seconds>(now));
  std::string out;
  for (char c : text) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

}  // namespace

const platform::log::Logger& dlog() {
  static const platform::log::Logger logger("daemon");
  return logger;
}

std::string Store::passwordAccount(std::string_view user) { return "pw:" + lowerName(user); }
std::string Store::deviceSecretAccount(std::string_view user) { return "ds:" + lowerName(user); }
std::string Store::offlineSecretAccount(std::string_view user) { return "otp:" + lowerName(user); }

Store::Store(platform::keychain::Keychain& keychain, platform::Clock& clock,
             platform::Random& random, std::string root)
    : keychain_(keychain), clock_(clock), random_(random), root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

Store::Locked::Locked(const Store& store) : store_(store) {
#ifndef NDEBUG
  // The lock is not recursive: a second take on the same thread would hang for ever.
  if (store_.lockHeldByThisThread()) {
    std::fputs("store lock taken twice on one thread\n", stderr);
    std::abort();
  }
#endif
  store_.mutex_.lock();
  store_.owner_.store(std::this_thread::get_id());
}

Store::Locked::~Locked() {
  store_.owner_.store(std::thread::id());
  store_.mutex_.unlock();
}

std::string Store::resolve(std::string_view absolutePath) const {
  if (root_.empty()) return platform::systemPath(absolutePath);
  if (root_ == "/") return std::string(absolutePath);
  return root_ + std::string(absolutePath);
}

void Store::load() {
  ensureDirectories();
  removeLeftoverTemporaries();
  // Start-up runs alone; the lock is taken without forbidding the keychain because the device id
  // may have to be read from it here.
  std::lock_guard<std::mutex> guard(mutex_);
  owner_.store(std::this_thread::get_id());

  std::string file = resolve(Paths::stateFile);
  struct stat st {};
  bool missing = lstat(file.c_str(), &st) != 0 && errno == ENOENT;
  if (!missing) {
    auto text = platform::readFile(file);
    auto loaded = text ? DaemonState::decode(*text) : std::nullopt;
    if (loaded) {
      state_ = std::move(*loaded);
    } else {
      moveAsideLocked(file);
    }
  }

  if (state_.deviceId.empty()) {
    std::optional<std::string> previous;
    try {
      std::string bytes = keychain_.readPassword(keychainService, deviceIdAccount);
      if (!bytes.empty() && platform::utf8::valid(bytes)) previous = std::move(bytes);
    } catch (const KeychainError&) {
    }
    state_.deviceId = previous ? *previous : newDeviceId();
    persistLocked();
  }
  owner_.store(std::thread::id());
}

void Store::moveAsideLocked(const std::string& file) {
  // The unreadable file may hold every link to a Rorezov account: keep it for an administrator
  // before the fresh state replaces it.
  std::string base = file + ".corrupt-" + fileStamp(clock_.now());
  std::string target;
  struct stat st {};
  for (int n = 0; n < 100; ++n) {
    std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
    if (lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      target = std::move(candidate);
      break;
    }
  }
  if (target.empty() || rename(file.c_str(), target.c_str()) != 0) {
    dlog().error("state file unreadable and could not be moved aside: %{public}s",
                 {target.empty() ? std::string("no free name") : std::string(strerror(errno))});
    return;
  }
  auto [dirPath, name] = splitLast(target);
  if (auto dir = platform::SafeDir::open(dirPath)) {
    bool isDir = lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    dir->chmod(name, isDir ? 0700 : 0600);
  }
  dlog().error("state file unreadable, moved aside to %{public}s", {name});
}

std::string Store::newDeviceId() { return random_.uuid(true); }

void Store::persistLocked() {
  std::string error;
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  if (!platform::writeFileAtomic(resolve(Paths::stateFile), state_.encode(), options, &error)) {
    dlog().error("state write failed: %{public}s", {error});
  }
}

void Store::removeLeftoverTemporaries() {
  // Each one may hold a whole record (a keychain item holds the application key): nothing reads
  // them, so they would stay for ever.
  removeLeftovers(resolve(platform::keychain::FileKeychain::kSystemDirectory),
                  [](std::string_view name) { return temporaryName(name, ""); });
  std::string stateName = "." + splitLast(std::string(Paths::stateFile)).second;
  removeLeftovers(resolve(Paths::dataDir), [&](std::string_view name) {
    // The audit queue is replaced through one fixed temporary name.
    return temporaryName(name, stateName) || name == "audit-queue.jsonl.tmp";
  });
}

void Store::ensureDirectories() {
  // Every failure is ignored: the next step runs, and the daemon starts with what it has.
  platform::ensureDirectory(resolve(Paths::dataDir), 0700, kRoot, kWheel);
  platform::ensureDirectory(resolve(Paths::authdbBackupDir), 0700, kRoot, kWheel);
  platform::ensureDirectory(resolve(Paths::supportDir), 0755);

  // The legacy tree lies where an administrator account may be able to write (/usr/local): every
  // change there is made on the entry itself, and a symbolic link found there is removed, never
  // followed.
  auto [parentPath, name] = splitLast(resolve(Paths::legacyDir));
  createParents(parentPath);
  auto parent = platform::SafeDir::open(parentPath);
  if (!parent) return;
  auto legacy = parent->subdir(name, 0755);
  if (!legacy) return;
  fixDirectory(legacy->fd(), 0755);
  if (auto images = legacy->subdir("images", 0755)) {
    fixDirectory(images->fd(), 0755);
    std::string logo = splitLast(std::string(Paths::logoFile)).second;
    if (images->exists(logo)) {
      images->chown(logo, kRoot, kWheel);
      images->chmod(logo, 0644);
    }
  }
  for (const auto& entry : listEntries(*legacy)) {
    if (entry == "images") continue;
    struct stat st {};
    if (fstatat(legacy->fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      legacy->remove(entry);
      continue;
    }
    // These remove a link that appears meanwhile rather than follow it.
    legacy->chown(entry, kRoot, kWheel);
    legacy->chmod(entry, S_ISDIR(st.st_mode) ? 0700 : 0600);
  }
}

void Store::removeLegacy() {
  auto legacy = platform::SafeDir::open(resolve(Paths::legacyDir));
  if (!legacy || !legacy->exists(kLegacyMarker)) return;
  legacy->remove(kLegacyMarker);
  legacy->remove("logs", /*recursive=*/true);
  for (const char* file : kLegacyFiles) legacy->remove(file);
  dlog().info("legacy state removed");
}

std::optional<AppConfig> Store::config() const {
  auto text = readSecret(configAccount);
  if (!text) return std::nullopt;
  return AppConfig::decode(*text);
}

bool Store::saveConfig(const AppConfig& config) {
  std::string text = config.encode();
  if (!writeSecret(configAccount, text)) return false;
  auto stored = readSecret(configAccount);
  return stored && *stored == text;
}

std::optional<std::string> Store::readSecret(std::string_view account) const {
  try {
    std::string bytes = keychain_.readPassword(keychainService, account);
    if (!platform::utf8::valid(bytes)) return std::nullopt;
    return bytes;
  } catch (const KeychainError&) {
    return std::nullopt;
  }
}

bool Store::writeSecret(std::string_view account, std::string_view value) {
  try {
    keychain_.replace(value, keychainService, account);
    return true;
  } catch (const KeychainError&) {
    dlog().error("keychain write failed for %{public}s", {account});
    return false;
  }
}

void Store::setOfflineSecret(const std::optional<std::string>& secret, std::string_view user) {
  std::string account = offlineSecretAccount(user);
  if (secret && !secret->empty()) {
    writeSecret(account, *secret);
    return;
  }
  try {
    keychain_.deletePassword(keychainService, account);
  } catch (const KeychainError&) {
  }
}

void Store::removeUser(std::string_view user) {
  // The items go first, outside the lock.
  for (const std::string& account :
       {passwordAccount(user), deviceSecretAccount(user), offlineSecretAccount(user)}) {
    try {
      keychain_.deletePassword(keychainService, account);
    } catch (const KeychainError&) {
    }
  }
  std::string key = lowerName(user);
  mutate([&](DaemonState& state) { state.users.erase(key); });
}

}  // namespace zuzudaz
