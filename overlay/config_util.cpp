/*
 * Edits and looks up single entries in a sectioned text file, loading the file afresh on each call
 * through one loader that accepts only UTF-8. A write walks the lines once, copying them into a
 * new text while tracking the current section, then hands the whole text to an atomic replacement.
 * A lookup stops at the first match. Failures are reported on the output stream.
 */
#include "overlay/config_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/utf8.h"

namespace duzevizuvu {

namespace {

constexpr char kLegacyPath[] = "/usr/local/var/ziruvod/ziruvod-identity.ini";

// `text` is set only when the whole file was read and is valid UTF-8; `missing` marks the one
// failure that a write treats as an empty file.
struct ReadResult {
  bool missing = false;
  std::optional<std::string> text;
  std::string error;
};

ReadResult readText(const std::string& path) {
  ReadResult result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.missing = errno == ENOENT;
    result.error = std::strerror(errno);
    return result;
  }
  std::string data;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is taken before close, which may change errno.
      result.error = std::strerror(errno);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!platform::utf8::valid(data)) {
    result.error = "the file is not UTF-8 text";
    return result;
  }
  result.text = std::move(data);
  return result;
}

// The length of the line break starting at `i`, or 0: "\r\n" counts as one break, and so do the
// single breaks \n, \r, \v, \f, U+0085, U+2028 and U+2029.
size_t breakAt(std::string_view text, size_t i) {
  char c = text[i];
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  // In valid UTF-8, C2 and E2 occur only as lead bytes, so these matches cannot start in the
  // middle of a character.
  if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') return 2;
  if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
      (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
    return 3;
  }
  return 0;
}

// The lines of `text`; a final line break ends the last line rather than starting an empty one,
// so writing a file back does not grow it by a blank line each time.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = breakAt(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    lines.emplace_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::optional<std::string> headerName(std::string_view line) {
  // The size test keeps a lone "[" from counting as both brackets; "[]" passes and names the
  // section "".
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return std::string(line.substr(1, line.size() - 2));
}

bool isSpaceOrBreak(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isSpaceOrBreak(text[begin])) ++begin;
  while (end > begin && isSpaceOrBreak(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

ConfigUtil& ConfigUtil::shared() {
  static ConfigUtil instance(platform::systemPath(kLegacyPath), std::cout);
  return instance;
}

ConfigUtil::ConfigUtil(std::string path, std::ostream& out)
    : filePath(std::move(path)), out_(out) {}

void ConfigUtil::writeValue(const std::string& section, const std::string& key,
                            const std::string& value) {
  ReadResult old = readText(filePath);
  // A missing file counts as empty and is created below; any other failure stops here, before old
  // content could be replaced.
  if (!old.text && !old.missing) {
    out_ << "Failed to read file: " << old.error << "\n";
    return;
  }
  const std::string entry = key + "=" + value;
  const std::string prefix = key + "=";
  std::string text;
  std::string current;
  bool seen = false;
  bool written = false;
  for (const std::string& line : splitLines(old.text.value_or(""))) {
    if (auto name = headerName(line)) {
      // The next header ends the section, so a key not found by then goes in just before it. If
      // the section appears again later, matching entries there are dropped.
      if (seen && !written) {
        text += entry + "\n";
        written = true;
      }
      current = *name;
      text += line + "\n";
    } else if (current == section && line.starts_with(prefix)) {
      if (!written) {
        text += entry + "\n";
        written = true;
      }
    } else {
      text += line + "\n";
    }
    // For section "", a line before the first header is enough to set this. A file that opens with
    // a header and has no "[]" leaves it unset, and the entry then gets a "[]" header at the end.
    if (current == section) seen = true;
  }
  if (!seen) {
    text += "[" + section + "]\n" + entry + "\n";
  } else if (!written) {
    // No header followed the section, so the end of the text is its end. Trimming removes blank
    // lines there: "[net]\n\n\n" becomes "[net]\nhost=a\n".
    text = trimmed(text) + "\n" + entry + "\n";
  }
  std::string error;
  if (platform::writeFileAtomic(filePath, text, {}, &error)) {
    out_ << "Configuration updated successfully.\n";
  } else {
    out_ << "Failed to write to file: " << error << "\n";
  }
}

std::string ConfigUtil::readValue(const std::string& section, const std::string& key,
                                  const std::string& defaultValue) {
  ReadResult file = readText(filePath);
  if (!file.text) {
    out_ << "Failed to read file: " << file.error << "\n";
    return defaultValue;
  }
  const std::string prefix = key + "=";
  std::string current;
  std::string_view text = *file.text;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a break runs to the end; `start` then becomes size + 1, which ends the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (auto name = headerName(line)) {
      current = *name;
    } else if (current == section && line.starts_with(prefix)) {
      return std::string(line.substr(prefix.size()));
    }
  }
  return defaultValue;
}

}  // namespace duzevizuvu
