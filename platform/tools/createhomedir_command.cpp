/*
 * Creates one user's home directory under the system root. The arguments are checked first, then
 * the user's record is looked up and its home path split into components. The parent is created if
 * missing and opened, and the last component is examined and made relative to that open directory.
 * Failures put a message in err and return 1; a home that already exists as a directory returns 0
 * untouched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/tools/commands.h"

namespace platform::tools {
namespace {

constexpr const char* kUsage = "usage: createhomedir -c -u <user>\n";
constexpr mode_t kHomeMode = 0750;

// The components of an absolute home path; nullopt when it is relative, the root itself, or
// steps through "." or "..".
std::optional<std::vector<std::string>> homeComponents(const std::string& home) {
  if (home.empty() || home.front() != '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 1;
  // Empty parts from doubled or trailing slashes are skipped: "/Users//alice/" gives "Users" and
  // "alice". The <= lets start equal the size after a trailing slash, where substr still returns
  // an empty string.
  while (start <= home.size()) {
    size_t end = home.find('/', start);
    if (end == std::string::npos) end = home.size();
    std::string part = home.substr(start, end - start);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace

int createHomeDirCommand(const std::vector<std::string>& args,
                         const directory::DirectoryNode& directory, std::string& out,
                         std::string& err) {
  bool create = false;
  std::optional<std::string> user;
  // A "-u" with no name after it, a second "-u" and any unknown word all end in the usage message.
  // A repeated "-c" is harmless.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c") {
      create = true;
    } else if (args[i] == "-u" && i + 1 < args.size() && !user) {
      user = args[++i];
    } else {
      err = kUsage;
      return 1;
    }
  }
  if (!create || !user) {
    err = kUsage;
    return 1;
  }

  auto entry = directory.getpwnam(*user);
  if (!entry) {
    err = "createhomedir: no user named " + *user + "\n";
    return 1;
  }
  auto parts = homeComponents(entry->home);
  if (!parts) {
    err = "createhomedir: unusable home directory " + entry->home + " for " + entry->name + "\n";
    return 1;
  }
  std::string parentPath = "/";
  // Joins all components but the last: "/Users/alice" gives "/Users", and "/alice" leaves "/". The
  // parts are never empty here, since homeComponents refuses that.
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    parentPath += (i == 0 ? "" : "/") + (*parts)[i];
  }
  parentPath = systemPath(parentPath);
  std::string error;
  struct stat st {};
  // ensureDirectory is called only when nothing is found at the path, so an existing parent keeps
  // its mode and owner.
  if (lstat(parentPath.c_str(), &st) != 0 &&
      !ensureDirectory(parentPath, 0755, std::nullopt, std::nullopt, &error)) {
    err = "createhomedir: " + error + "\n";
    return 1;
  }
  auto parent = SafeDir::open(parentPath);
  if (!parent) {
    err = "createhomedir: cannot open " + parentPath + ": " + strerror(errno) + "\n";
    return 1;
  }

  // An existing home is the user's own business: it is never changed, and whatever else stands
  // in its place (a link above all) is refused rather than followed.
  const std::string& name = parts->back();
  // Looking through the parent's descriptor examines the same directory the home is created in,
  // even if the path is renamed meanwhile.
  if (fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      out = "home directory " + entry->home + " of " + entry->name + " exists\n";
      return 0;
    }
    err = "createhomedir: " + entry->home + " exists and is not a directory\n";
    return 1;
  }
  auto home = parent->subdir(name, kHomeMode, true);
  // Owner and mode are set through the open descriptor, so they apply to the directory just
  // opened, whatever its name points to by then. fchmod gives the exact mode regardless of the
  // umask.
  if (!home || fchown(home->fd(), entry->uid, entry->gid) != 0 ||
      fchmod(home->fd(), kHomeMode) != 0) {
    // The message is built before the removal below, which could overwrite errno.
    err = "createhomedir: cannot create " + entry->home + ": " + strerror(errno) + "\n";
    // A home left half made would be found by the next run and reported as existing, with the
    // wrong owner or mode, so it is taken away again.
    if (home) parent->remove(name, true);
    return 1;
  }
  out = "created home directory " + entry->home + " for " + entry->name + "\n";
  return 0;
}

}  // namespace platform::tools
