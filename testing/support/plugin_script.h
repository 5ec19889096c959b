#pragma once

// The script and record files of the test plug-ins, under the system root of the host process:
// a script of "key=value" lines written by the test, and a record the plug-in appends one line to
// per event (from every host process that loads it).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace testing_support::plugin_script {

inline std::string root() {
  const char* value = secure_getenv("ZIRUVOD_ROOT");
  return value != nullptr ? value : "";
}

// The "key=value" lines of <root><path>; empty when the file is missing.
inline std::map<std::string, std::string> read(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(root() + path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Appends `line` to <root><path>, created with `mode` (one write, so lines of several processes
// never interleave). The record's folder may be open to every user and the host may run as root:
// a link or a FIFO put at its name gets nothing.
inline void record(const std::string& path, const std::string& line, mode_t mode) {
  std::string text = line + "\n";
  int fd =
      open((root() + path).c_str(),
           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)!write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace testing_support::plugin_script
