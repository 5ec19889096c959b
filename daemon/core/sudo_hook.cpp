// The sudo PAM lines and the policy that applies a configuration to the system.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "daemon/core/auth_setup.h"
#include "daemon/core/store.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/utf8.h"
#include "platform/system/system_info.h"

namespace zuzudaz {
namespace {

constexpr std::string_view kPamDir = "/etc/pam.d";
constexpr const char* kSudoLocal = "sudo_local";
constexpr const char* kSudo = "sudo";
constexpr std::string_view kMarker = "pam_ziruvod";
constexpr const char* kSudoLocalHeader =
    "# sudo_local: local config file which survives system update and is included for sudo";
// sudo reads sudo_local from this macOS version on.
constexpr int kSudoLocalMajor = 14;

// One line of a PAM file: the type left-aligned in 11 columns, the control flag in 15.
std::string pamLine(std::string_view type, std::string_view control, std::string_view module) {
  std::string line(type);
  line.resize(std::max<size_t>(line.size(), 11), ' ');
  line += control;
  line.resize(std::max<size_t>(line.size(), 26), ' ');
  line += module;
  return line;
}

std::vector<std::string> hookLines(bool passwordFallback) {
  // Named where it is installed under the system root ("/" in production), so that a stack built
  // from this file under another root loads that root's module.
  std::string module = platform::systemPath(AuthSetup::kModulePath);
  std::vector<std::string> lines{pamLine("auth", "sufficient", module)};
  // Without the password fallback a declined approval must end sudo there.
  if (!passwordFallback) lines.push_back(pamLine("auth", "requisite", module + " gate"));
  return lines;
}

std::string stockSudo(bool withSudoLocal) {
  std::vector<std::string> lines{"# sudo: auth account password session"};
  if (withSudoLocal) lines.push_back(pamLine("auth", "include", "sudo_local"));
  lines.push_back(pamLine("auth", "sufficient", "pam_smartcard.so"));
  lines.push_back(pamLine("auth", "required", "pam_opendirectory.so"));
  lines.push_back(pamLine("account", "required", "pam_permit.so"));
  lines.push_back(pamLine("password", "required", "pam_deny.so"));
  lines.push_back(pamLine("session", "required", "pam_permit.so"));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string_view trimBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

int osMajorVersion() {
  auto version = platform::system::LocalSystemInfo().osVersion();
  return version ? version->major : 0;
}

// A PAM file's text: nullopt when it is missing, cannot be read or is not UTF-8.
std::optional<std::string> readPamFile(const std::optional<platform::SafeDir>& dir,
                                       const char* name) {
  if (!dir) return std::nullopt;
  auto text = dir->read(name, 1 << 20);
  if (!text || !platform::utf8::valid(*text)) return std::nullopt;
  return text;
}

// Files that sudo reads are replaced whole, so sudo never sees a half-written file.
bool writePamFile(const std::optional<platform::SafeDir>& dir, const char* name,
                  std::string_view text) {
  if (!dir) return false;
  platform::AtomicWriteOptions options;
  options.mode = 0444;
  options.owner = 0;
  options.group = 0;
  return dir->writeAtomic(name, text, options);
}

std::optional<platform::SafeDir> pamDir() {
  return platform::SafeDir::open(platform::systemPath(kPamDir));
}

// Why a path on the way to the module makes it unsafe to load; nullopt when it is fine.
std::optional<std::string> unsafeEntry(const std::string& path, bool directory) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return path + (directory ? " is not a directory" : " is not a regular file");
  }
  if (st.st_uid != 0) return path + " is not owned by root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by group or others";
  return std::nullopt;
}

}  // namespace

namespace {

// Why the installed PAM module must not be loaded; nullopt when it is absent or may be loaded.
std::optional<std::string> moduleProblem() {
  std::string root = platform::systemRoot();
  std::string module = platform::systemPath(AuthSetup::kModulePath);
  struct stat st {};
  if (lstat(module.c_str(), &st) != 0) return std::nullopt;

  // sudo loads the module as root: whoever could have placed or changed it, or any directory on
  // its way, could run code as root.
  std::optional<std::string> problem = unsafeEntry(module, false);
  std::string dir = module;
  while (!problem) {
    size_t slash = dir.find_last_of('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    problem = unsafeEntry(dir, true);
    if (dir.size() <= root.size()) break;
  }
  if (!problem) return std::nullopt;
  return "not loading " + module + ": " + *problem;
}

}  // namespace

bool AuthSetup::moduleInstalled() {
  if (auto problem = moduleProblem()) {
    dlog().error("%{public}s", {*problem});
    return false;
  }
  struct stat st {};
  return lstat(platform::systemPath(kModulePath).c_str(), &st) == 0;
}

std::optional<std::string> AuthSetup::sudoHookDistrusted(const std::optional<AppConfig>& config) {
  if (!config || !config->promptsZiruvod() || osMajorVersion() < kSudoLocalMajor) {
    return std::nullopt;
  }
  return moduleProblem();
}

void AuthSetup::setSudoHook(bool enabled, bool passwordFallback) {
  auto dir = pamDir();
  std::string path = platform::systemPath(std::string(kPamDir) + "/" + kSudoLocal);
  std::optional<std::string> text = readPamFile(dir, kSudoLocal);

  std::vector<std::string> lines;
  if (text) {
    for (std::string& line : splitLines(*text)) {
      if (line.find(kMarker) != std::string::npos || trimBlanks(line).empty()) continue;
      lines.push_back(std::move(line));
    }
  }

  if (!enabled) {
    if (!text || text->find(kMarker) == std::string::npos) return;
    bool onlyComments = true;
    for (const std::string& line : lines) {
      if (!trimBlanks(line).starts_with("#")) onlyComments = false;
    }
    if (onlyComments) {
      dir->remove(kSudoLocal);
      return;
    }
  } else {
    if (lines.empty()) lines.emplace_back(kSudoLocalHeader);
    auto firstAuth = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return trimBlanks(line).starts_with("auth");
    });
    auto hook = hookLines(passwordFallback);
    lines.insert(firstAuth, hook.begin(), hook.end());
  }

  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i == 0 ? "" : "\n") + lines[i];
  const char* whitespace = " \t\r\n\v\f";
  size_t first = joined.find_first_not_of(whitespace);
  std::string body = first == std::string::npos
                         ? std::string()
                         : joined.substr(first, joined.find_last_not_of(whitespace) - first + 1);
  if (!writePamFile(dir, kSudoLocal, body + "\n")) {
    dlog().error(
        "cannot write %{public}s: grant Zuzudaz Full Disk Access or deploy the Ziruvod PPPC "
        "profile",
        {path});
  }
}

void AuthSetup::repairLegacySudo() {
  auto dir = pamDir();
  auto text = readPamFile(dir, kSudo);
  if (!text) return;
  bool withSudoLocal = osMajorVersion() >= kSudoLocalMajor;
  bool needsRepair = text->find(kMarker) != std::string::npos ||
                     (withSudoLocal && text->find("sudo_local") == std::string::npos);
  if (!needsRepair) return;
  // A failed write is retried by the next application of the configuration.
  if (writePamFile(dir, kSudo, stockSudo(withSudoLocal))) {
    dlog().info("restored stock /etc/pam.d/sudo");
  }
}

std::string AuthSetup::sudoHookState(const std::optional<AppConfig>& config) {
  auto text = readPamFile(pamDir(), kSudoLocal);
  if (text && text->find(kMarker) != std::string::npos) return "on";
  // Wanted but not there: the daemon could not write /etc/pam.d.
  if (config && config->promptsZiruvod() && osMajorVersion() >= kSudoLocalMajor &&
      moduleInstalled()) {
    return "blocked";
  }
  return "off";
}

void AuthSetup::apply(const std::optional<AppConfig>& config) {
  if (configLockHeldByThisThread()) {
    applyLocked(config);
  } else {
    withConfigLock([&] { applyLocked(config); });
  }
}

void AuthSetup::applyLocked(const std::optional<AppConfig>& config) {
  ensureCustomRights();
  repairLegacySudo();
  bool hook = false;
  bool passwordFallback = true;
  if (!config) {
    setConsole(false);
    setFDEAutoLogin(false);
    setAuthenticate(false);
  } else {
    setConsole(config->loginZiruvod());
    setFDEAutoLogin(config->loginZiruvod());
    setAuthenticate(config->promptsZiruvod());
    hook = config->promptsZiruvod() && osMajorVersion() >= kSudoLocalMajor && moduleInstalled();
    passwordFallback = config->SudoFallback != "false";
  }
  setSudoHook(hook, passwordFallback);
}

}  // namespace zuzudaz
