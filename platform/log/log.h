#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform::log {

// The product's unified log: every line carries the subsystem and a category.
inline constexpr std::string_view kSubsystem = "com.ziruvod.identity";

enum class Level { Debug, Info, Default, Error };
std::string_view levelName(Level level);

// One argument of a log format. Text is private unless its specifier says {public}; numbers are
// public unless the specifier says {private}.
class Arg {
 public:
  using Value = std::variant<std::string_view, int64_t, uint64_t, double>;
  Arg(std::string_view text) : value_(text) {}
  Arg(const std::string& text) : value_(std::string_view(text)) {}
  Arg(const char* text) : value_(std::string_view(text == nullptr ? "(null)" : text)) {}
  template <typename T>
  requires std::is_integral_v<T> Arg(T number) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(number);
    } else {
      value_ = static_cast<uint64_t>(number);
    }
  }
  Arg(double number) : value_(number) {}
  const Value& value() const { return value_; }

 private:
  Value value_;
};

struct Line {
  std::string subsystem;
  std::string category;
  Level level;
  std::string message;  // after formatting and redaction
};

// Formats an os_log-style format: %s %d %u %ld %lld %lu %llu %f %@ %%, each optionally annotated
// {public} or {private}, e.g. "listening on %{public}s"; an integer annotated bool prints as true
// or false, e.g. "%{bool,public}d". Private values become "<private>".
std::string format(std::string_view fmt, std::initializer_list<Arg> args);

// A line holds text from outside (a right name, a path, what a peer sent): none of it may end the
// line early or reach a terminal as a control sequence. Control characters, C1 ones included, and
// bytes that are not UTF-8 are written as escapes; the rest stays as it is. Every logged message
// goes through it; so does anything else that shows text of another user's to root's terminal.
std::string escapeControls(std::string_view text);

class Logger {
 public:
  explicit Logger(std::string category) : category_(std::move(category)) {}
  const std::string& category() const { return category_; }

  void log(Level level, std::string_view fmt, std::initializer_list<Arg> args = {}) const;
  void debug(std::string_view fmt, std::initializer_list<Arg> args = {}) const {
    log(Level::Debug, fmt, args);
  }
  void info(std::string_view fmt, std::initializer_list<Arg> args = {}) const {
    log(Level::Info, fmt, args);
  }
  void notice(std::string_view fmt, std::initializer_list<Arg> args = {}) const {
    log(Level::Default, fmt, args);
  }
  void error(std::string_view fmt, std::initializer_list<Arg> args = {}) const {
    log(Level::Error, fmt, args);
  }

 private:
  std::string category_;
};

// Sends lines to standard error as well as to syslog (also on when ZIRUVOD_LOG_STDERR=1).
void setStderr(bool on);
// A process none of whose user ids is root's also appends its lines to <folder>/<uid>.log when
// ZIRUVOD_USER_LOG_DIR (read with secure_getenv) names a folder: a file it makes itself, or one
// already there that is its user's own regular file. Its standard error may be the null device,
// as for an agent started as another user; root's processes never open such a file.

// Collects every line logged while it lives (in any thread); for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  // True when some line of `category` (any when empty) at `level` has exactly `message`.
  bool has(Level level, std::string_view message, std::string_view category = {}) const;
  // True when some line contains `fragment`.
  bool contains(std::string_view fragment) const;
  void clear();
};

}  // namespace platform::log
