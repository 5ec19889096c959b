#include "platform/log/log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

// A line holds text from outside (a right name, a path, what a peer sent): none of it may end the
// line early or reach a terminal as a control sequence. Control characters, C1 ones included, and
// bytes that are not UTF-8 are written as escapes; the rest stays as it is.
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

}  // namespace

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
  if (!s.syslogOpen) {
    openlog("ziruvod", LOG_PID | LOG_NDELAY, LOG_AUTHPRIV);
    s.syslogOpen = true;
  }
  syslog(syslogPriority(level), "[%s:%s] %s", std::string(kSubsystem).c_str(), category_.c_str(),
         message.c_str());
  if (s.stderrOn) {
    fprintf(stderr, "%s [%.*s] %.*s\n", category_.c_str(),
            static_cast<int>(levelName(level).size()), levelName(level).data(),
            static_cast<int>(message.size()), message.data());
  }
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
