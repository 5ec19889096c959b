#pragma once

// Test support for the agent hosts' UI script (platform/authorization/ui_script.h): a script
// written step by step and armed from a root-only file, directories the agent account can write
// its screenshots and dumps into, and the dump read back.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class UiScript {
 public:
  // Waits for a visible widget; `seconds` 0 keeps the script's own generous deadline.
  UiScript& wait(const std::string& name, double seconds = 0);
  // Waits for a visible widget of that name that no earlier step of this host's part touched:
  // the window of the next try rather than the one still closing.
  UiScript& fresh(const std::string& name, double seconds = 0);
  // Waits until the visible widget shows a text that contains `text`.
  UiScript& shows(const std::string& name, const std::string& text);
  UiScript& set(const std::string& name, const std::string& text);
  UiScript& click(const std::string& name);
  UiScript& key(const std::string& name, const std::string& key);
  UiScript& save(const std::string& directory);
  UiScript& dump(const std::string& file);
  // What follows is for the next host authd starts.
  UiScript& nextHost();

  const std::string& text() const { return text_; }
  // Writes the script to <root>/etc/ziruvod/authd-ui-script, root-owned and 0600, as authd's
  // --ui-script wants it, and gives that path.
  std::string write() const;

 private:
  UiScript& line(const std::string& text);
  UiScript& waitStep(const char* verb, const std::string& name, double seconds);
  std::string text_;
};

// Makes <root><path> afresh (and its parents where missing), owned by `uid` with mode 0700, and
// gives its full path: the agent host runs as the agent account at the login window. Fails the
// test when anything already stands at that name.
std::string agentDirectory(const std::string& path, uid_t uid);

// Copies a screenshot the host saved into its folder (the agent account's) to `to`, making the
// folders above `to` where missing, and gives `to`: read without following a link or waiting on
// a FIFO, so only a plain file is kept. Fails the test otherwise.
std::string keepScreenshot(const std::string& from, const std::string& to);

// One widget of a dump. The host writes whole files, renamed into place: a test may wait for a
// dump or a screenshot to exist and then read it.
struct UiObject {
  int depth = 0;
  std::string className;
  std::string name;  // "-" when it has none
  bool visible = false;
  bool enabled = false;
  std::string image;  // "WxH" for a label that shows a picture
  std::string text;   // as a person sees it; "\n" stands for a line break
};
// The dump in `file`; empty when it is missing.
std::vector<UiObject> readUiDump(const std::string& file);
// The dump whose text is `text`.
std::vector<UiObject> parseUiDump(const std::string& text);
// The first object of that name.
std::optional<UiObject> findUiObject(const std::vector<UiObject>& objects, const std::string& name);

}  // namespace testing_support
