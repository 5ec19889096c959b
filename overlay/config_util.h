#pragma once

// A small reader and writer of an INI-style settings file: "[section]" headers and "key=value"
// entries, lines before the first header in the section named "". It reports to its output stream
// (standard output for the shared instance) and logs nothing.

#include <iosfwd>
#include <string>

namespace duzevizuvu {

class ConfigUtil {
 public:
  // The legacy settings file under the system root, reporting to standard output.
  static ConfigUtil& shared();

  ConfigUtil(std::string filePath, std::ostream& out);

  // Sets `key` in `section` to `value`: the first entry of the key in that section is replaced and
  // later ones dropped; a missing entry is added at the end of its section, a missing section at
  // the end of the file. The file is replaced whole; a file that cannot be read is left alone.
  void writeValue(const std::string& section, const std::string& key, const std::string& value);
  // The text after "key=" on the first line of `section` that begins with it, or `defaultValue`.
  std::string readValue(const std::string& section, const std::string& key,
                        const std::string& defaultValue);

  std::string filePath;

 private:
  std::ostream& out_;
};

}  // namespace duzevizuvu
