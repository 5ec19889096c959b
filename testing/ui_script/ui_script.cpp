/*
 * Builds a UI script as text, one step per line, and reads back the widget dumps a host writes.
 * The step methods all end in line, which appends to text_ and returns the object so that calls
 * chain; nothing reaches the disk until write. The directory and screenshot helpers prepare and
 * collect the files around such a run, and failures in them are reported as gtest failures without
 * stopping the caller.
 */
#include "testing/ui_script/ui_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/base/files.h"
#include "platform/base/paths.h"

namespace testing_support {

UiScript& UiScript::line(const std::string& text) {
  // A line break inside a step would split it into two, so the step is left out and the test
  // marked as failed.
  if (text.find('\n') != std::string::npos) {
    ADD_FAILURE() << "a UI script step is one line: " << text;
    return *this;
  }
  text_ += text + "\n";
  return *this;
}

UiScript& UiScript::waitStep(const char* verb, const std::string& name, double seconds) {
  std::ostringstream out;
  out << verb << " " << name;
  // Zero or less leaves the number out: wait("ok", 2.5) writes "wait ok 2.5", wait("ok") just
  // "wait ok".
  if (seconds > 0) out << " " << seconds;
  return line(out.str());
}
UiScript& UiScript::wait(const std::string& name, double seconds) {
  return waitStep("wait", name, seconds);
}
UiScript& UiScript::fresh(const std::string& name, double seconds) {
  return waitStep("fresh", name, seconds);
}
UiScript& UiScript::shows(const std::string& name, const std::string& text) {
  return line("shows " + name + " " + text);
}
UiScript& UiScript::set(const std::string& name, const std::string& text) {
  return line("set " + name + " " + text);
}
UiScript& UiScript::click(const std::string& name) { return line("click " + name); }
UiScript& UiScript::key(const std::string& name, const std::string& key) {
  return line("key " + name + " " + key);
}
UiScript& UiScript::save(const std::string& directory) { return line("save " + directory); }
UiScript& UiScript::dump(const std::string& file) { return line("dump " + file); }
UiScript& UiScript::nextHost() { return line("---"); }

std::string UiScript::write() const {
  std::string path = platform::systemPath("/etc/ziruvod/authd-ui-script");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string error;
  // Handing the file to user and group 0 normally takes root, so a test calling this has to run as
  // root.
  EXPECT_TRUE(platform::writeFileAtomic(path, text_, {0600, 0, 0}, &error)) << error;
  return path;
}

std::string agentDirectory(const std::string& path, uid_t uid) {
  std::string full = platform::systemPath(path);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  // Made afresh: its parent may be another account's folder, where a name could already stand.
  std::string error;
  EXPECT_TRUE(platform::makeFreshDirectory(full, 0700, uid, uid, &error)) << error;
  // The agent account must be able to reach it: every directory above stays searchable.
  for (auto dir = std::filesystem::path(full).parent_path();
       dir.string().size() > platform::systemPath("/").size(); dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | 0111);
  }
  return full;
}

std::string keepScreenshot(const std::string& from, const std::string& to) {
  const auto picture = platform::readFile(from);
  EXPECT_TRUE(picture) << from << " is not a plain file to read";
  // `to` is returned even when nothing was copied; the failed expectation is what tells the test.
  if (!picture) return to;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::string error;
  EXPECT_TRUE(platform::writeFileAtomic(to, *picture, {0644, std::nullopt, std::nullopt}, &error))
      << error;
  return to;
}

// A missing file parses as empty text and so gives no objects, which lets a test look for a widget
// without checking for the file first.
std::vector<UiObject> readUiDump(const std::string& file) {
  return parseUiDump(platform::readFile(file).value_or(""));
}

std::vector<UiObject> parseUiDump(const std::string& text) {
  std::vector<UiObject> objects;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    UiObject o;
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    // Two spaces of indentation make one level, so four leading spaces give depth 2.
    o.depth = static_cast<int>(at / 2);
    // The text is cut off before the fields are split, because it may itself hold spaces and "=".
    // In "  QLabel name=title visible=1 text=a b=c" the text is "a b=c" and only the part before
    // it is split at blanks.
    size_t textAt = line.find(" text=");
    if (textAt != std::string::npos) o.text = line.substr(textAt + 6);
    std::istringstream fields(
        line.substr(at, textAt == std::string::npos ? std::string::npos : textAt - at));
    fields >> o.className;
    for (std::string field; fields >> field;) {
      // Unknown keys are skipped and absent ones leave the defaults of UiObject, so a line without
      // "visible=1" counts as hidden.
      size_t eq = field.find('=');
      std::string key = field.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
      if (key == "name") o.name = value;
      if (key == "visible") o.visible = value == "1";
      if (key == "enabled") o.enabled = value == "1";
      if (key == "image") o.image = value;
    }
    objects.push_back(std::move(o));
  }
  return objects;
}

// Returns a copy, which stays valid after the list is gone. With duplicate names the one earliest
// in the dump wins.
std::optional<UiObject> findUiObject(const std::vector<UiObject>& objects,
                                     const std::string& name) {
  for (const UiObject& o : objects) {
    if (o.name == name) return o;
  }
  return std::nullopt;
}

}  // namespace testing_support
