// A recording stand-in for any tool, for tests. It finds its script and its record beside its own
// executable (<exe>.script, <exe>.calls): it prints the scripted output, reads its input to the
// end, appends one JSON line with its arguments, input, environment and open descriptors, and
// exits with the scripted status.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/fd.h"
#include "platform/base/files.h"
#include "platform/base/json.h"

extern char** environ;

namespace {

using platform::writeAll;
using platform::json::Json;

// Descriptors this process was started with (the listing's own descriptor left out).
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::stoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

std::string readAll(int fd) {
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> fds = openDescriptors();
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 125;
  std::string exe(self, static_cast<size_t>(length));

  std::string output;
  int status = 0;
  if (auto script = platform::readFile(exe + ".script")) {
    auto object = platform::json::parseObject(*script);
    if (!object) return 125;
    output = platform::base64::decode(platform::json::getString(*object, "output").value_or(""))
                 .value_or("");
    status = static_cast<int>(platform::json::getInt(*object, "status").value_or(0));
  }

  writeAll(1, output);
  std::string input = readAll(0);

  Json record;
  record["argv"] = Json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["input"] = platform::base64::encode(input);
  record["env"] = Json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    record["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  record["fds"] = fds;

  int log = open((exe + ".calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return 125;
  flock(log, LOCK_EX);
  bool written = writeAll(log, platform::json::dump(record) + "\n");
  close(log);
  return written ? status : 125;
}
