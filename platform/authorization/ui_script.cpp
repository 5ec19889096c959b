/*
 * Turns the text of a UI script into a list of steps, one per line, and checks its form without
 * touching any widget. parseUiScript takes off a line at a time, splits it into verb, target and
 * argument, and stops at the first mistake with its line number. splitUiScript cuts a text at
 * separator lines and runs every part through the same parser, so a mistake in a later part shows
 * up before any part is handed back.
 */
#include "platform/authorization/ui_script.h"

#include <cerrno>
#include <cstdlib>

namespace platform::authorization {
namespace {

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The next word of `rest`, which loses it and the one space after it.
std::string_view word(std::string_view& rest) {
  // Without a space the whole rest is the word. Two spaces in a row give an empty word, so "click
  // ok" has an empty target and is refused.
  size_t space = rest.find(' ');
  std::string_view w = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return w;
}

// The cast keeps bytes above 127 from comparing as negative, so UTF-8 names pass while spaces and
// control characters do not.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<UiStep>> parseUiScript(std::string_view text, std::string* error) {
  std::vector<UiStep> steps;
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank lines and comments count too, so the number matches what an editor shows.
    ++number;
    auto fail = [&](const std::string& why) -> std::optional<std::vector<UiStep>> {
      if (error != nullptr) *error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    // The text of "set" keeps its spaces; only the line break goes.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    // For set the rest comes from the untrimmed line, so trailing spaces stay in the text. A bare
    // "set" takes the other path and fails for want of a name.
    std::string_view rest = line.starts_with("set ") ? raw.substr(raw.find("set ") + 4) : line;
    std::string_view verb = line.starts_with("set ") ? std::string_view("set") : word(rest);
    UiStep step;
    step.line = number;
    if (verb == "wait" || verb == "fresh") {
      step.kind = verb == "wait" ? UiStep::Kind::Wait : UiStep::Kind::Fresh;
      step.target = word(rest);
      step.seconds = kUiWaitSeconds;
      if (!rest.empty()) {
        std::string digits(rest);
        char* stop = nullptr;
        errno = 0;
        double seconds = std::strtod(digits.c_str(), &stop);
        // Refuses overflow, no number, and anything after the number. Writing !(seconds > 0) also
        // catches NaN, which a test for seconds <= 0 would let through.
        if (errno != 0 || stop == digits.c_str() || *stop != '\0' || !(seconds > 0) ||
            seconds > 3600) {
          return fail("the deadline of " + std::string(verb) +
                      " is a number of seconds up to 3600");
        }
        step.seconds = seconds;
      }
    } else if (verb == "shows") {
      step.kind = UiStep::Kind::Shows;
      step.target = word(rest);
      step.argument = rest;
      step.seconds = kUiWaitSeconds;
      if (step.argument.empty()) return fail("shows takes a name and a text");
    } else if (verb == "set") {
      step.kind = UiStep::Kind::Set;
      step.target = word(rest);
      // May be empty, unlike the text of shows.
      step.argument = rest;
    } else if (verb == "click") {
      step.kind = UiStep::Kind::Click;
      step.target = word(rest);
      if (!rest.empty()) return fail("click takes one name");
    } else if (verb == "key") {
      step.kind = UiStep::Kind::Key;
      step.target = word(rest);
      step.argument = word(rest);
      if (step.argument.empty() || !rest.empty()) return fail("key takes a name and one key");
    } else if (verb == "save" || verb == "dump") {
      step.kind = verb == "save" ? UiStep::Kind::Save : UiStep::Kind::Dump;
      step.target = rest;
      if (!step.target.starts_with('/')) return fail(std::string(verb) + " takes an absolute path");
      // Pushed here to bypass the name check below, as a path may contain spaces.
      steps.push_back(std::move(step));
      continue;
    } else {
      return fail("unknown step \"" + std::string(verb) + "\"");
    }
    if (!validName(step.target)) return fail("a step names a widget");
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<std::vector<std::string>> splitUiScript(std::string_view text, std::string* error) {
  // Starts with one part, so an empty text gives one empty part.
  std::vector<std::string> parts(1);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (trimmed(line) == "---") {
      parts.emplace_back();
    } else {
      parts.back().append(line).push_back('\n');
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string why;
    if (!parseUiScript(parts[i], &why)) {
      if (error != nullptr) *error = "part " + std::to_string(i + 1) + ", " + why;
      return std::nullopt;
    }
  }
  return parts;
}

}  // namespace platform::authorization
