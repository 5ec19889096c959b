#include "platform/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/utf8.h"

namespace platform::log {
namespace {

struct Sinks {
  std::mutex mutex;
  bool stderrOn = [] {
    const char* v = std::getenv("ZIRUVOD_LOG_STDERR");
    return v != nullptr && std::string_view(v) == "1";
  }();
  int captures = 0;
  std::vector<Line> captured;
  bool syslogOpen = false;
  // The file of this process's own user that its lines go to as well, looked for at the first
  // line (see openUserLog); -1 when there is none.
  bool userLogLookedFor = false;
  int userLog = -1;
};

Sinks& sinks() {
  static Sinks* instance = new Sinks();  // lives past static destruction; threads may still log
  return *instance;
}

int syslogPriority(Level level) {
  switch (level) {
    case Level::Debug:
      return LOG_DEBUG;
    case Level::Info:
      return LOG_INFO;
    case Level::Default:
      return LOG_NOTICE;
    case Level::Error:
      return LOG_ERR;
  }
  return LOG_NOTICE;
}

// The words of a specifier's annotation, e.g. {bool,public}.
struct Annotation {
  bool isPublic = false;
  bool isPrivate = false;
  bool isBool = false;
};

Annotation parseAnnotation(std::string_view words) {
  Annotation annotation;
  while (!words.empty()) {
    size_t comma = words.find(',');
    std::string_view word = words.substr(0, comma);
    if (word == "public") annotation.isPublic = true;
    if (word == "private") annotation.isPrivate = true;
    if (word == "bool") annotation.isBool = true;
    if (comma == std::string_view::npos) break;
    words.remove_prefix(comma + 1);
  }
  return annotation;
}

std::string renderArg(const Arg::Value& arg, char conversion, bool asBool) {
  if (const auto* text = std::get_if<std::string_view>(&arg)) return std::string(*text);
  if (const auto* i = std::get_if<int64_t>(&arg)) {
    if (asBool) return *i != 0 ? "true" : "false";
    return std::to_string(*i);
  }
  if (const auto* u = std::get_if<uint64_t>(&arg)) {
    if (asBool) return *u != 0 ? "true" : "false";
    return std::to_string(*u);
  }
  double d = std::get<double>(arg);
  char buffer[64];
  snprintf(buffer, sizeof buffer, conversion == 'f' ? "%f" : "%g", d);
  return buffer;
}

void appendHex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 15];
}

// True when none of this process's user ids is root's: it is not root and cannot become root
// again, so nothing it opens can be turned against root.
bool withoutRoot() {
  uid_t real = 0, effective = 0, saved = 0;
  return ::getresuid(&real, &effective, &saved) == 0 && real != 0 && effective != 0 && saved != 0;
}

// Opens `path` for appending: made 0600 here, or taken when it is already a regular file of this
// user's with no other name. Its folder may be one that other users can write to: what one of
// them put in the file's place is never followed (a link), waited on (a FIFO nobody reads) or
// written to (their file, a FIFO someone reads). -1 with `why` set otherwise.
int openUserLog(const std::string& path, std::string& why) {
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    why = "not a file of this user's own";
    return -1;
  }
  return fd;
}

void writeLineLocked(Sinks& s, std::string_view category, Level level, std::string_view message) {
  if (!s.syslogOpen) {
    openlog("ziruvod", LOG_PID | LOG_NDELAY, LOG_AUTHPRIV);
    s.syslogOpen = true;
  }
  syslog(syslogPriority(level), "[%s:%.*s] %.*s", std::string(kSubsystem).c_str(),
         static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()),
         message.data());
  if (!s.stderrOn && s.userLog < 0) return;
  std::string line;
  line.append(category).append(" [").append(levelName(level)).append("] ");
  line.append(message).push_back('\n');
  if (s.stderrOn) fwrite(line.data(), 1, line.size(), stderr);
  // One write per line, appended: lines of several processes of the user do not interleave.
  if (s.userLog >= 0) (void)!::write(s.userLog, line.data(), line.size());
}

// Set up at the first line: root's processes never look (see withoutRoot); read with
// secure_getenv, so no set-uid program takes the folder from its caller.
void lookForUserLogLocked(Sinks& s) {
  s.userLogLookedFor = true;
  const char* folder = secure_getenv("ZIRUVOD_USER_LOG_DIR");
  if (folder == nullptr || folder[0] != '/' || !withoutRoot()) return;
  const std::string path = std::string(folder) + "/" + std::to_string(::geteuid()) + ".log";
  std::string why;
  s.userLog = openUserLog(path, why);
  if (s.userLog < 0) {
    writeLineLocked(s, "log", Level::Error,
                    escapeControls("cannot keep this process's lines in " + path + ": " + why));
  }
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const size_t length = utf8::sequenceLength(text, i);
    if (length == 0 || byte < 0x20 || byte == 0x7f) {
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else {
        appendHex(out, "\\x", byte, 2);
      }
      ++i;
      continue;
    }
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      appendHex(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Default:
      return "default";
    case Level::Error:
      return "error";
  }
  return "default";
}

std::string format(std::string_view fmt, std::initializer_list<Arg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    Annotation annotation;
    if (j < fmt.size() && fmt[j] == '{') {
      size_t close = fmt.find('}', j);
      if (close == std::string_view::npos) {
        out.append(fmt.substr(i));
        break;
      }
      annotation = parseAnnotation(fmt.substr(j + 1, close - j - 1));
      j = close + 1;
    }
    while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'h' || fmt[j] == 'z')) ++j;
    if (j >= fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    char conversion = fmt[j];
    i = j;
    if (next == args.end()) {
      out += "<missing>";
      continue;
    }
    const Arg::Value& arg = (next++)->value();
    bool isText = std::holds_alternative<std::string_view>(arg);
    // Text is private unless marked public; scalars are public unless marked private.
    bool redact = annotation.isPrivate || (isText && !annotation.isPublic);
    out += redact ? std::string("<private>") : renderArg(arg, conversion, annotation.isBool);
  }
  return out;
}

void Logger::log(Level level, std::string_view fmt, std::initializer_list<Arg> args) const {
  const std::string message = escapeControls(format(fmt, args));
  Sinks& s = sinks();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (!s.userLogLookedFor) lookForUserLogLocked(s);
  writeLineLocked(s, category_, level, message);
  if (s.captures > 0)
    s.captured.push_back(Line{std::string(kSubsystem), category_, level, message});
}

void setStderr(bool on) {
  Sinks& s = sinks();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.stderrOn = on;
}

Capture::Capture() {
  Sinks& s = sinks();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.captures++ == 0) s.captured.clear();
}

Capture::~Capture() {
  Sinks& s = sinks();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (--s.captures == 0) s.captured.clear();
}

std::vector<Line> Capture::lines() const {
  Sinks& s = sinks();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.captured;
}

bool Capture::has(Level level, std::string_view message, std::string_view category) const {
  for (const Line& line : lines()) {
    if (line.level == level && line.message == message &&
        (category.empty() || line.category == category)) {
      return true;
    }
  }
  return false;
}

bool Capture::contains(std::string_view fragment) const {
  for (const Line& line : lines()) {
    if (line.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void Capture::clear() {
  Sinks& s = sinks();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.captured.clear();
}

}  // namespace platform::log
