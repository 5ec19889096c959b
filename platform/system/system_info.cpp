/*
 * Answers who is at the console, what the computer is called and which OS version is installed,
 * from files under a root that is set when the object is built. path() puts that root in front of
 * each fixed file name. consoleUser reads through readTrustedFile, which checks owner and mode,
 * while the other two only limit the size. Nothing is cached, so each call reads the files again.
 */
#include "platform/system/system_info.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/authorization/property_list.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"

namespace platform::system {
namespace {

constexpr std::string_view kConsoleUserFile = "/var/run/ziruvod-console-user";
constexpr std::string_view kComputerNameFile = "/etc/ziruvod/computer-name";
constexpr std::string_view kSystemVersionFile = "/System/Library/CoreServices/SystemVersion.plist";

// The result points into the caller's text, which must outlive it. "  bob\t502 \r\nleftover" gives
// "bob\t502"; without a newline the whole text is the line.
std::string_view firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<uint32_t> parseUid(std::string_view text) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; 4294967296 also has
  // ten and is caught by the range check below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Reads a small file that only the system may have written: it must be a regular file owned by
// root (or by this process's user) that no one else can write.
std::optional<std::string> readTrustedFile(const std::string& path) {
  // O_NOFOLLOW fails on a link in the last component, and O_NONBLOCK avoids waiting on a FIFO. The
  // checks on the descriptor then apply to the file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 &&
      (st.st_uid == 0 || st.st_uid == geteuid()) && st.st_size <= 4096) {
    std::string data(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = read(fd, data.data(), data.size());
    if (n >= 0) {
      // A short read shrinks the result. An empty file gives an empty string, not nullopt.
      data.resize(static_cast<size_t>(n));
      content = std::move(data);
    }
  }
  close(fd);
  return content;
}

}  // namespace

std::optional<OSVersion> parseOSVersion(std::string_view text) {
  int parts[3] = {0, 0, 0};
  size_t count = 0;
  while (true) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (count == 3 || part.empty() || part.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return OSVersion{parts[0], parts[1], parts[2]};
}

LocalSystemInfo::LocalSystemInfo() : LocalSystemInfo(systemRoot()) {}

// Strips trailing slashes so that path() does not double them: "/tmp/x/" becomes "/tmp/x". A lone
// "/" stays, and path() then returns the name unchanged.
LocalSystemInfo::LocalSystemInfo(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string LocalSystemInfo::path(std::string_view absolutePath) const {
  return root_ == "/" ? std::string(absolutePath) : root_ + std::string(absolutePath);
}

std::optional<ConsoleUser> LocalSystemInfo::consoleUser() const {
  auto content = readTrustedFile(path(kConsoleUserFile));
  if (!content) return std::nullopt;
  std::string_view line = firstLine(*content);
  size_t gap = line.find_first_of(" \t");
  if (gap == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, gap);
  std::string_view rest = line.substr(gap);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  // The login window itself holds the console while no one is logged in.
  if (name == "loginwindow") return std::nullopt;
  // `rest` is everything after the name, so "alice 501 x" hands over "501 x", which parseUid
  // refuses at the blank.
  auto uid = parseUid(rest);
  if (!uid) return std::nullopt;
  return ConsoleUser{std::string(name), *uid};
}

std::string LocalSystemInfo::computerName() const {
  if (auto content = readFile(path(kComputerNameFile), 4096)) {
    std::string_view name = firstLine(*content);
    // A blank first line counts as no name and falls through to the host name.
    if (!name.empty()) return std::string(name);
  }
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so `host` is terminated even if the name was cut.
  if (gethostname(host, sizeof host - 1) != 0) return std::string();
  return std::string(host);
}

std::optional<OSVersion> LocalSystemInfo::osVersion() const {
  auto content = readFile(path(kSystemVersionFile), 1 << 20);
  if (!content || content->empty()) return std::nullopt;
  // A damaged file (a NUL inside a string among them) is refused whole, like any other bad value.
  platform::authorization::Plist plist = platform::authorization::parse(*content);
  auto version = platform::authorization::stringValue(plist.get(), "ProductVersion");
  if (!version) return std::nullopt;
  return parseOSVersion(*version);
}

}  // namespace platform::system
