#include "fuzz_support.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {

namespace {

// Inputs are written as files hundreds of thousands of times: a directory in memory (tmpfs) keeps
// that from going through a disk's journal. /tmp when there is none.
std::string temporaryBase() {
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
      ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return "/tmp";
}

}  // namespace

const std::string& systemRoot() {
  static const std::string root = [] {
    std::string pattern = temporaryBase() + "/ziruvod-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) broken("cannot make a temporary system root");
    std::string dir = made;
    // Gone with the process when it ends normally (a crash leaves it for a look).
    static std::string removeAtExit = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    std::filesystem::create_directories(dir + "/var/run");
    setenv("ZIRUVOD_ROOT", dir.c_str(), 1);
    setenv("ZIRUVOD_RUN_DIR", (dir + "/var/run").c_str(), 1);
    return dir;
  }();
  return root;
}

void writeFile(const std::string& absolutePath, std::string_view content, unsigned mode) {
  std::string path = systemRoot() + absolutePath;
  // The file is the fuzzer's own from the previous input: truncated in place, and its directories
  // made only the first time.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == ENOENT) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  }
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
