#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/fd.h"

namespace platform {

// Writes `data` whole to a fresh exclusive temporary file beside `path`, syncs it, sets `mode`
// (and the owner when given), and renames it over `path`. On any failure the old file stays as it
// was, the temporary file is removed, and `error` (when given) says why.
struct AtomicWriteOptions {
  mode_t mode = 0600;
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
};
bool writeFileAtomic(const std::string& path, std::string_view data,
                     const AtomicWriteOptions& options = {}, std::string* error = nullptr);

// Reads a whole regular file; nullopt when it is missing, not a regular file, unreadable or larger
// than `maxBytes`. Never follows a symbolic link in the last component.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);
// As readFile, but no symbolic link is followed anywhere in the path: for a file among
// directories that another user controls.
std::optional<std::string> readFileNoLinks(const std::string& path, size_t maxBytes = 64u << 20);
// The rest of the regular file open at `fd`; nullopt when it is not a regular file, cannot be
// read or is larger than `maxBytes`.
std::optional<std::string> readRegularFile(int fd, size_t maxBytes = 64u << 20);

// Creates a directory (and missing parents, 0755) when absent. The last component is then given
// `mode`, and the owner when given. A symbolic link in its place is removed and a real directory
// made instead; it is never followed. False on failure.
bool ensureDirectory(const std::string& path, mode_t mode,
                     std::optional<uid_t> owner = std::nullopt,
                     std::optional<gid_t> group = std::nullopt, std::string* error = nullptr);

// A directory opened without following links, for work inside directories that others could
// write: every operation names an entry of this directory and never follows a link at that entry.
// A symbolic link found where a file or directory is expected is removed, never followed.
class SafeDir {
 public:
  // Opens `path`; the last component must be a real directory, not a link.
  static std::optional<SafeDir> open(const std::string& path);
  SafeDir(SafeDir&& other) noexcept;
  SafeDir& operator=(SafeDir&& other) noexcept;
  SafeDir(const SafeDir&) = delete;
  SafeDir& operator=(const SafeDir&) = delete;
  ~SafeDir();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // True when the entry exists (a link counts as existing).
  bool exists(const std::string& name) const;
  // Removes a file or link (or, with `recursive`, a directory tree, never following links).
  // A missing entry counts as success.
  bool remove(const std::string& name, bool recursive = false) const;
  // chmod/chown of the entry itself; a link there is removed and the call fails.
  bool chmod(const std::string& name, mode_t mode) const;
  bool chown(const std::string& name, uid_t owner, gid_t group) const;
  // Opens a subdirectory, creating it with `mode` when missing; a link there is removed first.
  std::optional<SafeDir> subdir(const std::string& name, mode_t mode, bool create = true) const;
  // Atomic whole-file write of an entry, as writeFileAtomic.
  bool writeAtomic(const std::string& name, std::string_view data,
                   const AtomicWriteOptions& options = {}, std::string* error = nullptr) const;
  // Reads a regular file entry without following a link.
  std::optional<std::string> read(const std::string& name, size_t maxBytes = 64u << 20) const;
  // As makeFreshDirectory and openOwnFile, for an entry of this directory.
  std::optional<SafeDir> makeFreshSubdir(const std::string& name, mode_t mode,
                                         std::optional<uid_t> owner = std::nullopt,
                                         std::optional<gid_t> group = std::nullopt,
                                         std::string* error = nullptr) const;
  UniqueFd openOwnFile(const std::string& name, int flags, mode_t mode, uid_t owner,
                       std::string* error = nullptr) const;

 private:
  SafeDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Makes the directory `path` afresh, for a folder whose parent others may write: the parent is
// opened without following a link, and the mkdir fails when anything (a folder, a file, a link)
// already has the name, whoever made it. What was made is given `mode` and the owner when given.
// The open directory, or nullopt with `error` naming the path and what stands there.
std::optional<SafeDir> makeFreshDirectory(const std::string& path, mode_t mode,
                                          std::optional<uid_t> owner = std::nullopt,
                                          std::optional<gid_t> group = std::nullopt,
                                          std::string* error = nullptr);

// Opens the file `path` with `flags` (O_WRONLY | O_APPEND, O_CREAT | O_EXCL, ...; created with
// `mode`), never through a link in its last component and never waiting on a FIFO, and keeps it
// only when it is a regular file of `owner`'s own with no other name. An invalid descriptor, and
// `error` naming the path, otherwise.
UniqueFd openOwnFile(const std::string& path, int flags, mode_t mode, uid_t owner,
                     std::string* error = nullptr);

}  // namespace platform
