// The Mac's own user accounts: lookups, passwords, creation, administrator rights and sessions.
#include "daemon/core/local_accounts.h"

#include <plist/plist.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "daemon/core/auth_setup.h"
#include "daemon/core/daemon_state.h"
#include "daemon/core/store.h"
#include "platform/authorization/property_list.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/random.h"
#include "platform/directory/directory_node.h"
#include "platform/system/system_info.h"
#include "platform/text/icu.h"
#include "platform/text/text.h"
#include "platform/tools/tool_table.h"

namespace zuzudaz {
namespace {

namespace dir = platform::directory;
namespace authz = platform::authorization;

// Accounts below this uid belong to the system, not to a person.
constexpr uint32_t kFirstPersonUid = 500;
constexpr uint32_t kFirstNewUid = 501;
constexpr uint32_t kLastNewUid = 60000;
constexpr uint32_t kStaffGroupId = 20;
constexpr std::string_view kNewUserShell = "/bin/zsh";
constexpr std::string_view kHomesDir = "/Users/";
constexpr std::string_view kSudoTimestampDir = "/var/db/sudo/ts";
constexpr std::string_view kManagedLoginWindowPrefs =
    "/Library/Managed Preferences/com.apple.loginwindow.plist";
constexpr std::string_view kLocalLoginWindowPrefs =
    "/Library/Preferences/com.apple.loginwindow.plist";
constexpr size_t kMaxPrefsFile = 1u << 20;
constexpr size_t kMaxShortName = 31;

std::atomic<dir::DirectoryNode*> directoryOverride{nullptr};
std::atomic<platform::system::SystemInfo*> systemOverride{nullptr};

// The local node for one operation: a fresh connection under the system root of the moment, or
// the node a test put in place.
class Node {
 public:
  Node() : node_(directoryOverride.load()) {
    if (node_ == nullptr) {
      owned_ = std::make_unique<dir::LocalDirectoryNode>();
      node_ = owned_.get();
    }
  }
  dir::DirectoryNode* operator->() const { return node_; }

 private:
  std::unique_ptr<dir::LocalDirectoryNode> owned_;
  dir::DirectoryNode* node_;
};

// Two creations in this process never pick the same uid: the uids in use are read and the record
// written under one lock. Other processes are kept off by the node, which refuses a taken uid.
std::mutex& createMutex() {
  static std::mutex mutex;
  return mutex;
}

// True when the text holds something besides spaces and tabs.
bool hasNonBlank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !platform::text::icu::isBlank(c)) return true;
  }
  return false;
}

// A name that ends up as one component of a path (a home, a sudo time stamp) must stay inside
// its directory: not empty, not "." or "..", no separator, and no NUL that would cut it short.
bool isPathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string newGuid() {
  unsigned char b[16];
  platform::Random::system().fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// SHOWFULLNAME of a login-window preference file, when it holds it as a boolean.
std::optional<bool> showFullName(std::string_view absolutePath) {
  auto content = platform::readFile(platform::systemPath(absolutePath), kMaxPrefsFile);
  if (!content || content->empty()) return std::nullopt;
  authz::Plist prefs = authz::parse(*content);
  if (!prefs || plist_get_node_type(prefs.get()) != PLIST_DICT) return std::nullopt;
  return authz::boolValue(prefs.get(), "SHOWFULLNAME");
}

// A decimal integer as a whole, with an optional sign.
std::optional<int64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Splits at single spaces into at most two parts, leaving out empty parts: the leading alignment
// spaces vanish, and the second part is everything after the space that ends the first, so an
// executable path with spaces stays whole.
std::vector<std::string_view> splitOnce(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ' ') continue;
    if (i > start) parts.push_back(line.substr(start, i - start));
    start = i + 1;
    if (parts.size() == 1) break;
  }
  if (start < line.size()) parts.push_back(line.substr(start));
  return parts;
}

// True when a line of `ps -axo uid=,comm=` is a login window owned by a person.
bool isPersonsLoginWindow(std::string_view line) {
  auto parts = splitOnce(line);
  if (parts.size() != 2) return false;
  auto uid = decimal(parts[0]);
  return uid && *uid >= kFirstPersonUid && parts[1].ends_with("/loginwindow");
}

}  // namespace

std::optional<LocalAccount> LocalAccounts::consoleUser() {
  std::optional<platform::system::ConsoleUser> console;
  if (auto* system = systemOverride.load()) {
    console = system->consoleUser();
  } else {
    console = platform::system::LocalSystemInfo().consoleUser();
  }
  if (!console || console->name.empty() || console->name == "loginwindow" ||
      console->uid < kFirstPersonUid) {
    return std::nullopt;
  }
  return LocalAccount{console->name, console->uid};
}

std::optional<LocalAccount> LocalAccounts::record(std::string_view name) {
  std::string_view trimmed = platform::text::trimWhiteSpace(name);
  if (trimmed.empty()) return std::nullopt;
  Node node;
  auto user = node->findUser(trimmed);
  if (!user) return std::nullopt;
  std::string stored = user->name.empty() ? std::string(trimmed) : user->name;
  auto entry = node->getpwnam(stored);
  if (!entry || entry->uid < kFirstPersonUid || stored.starts_with('_')) return std::nullopt;
  return LocalAccount{stored, entry->uid};
}

std::optional<std::string> LocalAccounts::nameOfUid(uint32_t uid) {
  Node node;
  auto entry = node->getpwuid(uid);
  if (!entry) return std::nullopt;
  return std::move(entry->name);
}

bool LocalAccounts::verify(std::string_view user, std::string_view password) {
  Node node;
  return node->verifyPassword(user, password);
}

std::string LocalAccounts::displayName(std::string_view name) {
  Node node;
  auto user = node->findUser(name);
  if (user && hasNonBlank(user->realName)) return user->realName;
  return std::string(name);
}

bool LocalAccounts::loginWindowListsUsers() {
  for (std::string_view file : {kManagedLoginWindowPrefs, kLocalLoginWindowPrefs}) {
    if (auto fullName = showFullName(file)) return !*fullName;
  }
  return true;
}

std::optional<std::string> LocalAccounts::shortName(std::string_view identityName) {
  std::string lower = lowerName(identityName);
  std::string_view name = lower;
  if (size_t at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (size_t slash = name.rfind('\\'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  // Byte by byte: every byte of a character outside ASCII is at least 0x80, so such characters
  // are dropped whole.
  constexpr std::string_view kAllowed = "abcdefghijklmnopqrstuvwxyz0123456789._-";
  std::string out;
  for (char c : name) {
    if (kAllowed.find(c) != std::string_view::npos) out.push_back(c);
  }
  if (out.size() > kMaxShortName) out.resize(kMaxShortName);
  size_t lead = out.find_first_not_of(".-_");
  if (lead == std::string::npos) return std::nullopt;
  return out.substr(lead);
}

std::optional<LocalAccount> LocalAccounts::create(std::string_view name, std::string_view fullName,
                                                  std::string_view password) {
  {
    std::lock_guard<std::mutex> hold(createMutex());
    Node node;
    // An existing account is never taken over, nor is a name or alias that a system account
    // answers to (which record() would not show).
    if (node->findUser(platform::text::trimWhiteSpace(name))) return std::nullopt;
    if (!isPathComponent(name) || name.front() == '-') {
      dlog().error("local account creation failed: %{public}s", {"invalid short name"});
      return std::nullopt;
    }

    // A uid is never chosen without the full list of uids in use.
    auto users = node->allUsers();
    if (!users) {
      dlog().error("local account creation failed: %{public}s",
                   {"the user records cannot be read"});
      return std::nullopt;
    }
    std::set<uint32_t> taken;
    for (const auto& user : *users) taken.insert(user.uid);
    std::optional<uint32_t> uid;
    for (uint32_t candidate = kFirstNewUid; candidate <= kLastNewUid; ++candidate) {
      if (!taken.contains(candidate)) {
        uid = candidate;
        break;
      }
    }
    if (!uid) return std::nullopt;

    dir::UserRecord user;
    user.name = std::string(name);
    user.uid = *uid;
    user.gid = kStaffGroupId;
    user.realName = std::string(fullName.empty() ? name : fullName);
    user.home = std::string(kHomesDir) + std::string(name);
    user.shell = std::string(kNewUserShell);
    user.guid = newGuid();
    // The node writes the record and its password as one change and takes back whatever it had
    // written when a step fails, so no account without a password is ever left behind.
    auto created = node->createUser(user, password);
    if (!created) {
      dlog().error("local account creation failed: %{public}s", {created.error()});
      return std::nullopt;
    }
  }

  auto home = AuthSetup::run(platform::tools::kCreateHomeDir, {"-c", "-u", std::string(name)});
  if (home.status != 0) dlog().error("createhomedir failed: %{public}s", {home.output});
  return record(name);
}

bool LocalAccounts::isAdmin(std::string_view name) {
  Node node;
  return node->isMember(dir::kAdminGroup, name);
}

bool LocalAccounts::setAdmin(std::string_view name, bool admin) {
  if (isAdmin(name) == admin) return true;
  Node node;
  if (!node->findGroup(dir::kAdminGroup) || !node->findUser(name)) return false;
  auto changed =
      admin ? node->addMember(dir::kAdminGroup, name) : node->removeMember(dir::kAdminGroup, name);
  if (!changed) {
    dlog().error("admin group change failed: %{public}s", {changed.error()});
    return false;
  }
  return true;
}

void LocalAccounts::dropSudoCredentials(std::string_view name) {
  if (!isPathComponent(name)) return;
  // The time stamp is removed where it lies: a link in its place is removed, never followed.
  auto directory = platform::SafeDir::open(platform::systemPath(kSudoTimestampDir));
  if (directory) directory->remove(std::string(name));
}

bool LocalAccounts::changePassword(std::string_view user, std::optional<std::string_view> from,
                                   std::string_view to) {
  Node node;
  if (!node->findUser(user)) return false;
  auto changed = node->changePassword(user, from, to);
  if (!changed) {
    dlog().error("local password change failed: %{public}s", {changed.error()});
    return false;
  }
  return true;
}

bool LocalAccounts::hasUserSessions() {
  auto ps = AuthSetup::run(platform::tools::kPs, {"-axo", "uid=,comm="});
  if (ps.status == -1) return false;  // the tool could not be started
  std::string_view output = ps.output;
  while (!output.empty()) {
    size_t end = output.find_first_of("\r\n");
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.empty() && isPersonsLoginWindow(line)) return true;
  }
  return false;
}

LocalAccounts::ScopedDirectory::ScopedDirectory(dir::DirectoryNode& node)
    : previous_(directoryOverride.exchange(&node)) {}

LocalAccounts::ScopedDirectory::~ScopedDirectory() { directoryOverride.store(previous_); }

LocalAccounts::ScopedSystemInfo::ScopedSystemInfo(platform::system::SystemInfo& system)
    : previous_(systemOverride.exchange(&system)) {}

LocalAccounts::ScopedSystemInfo::~ScopedSystemInfo() { systemOverride.store(previous_); }

}  // namespace zuzudaz
