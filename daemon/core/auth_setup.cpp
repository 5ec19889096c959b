// Tool runs, the authorization rules and the configuration lock of AuthSetup.
#include "daemon/core/auth_setup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "daemon/core/keychain_interface.h"
#include "daemon/core/store.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"

namespace zuzudaz {
namespace {

namespace authz = platform::authorization;
using Rule = AuthSetup::Rule;

constexpr std::string_view kSecurityTool = "/usr/bin/security";
constexpr std::string_view kDefaultsTool = "/usr/bin/defaults";
constexpr const char* kLoginMechanism = "loginwindow:login";
constexpr const char* kBannerMechanism = "builtin:policy-banner";
constexpr const char* kAuthenticateMechanism = "builtin:authenticate";
constexpr const char* kPrivilegedMechanism = "builtin:authenticate,privileged";

// Stops a debug build where a lock rule of the daemon is broken; such a break can hang the daemon
// for ever, so it must surface in tests.
void lockRuleBroken([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  std::fprintf(stderr, "%s\n", what);
  std::abort();
#endif
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// The XML property list inside the tool's output: the tool prints its verdict ("YES (0)") on
// standard error, which reaches us on the same pipe, after the list.
std::string_view xmlSpan(std::string_view output) {
  size_t begin = output.find("<?xml");
  if (begin == std::string_view::npos) begin = output.find("<plist");
  if (begin == std::string_view::npos) return {};
  constexpr std::string_view kEnd = "</plist>";
  size_t end = output.rfind(kEnd);
  if (end == std::string_view::npos || end < begin) return {};
  return output.substr(begin, end + kEnd.size() - begin);
}

// A dictionary from the text of a property list, XML or binary; empty for anything else.
Rule parseDictionary(std::string_view text) {
  Rule node;
  if (std::string_view xml = xmlSpan(text); !xml.empty()) {
    node = authz::parseXml(xml);
  } else if (text.starts_with("bplist00")) {
    node = authz::parse(text);
  }
  if (!node || plist_get_node_type(node.get()) != PLIST_DICT) return nullptr;
  return node;
}

void removeTimestamps(plist_t rule) {
  for (const char* key : {"created", "modified"}) {
    if (plist_dict_get_item(rule, key) != nullptr) plist_dict_remove_item(rule, key);
  }
}

plist_t stringArray(const std::vector<std::string>& items) {
  plist_t array = plist_new_array();
  for (const std::string& item : items)
    plist_array_append_item(array, plist_new_string(item.c_str()));
  return array;
}

void setMechanisms(plist_t rule, const std::vector<std::string>& mechanisms) {
  plist_dict_set_item(rule, "mechanisms", stringArray(mechanisms));
}

// The backup file of a right inside the backup directory; none for a name that is not a plain
// file name (rights are named by the daemon itself, but a name never turns into a path).
std::optional<std::string> backupName(std::string_view right) {
  if (right.empty() || right.find('/') != std::string_view::npos || right == "." || right == "..") {
    return std::nullopt;
  }
  return std::string(right) + ".plist";
}

// Our mechanism is switched in and out from the stock rule; a rule without mechanisms to switch
// is never given an empty list (the system's rules always have one).
std::optional<std::vector<std::string>> switchableMechanisms(plist_t rule, std::string_view right) {
  auto mechanisms = authz::stringList(rule, "mechanisms");
  if (!mechanisms || mechanisms->empty()) {
    dlog().error("%{public}s has no mechanisms to change; left as it is", {std::string(right)});
    return std::nullopt;
  }
  return mechanisms;
}

// Writes a stock rule back; one with an empty mechanisms list would leave the right unusable.
void writeStockBack(std::string_view right, plist_t rule) {
  auto mechanisms = authz::stringList(rule, "mechanisms");
  if (mechanisms && mechanisms->empty()) {
    dlog().error("%{public}s has no mechanisms to change; left as it is", {std::string(right)});
    return;
  }
  AuthSetup::writeRule(right, rule);
}

std::mutex& configMutex() {
  static std::mutex mutex;
  return mutex;
}

thread_local bool configLockHeld = false;

}  // namespace

platform::tools::RunResult AuthSetup::run(std::string_view tool,
                                          const std::vector<std::string>& args,
                                          std::optional<std::string_view> input) {
  // A tool blocks its caller for as long as it runs: never while a table lock is held.
  if (KeychainInterface::ForbiddenScope::active()) lockRuleBroken("tool run under a table lock");
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(tool);
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::tools::run(argv, input);
}

Rule AuthSetup::readRule(std::string_view right) {
  auto result = run(kSecurityTool, {"authorizationdb", "read", std::string(right)});
  if (result.status != 0) return nullptr;
  return parseDictionary(result.output);
}

bool AuthSetup::writeRule(std::string_view right, plist_t rule) {
  if (rule == nullptr || plist_get_node_type(rule) != PLIST_DICT) return false;
  Rule copy(plist_copy(rule));
  removeTimestamps(copy.get());
  auto xml = authz::toXml(copy.get());
  if (!xml) return false;
  auto result = run(kSecurityTool, {"authorizationdb", "write", std::string(right)}, *xml);
  if (result.status == 0) return true;
  dlog().error("authorizationdb write %{public}s failed: %{public}s",
               {std::string(right), trimmed(result.output)});
  return false;
}

void AuthSetup::ensureCustomRights() {
  Rule configure(plist_new_dict());
  plist_dict_set_item(configure.get(), "class", plist_new_string("rule"));
  plist_dict_set_item(configure.get(), "rule", stringArray({"authenticate-admin"}));
  plist_dict_set_item(configure.get(), "version", plist_new_uint(1));
  plist_dict_set_item(configure.get(), "comment",
                      plist_new_string("Change the Ziruvod Identity client configuration."));
  writeRule(kConfigureRight, configure.get());

  Rule sudo(plist_new_dict());
  plist_dict_set_item(sudo.get(), "class", plist_new_string("evaluate-mechanisms"));
  plist_dict_set_item(sudo.get(), "shared", plist_new_bool(0));
  plist_dict_set_item(sudo.get(), "tries", plist_new_uint(3));
  plist_dict_set_item(sudo.get(), "version", plist_new_uint(2));
  plist_dict_set_item(sudo.get(), "mechanisms",
                      stringArray({std::string(kOurMechanism), kPrivilegedMechanism}));
  plist_dict_set_item(sudo.get(), "comment",
                      plist_new_string("Approve sudo with Ziruvod Identity."));
  writeRule(kSudoRight, sudo.get());
}

Rule AuthSetup::stockRule(std::string_view right, std::string_view ours,
                          std::string_view stockMechanism) {
  auto name = backupName(right);
  auto dir = platform::SafeDir::open(platform::systemPath(Paths::authdbBackupDir));
  if (dir && name) {
    if (auto text = dir->read(*name, 1 << 20)) {
      if (Rule backup = parseDictionary(*text)) return backup;
    }
  }

  Rule rule = readRule(right);
  if (!rule) return nullptr;
  if (auto mechanisms = authz::stringList(rule.get(), "mechanisms")) {
    auto it = std::find(mechanisms->begin(), mechanisms->end(), ours);
    if (it != mechanisms->end()) {
      *it = std::string(stockMechanism);
      setMechanisms(rule.get(), *mechanisms);
    }
  }
  removeTimestamps(rule.get());

  // Recorded once, as the right stood before the daemon first changed it; failures only cost
  // the record, the rule is still the stock one.
  if (auto xml = authz::toXml(rule.get()); xml && dir && name) {
    platform::AtomicWriteOptions options;
    options.mode = 0600;
    options.owner = 0;
    options.group = 0;
    dir->writeAtomic(*name, *xml, options);
  }
  return rule;
}

void AuthSetup::setConsole(bool ziruvod) {
  Rule rule = stockRule(kConsoleRight, kOurMechanism, kLoginMechanism);
  if (!rule) return;
  if (!ziruvod) {
    writeStockBack(kConsoleRight, rule.get());
    return;
  }
  auto mechanisms = switchableMechanisms(rule.get(), kConsoleRight);
  if (!mechanisms) return;
  auto login = std::find(mechanisms->begin(), mechanisms->end(), kLoginMechanism);
  if (login != mechanisms->end()) {
    *login = std::string(kOurMechanism);
  } else {
    auto banner = std::find(mechanisms->begin(), mechanisms->end(), kBannerMechanism);
    if (banner != mechanisms->end()) mechanisms->insert(banner + 1, std::string(kOurMechanism));
  }
  setMechanisms(rule.get(), *mechanisms);
  writeRule(kConsoleRight, rule.get());
}

void AuthSetup::setAuthenticate(bool ziruvod) {
  Rule rule = stockRule(kAuthenticateRight, kOurMechanism, kAuthenticateMechanism);
  if (!rule) return;
  if (!ziruvod) {
    writeStockBack(kAuthenticateRight, rule.get());
    return;
  }
  auto mechanisms = switchableMechanisms(rule.get(), kAuthenticateRight);
  if (!mechanisms) return;
  auto first = std::find(mechanisms->begin(), mechanisms->end(), kAuthenticateMechanism);
  if (first != mechanisms->end()) *first = std::string(kOurMechanism);
  setMechanisms(rule.get(), *mechanisms);
  writeRule(kAuthenticateRight, rule.get());
}

void AuthSetup::setFDEAutoLogin(bool disabled) {
  run(kDefaultsTool, {"write", "/Library/Preferences/com.apple.loginwindow", "DisableFDEAutoLogin",
                      "-bool", disabled ? "YES" : "NO"});
}

bool AuthSetup::consoleUsesZiruvod() {
  Rule rule = readRule(kConsoleRight);
  if (!rule) return false;
  auto mechanisms = authz::stringList(rule.get(), "mechanisms");
  if (!mechanisms) return false;
  return std::find(mechanisms->begin(), mechanisms->end(), kOurMechanism) != mechanisms->end();
}

AuthSetup::ConfigLockHold::ConfigLockHold() {
  if (configLockHeld) lockRuleBroken("configuration lock taken twice on one thread");
  if (KeychainInterface::ForbiddenScope::active()) {
    lockRuleBroken("configuration lock taken under a table lock");
  }
  configMutex().lock();
  configLockHeld = true;
}

AuthSetup::ConfigLockHold::~ConfigLockHold() {
  configLockHeld = false;
  configMutex().unlock();
}

bool AuthSetup::configLockHeldByThisThread() { return configLockHeld; }

}  // namespace zuzudaz
