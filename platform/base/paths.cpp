/*
 * Builds the product's paths from two environment variables, read afresh on each call. systemPath
 * puts the root in front, and runDir falls back on it when its own variable is unset or relative,
 * so moving the root moves the default run directory too.
 */
#include "platform/base/paths.h"

#include <cstdlib>

namespace platform {
namespace {

std::string fromEnv(const char* name) {
  const char* value = secure_getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string systemRoot() {
  std::string root = fromEnv("ZIRUVOD_ROOT");
  if (root.empty() || root.front() != '/') return "/";
  return withoutTrailingSlashes(root);
}

std::string runDir() {
  std::string dir = fromEnv("ZIRUVOD_RUN_DIR");
  if (!dir.empty() && dir.front() == '/') return withoutTrailingSlashes(dir);
  return systemPath("/var/run/ziruvod");
}

std::string daemonLockPath() { return runDir() + "/" + std::string(kDaemonLockName); }

std::string systemPath(std::string_view absolutePath) {
  std::string root = systemRoot();
  std::string path(absolutePath);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // Joining onto "/" would double the slash, as in "//etc".
  if (root == "/") return path;
  return root + path;
}

}  // namespace platform
