#pragma once

// Descriptor plumbing shared by everyone: one owner of a file descriptor and one write loop.

#include <string_view>
#include <utility>

namespace platform {

// Owns one file descriptor and closes it when it goes; moves, never copies.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_;
};

// Writes all of `data`, going on after interruptions and short writes; false on an error. A
// socket whose peer went away gives EPIPE, never SIGPIPE.
bool writeAll(int fd, std::string_view data);

}  // namespace platform
