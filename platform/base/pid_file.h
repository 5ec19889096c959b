#pragma once

// One instance of a program at a time: a pid file held locked (flock) for the life of its owner.

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/base/fd.h"

namespace platform {

class PidFile {
 public:
  // Opens or creates `path` (mode 0600, never through a link), locks it without waiting and
  // writes this process's pid into it. A file left by an owner that died is taken over: its lock
  // went with it. Nullopt, with the reason in `error`, while another process holds the lock.
  static std::optional<PidFile> acquire(const std::string& path, std::string* error = nullptr);
  // The process that holds the lock of `path` now, as the kernel's table of locks names it:
  // read without opening the file, so any user can ask, and nobody but its owner can lock it.
  // Nullopt, with the reason in `error`, when `path` is not a regular file only root can change
  // or nobody holds it.
  static std::optional<pid_t> holder(const std::string& path, std::string* error = nullptr);

  PidFile(PidFile&&) = default;
  PidFile& operator=(PidFile&&) = default;

 private:
  explicit PidFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // the lock lasts as long as this descriptor is open
};

}  // namespace platform
