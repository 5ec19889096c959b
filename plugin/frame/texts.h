#pragma once

// Every visible text of the screens: the daemon's text for its key, else the built-in Turkish text
// when the person reads Turkish, else the English default written where the text is used. The
// daemon's English refusals and the English texts of a window's widgets are translated too.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/frame/preferred_languages.h"

class QWidget;

namespace varovuruz {

class DaemonChannel;

class Texts {
 public:
  using Table = std::map<std::string, std::string, std::less<>>;

  // The process-wide instance, on the system's preferred languages.
  static Texts& shared();
  explicit Texts(const PreferredLanguages& languages);

  // "tr" when the first preferred language begins with "tr" (any case), else "en"; read anew on
  // every use.
  std::string language() const;

  static bool acceptable(std::string_view text);

  // Replaces the daemon's texts with those of its "texts" reply (5 s at most); a failed call
  // leaves none.
  void load(DaemonChannel& daemon);
  std::string text(std::string_view key, std::string_view defaultText) const;
  // A daemon sentence in the person's language; other text unchanged, none stays none.
  std::optional<std::string> message(const std::optional<std::string>& english) const;
  // Translates the English texts of `view` and of every widget below it. GUI thread only.
  void localize(QWidget* view) const;

  static const Table& turkish();
  static const Table& xibKeys();
  static const Table& messageKeys();

 private:
  const PreferredLanguages& languages_;
  mutable std::mutex lock_;
  Table remote_;
};

// Texts::shared().text(key, defaultText).
std::string L(std::string_view key, std::string_view defaultText);
// The same, with each "{name}" of `placeholders` replaced by its value in one pass: an inserted
// value is never searched again, and a placeholder without a value stays as written.
std::string L(std::string_view key, std::string_view defaultText,
              const std::map<std::string, std::string>& placeholders);
// The substitution of L on any text.
std::string fillPlaceholders(std::string_view text,
                             const std::map<std::string, std::string>& placeholders);

}  // namespace varovuruz
