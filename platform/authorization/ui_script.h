#pragma once

// The UI script root may arm when it starts authd, so that a test can act in the windows of an
// agent host, which live in a process of their own. One step per line:
//
//   wait NAME [SECONDS]   until a visible widget named NAME shows (default 60 s); the script
//                         stops when it does not
//   fresh NAME [SECONDS]  as wait, for a widget no earlier step of the part acted on or waited
//                         for: a window shown again for the next try, not the one still closing
//   shows NAME TEXT       until the visible widget NAME shows a text containing TEXT (the rest
//                         of the line), within the default deadline of wait
//   set NAME TEXT         puts TEXT (the rest of the line, may be empty) into a text field as if
//                         typed
//   click NAME            clicks a visible, enabled widget
//   key NAME KEY          presses and releases KEY ("Return", "Escape", "Tab", "A", …) in it
//   save DIR              saves every visible top-level window as DIR/<name>.png
//   dump FILE             writes every widget of the visible top-level windows into FILE, one
//                         per line: class, name, visible, enabled, and the text a person sees
//
// NAME is a widget's object name. Blank lines and lines beginning with "#" are skipped. A line
// "---" ends one host's part: every host authd starts takes the next part, in order.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::authorization {

struct UiStep {
  enum class Kind { Wait, Set, Click, Key, Save, Dump, Fresh, Shows };
  Kind kind = Kind::Wait;
  std::string target;    // the widget's name, or the directory or file of save and dump
  std::string argument;  // the text of set and shows, the key of key
  double seconds = 0;    // the deadline of wait, fresh and shows
  int line = 0;          // in the part, from 1
};

inline constexpr double kUiWaitSeconds = 60;

// The steps of one part; nullopt with `error` naming the line when a line is not a step.
std::optional<std::vector<UiStep>> parseUiScript(std::string_view text, std::string* error);

// The parts of a whole script, each checked.
std::optional<std::vector<std::string>> splitUiScript(std::string_view text, std::string* error);

}  // namespace platform::authorization
