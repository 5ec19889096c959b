#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {

const std::string& systemRoot() {
  static const std::string root = [] {
    char pattern[] = "/tmp/ziruvod-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) broken("cannot make a temporary system root");
    std::string dir = made;
    std::filesystem::create_directories(dir + "/var/run");
    setenv("ZIRUVOD_ROOT", dir.c_str(), 1);
    setenv("ZIRUVOD_RUN_DIR", (dir + "/var/run").c_str(), 1);
    return dir;
  }();
  return root;
}

void writeFile(const std::string& absolutePath, std::string_view content, unsigned mode) {
  std::string path = systemRoot() + absolutePath;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) broken("cannot write a fuzz input file");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) broken("cannot write a fuzz input file");
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

void broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz
