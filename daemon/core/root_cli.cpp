/*
 * Answers text-dictionary requests from a root peer: it changes settings, prints a JSON status
 * report, or tests a one-time code against a user's stored offline secret. handle() checks the
 * caller, strips the argument prefix and picks the command; each command returns an exit number as
 * text plus output to print. All lasting data goes through the Store obtained from Services, and
 * configure() does its read, edit, save and apply steps inside the configuration lock.
 * exitStatus() is the counterpart that turns such exit text back into a number.
 */
#include "daemon/core/root_cli.h"

#include <sys/stat.h>

#include <charconv>
#include <vector>

#include "daemon/core/auth_setup.h"
#include "daemon/core/store.h"
#include "daemon/core/totp.h"
#include "platform/base/base32.h"
#include "platform/base/files.h"
#include "platform/base/json.h"
#include "platform/text/text.h"
#include "protocol/messages.h"

namespace zuzudaz {
namespace {

namespace json = platform::json;

constexpr std::string_view kAuditQueue =
    "/Library/Application Support/Ziruvod/Identity/audit-queue.jsonl";
constexpr std::string_view kLogo =
    "/Library/Application Support/Ziruvod/Identity/branding-logo.png";
// Each entry selects one cached file in the data directory, so "tr" makes status() count the
// entries of texts-tr.json.
constexpr std::string_view kLanguages[] = {"en", "tr"};

Dict reply(int exit, std::string output) {
  return {{"exit", std::to_string(exit)}, {"output", std::move(output)}};
}

// A missing key and a key with an empty value look the same to the caller.
std::string valueOr(const Dict& dict, const std::string& key) {
  auto it = dict.find(key);
  return it == dict.end() ? std::string() : it->second;
}

// Number of entries of a texts file that is a JSON object of text values; 0 otherwise.
size_t textsCount(const std::string& path) {
  auto content = platform::readFile(path);
  if (!content) return 0;
  auto object = json::parseObject(*content);
  if (!object) return 0;
  for (const auto& [key, value] : object->items()) {
    // One non-text value makes the whole file count as 0, not just that entry.
    if (!value.is_string()) return 0;
  }
  return object->size();
}

// Only the presence of the secret leaves this function, so the report never carries its value.
bool hasUtf8Secret(const Store& store, const std::string& account) {
  return store.readSecret(account).has_value();
}

// The settings the command line may change, with how each value is stored.
struct Setting {
  std::string_view argument;
  // Pointer to member, so one loop in configure() can write whichever field the matching row
  // names.
  std::string AppConfig::*field;
  // Empty `word`: the value is stored as given. Otherwise `word` is stored when the value is
  // exactly that word, and `otherwise` for any other value.
  std::string_view word;
  std::string_view otherwise;
};

// The word in each row decides where unrecognised input lands. For "touch-id" only "false" turns
// it off, so "no" is stored as "true"; for "offline-only" only "true" turns it on, so "yes" is
// stored as "false".
const Setting kSettings[] = {
    {"url", &AppConfig::AccountURL, "", ""},
    {"key", &AppConfig::AppId, "", ""},
    {"secret", &AppConfig::AppKey, "", ""},
    {"tenant", &AppConfig::TenantId, "", ""},
    {"mode", &AppConfig::AuthMode, "ziruvod", "default"},
    {"branding", &AppConfig::Branding, "true", "false"},
    {"login", &AppConfig::LoginMode, "macos", "ziruvod"},
    {"offline-only", &AppConfig::OfflineOnly, "true", "false"},
    {"sudo-fallback", &AppConfig::SudoFallback, "false", "true"},
    {"prompt-fallback", &AppConfig::PromptFallback, "false", "true"},
    {"touch-id", &AppConfig::TouchId, "false", "true"},
    {"password-login", &AppConfig::PasswordLogin, "false", "true"},
    {"password-screen", &AppConfig::PasswordScreen, "macos", "ziruvod"},
};

}  // namespace

// Accepts an optional sign followed by decimal digits within the int32 range; everything else
// becomes 1, so malformed text can't pass as success. "-5" gives -5 and "+0" gives 0, while "",
// "-" and "12a" give 1.
int32_t RootCLI::exitStatus(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is removed by hand because from_chars rejects a leading '+'. The digit check below
  // then refuses a second sign, as in "--5", which from_chars would otherwise read as a negative
  // number.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 1;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
  }
  // Parsing into 64 bits lets the range check come after the sign is applied, so "-2147483648" is
  // accepted while "2147483648" gives 1. Digits too long even for 64 bits make from_chars report
  // an error.
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 1;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return 1;
  return static_cast<int32_t>(value);
}

Dict RootCLI::handle(uid_t peerEuid, const Dict& request, const Services& services) {
  // This comes before any part of the request is looked at, so no command can run for another
  // user.
  if (peerEuid != 0) return reply(1, "Run as root.");
  Dict arguments;
  for (const auto& [key, value] : request) {
    // "arg.url" becomes "url"; keys without the prefix never reach a command as arguments.
    if (key.starts_with("arg.")) arguments[key.substr(4)] = value;
  }
  std::string command = valueOr(request, "cmd");
  if (command == "configure") return configure(arguments, services);
  if (command == "status") return reply(0, status(services));
  if (command == "checkOffline") {
    return checkOffline(valueOr(arguments, "user"), valueOr(arguments, "code"), services);
  }
  return reply(1, protocol::messages::kUnknownCommand);
}

std::string RootCLI::status(const Services& services) {
  Store& store = services.store();
  std::optional<AppConfig> config = store.config();
  struct Copy {
    std::string deviceId;
    std::vector<UserRecord> users;
    std::string lastLocalUser, lockedLocalUser;
  };
  // Copies what the report needs, so the secret lookups and file checks below work on a snapshot
  // instead of running inside the state callback.
  Copy copy = store.withState([](const DaemonState& state) {
    Copy c{
        state.deviceId, {}, state.lastLocalUser.value_or(""), state.lockedLocalUser.value_or("")};
    for (const auto& [key, record] : state.users) c.users.push_back(record);
    return c;
  });

  AppConfig shown = config.value_or(AppConfig{});
  // Without a saved configuration the settings are reported as empty text, not as AppConfig
  // defaults, so the two cases can be told apart.
  auto setting = [&](std::string AppConfig::*field) {
    return config ? shown.*field : std::string();
  };
  json::Json report = json::Json::object();
  report["configured"] = config.has_value() && config->isComplete();
  report["accountURL"] = setting(&AppConfig::AccountURL);
  report["tenantId"] = setting(&AppConfig::TenantId);
  report["authMode"] = setting(&AppConfig::AuthMode);
  report["loginMode"] = setting(&AppConfig::LoginMode);
  report["offlineOnly"] = setting(&AppConfig::OfflineOnly);
  report["sudoPasswordFallback"] = setting(&AppConfig::SudoFallback);
  report["promptPasswordFallback"] = setting(&AppConfig::PromptFallback);
  report["touchId"] = setting(&AppConfig::TouchId);
  report["passwordLogin"] = setting(&AppConfig::PasswordLogin);
  report["passwordScreen"] = setting(&AppConfig::PasswordScreen);
  report["branding"] = setting(&AppConfig::Branding);
  report["deviceId"] = copy.deviceId;
  report["lastLocalUser"] = copy.lastLocalUser;
  report["lockedLocalUser"] = copy.lockedLocalUser;
  report["sudoHook"] = services.sudoHookState(config);
  report["loginActive"] = services.consoleUsesZiruvod();

  struct stat st {};
  std::string queue = store.resolve(kAuditQueue);
  // A missing queue, or a path that is not a regular file, is reported as 0 bytes.
  report["auditQueueBytes"] =
      (stat(queue.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? static_cast<int64_t>(st.st_size) : 0;
  json::Json texts = json::Json::array();
  for (std::string_view language : kLanguages) {
    std::string file =
        store.resolve(std::string(Paths::dataDir) + "/texts-" + std::string(language) + ".json");
    texts.push_back(std::string(language) + ": " + std::to_string(textsCount(file)));
  }
  report["cachedTexts"] = texts;
  std::string logo = store.resolve(kLogo);
  report["cachedLogo"] = lstat(logo.c_str(), &st) == 0;

  json::Json users = json::Json::array();
  for (const UserRecord& record : copy.users) {
    // Secret accounts are looked up by the lowered name, as in checkOffline(), while the report
    // shows the name as recorded.
    std::string name = lowerName(record.localUser);
    users.push_back({
        {"localUser", record.localUser},
        {"rorezovUser", record.rorezovUser},
        {"userDeviceId", record.userDeviceId},
        {"hasSession", !record.sessionId.empty()},
        {"hasPassword", hasUtf8Secret(store, Store::passwordAccount(name))},
        {"hasDeviceSecret", hasUtf8Secret(store, Store::deviceSecretAccount(name))},
        {"hasOfflineSecret", hasUtf8Secret(store, Store::offlineSecretAccount(name))},
        {"touchIdOn", record.touchIdOn()},
        {"offlineFailuresLeft", record.offlineFailuresLeft},
    });
  }
  report["users"] = users;
  report["touchIdCheck"] = services.touchIdDiagnosis();
  return json::dump(report, 2);
}

Dict RootCLI::configure(const Dict& arguments, const Services& services) {
  Dict result;
  auto change = [&] {
    Store& store = services.store();
    // Starting from the stored configuration keeps every setting the request doesn't name.
    AppConfig config = store.config().value_or(AppConfig{});
    // Edits touch only the local copy, so an unknown name rejects the whole request, including
    // settings already handled in this loop.
    for (const auto& [name, value] : arguments) {
      const Setting* setting = nullptr;
      for (const Setting& s : kSettings) {
        if (s.argument == name) setting = &s;
      }
      if (setting == nullptr) {
        result = reply(1, "unknown setting: " + name);
        return;
      }
      std::string& field = config.*(setting->field);
      if (setting->word.empty()) {
        field = value;
      } else {
        field = std::string(value == setting->word ? setting->word : setting->otherwise);
      }
    }
    // Runs on every call, even when "url" is not among the arguments, so the stored address must
    // pass as well.
    if (!AppConfig::normalize(config.AccountURL)) {
      result = reply(1, "url must be https");
      return;
    }
    // Saving comes before applying: if it fails, the running services keep the configuration they
    // had.
    if (!store.saveConfig(config)) {
      result = reply(1,
                     "The configuration could not be saved; nothing was changed. See: log show "
                     "--last 5m --predicate 'subsystem == \"com.ziruvod.identity\"'");
      return;
    }
    services.apply(config);
    services.refreshAssets();
    std::string login = config.loginZiruvod() ? "ziruvod" : "macos";
    dlog().info(
        "configuration changed from the command line (prompts and sudo: %{public}s, login: "
        "%{public}s)",
        {config.AuthMode, login});
    std::string output = "saved (login " + login + ", prompts and sudo " + config.AuthMode + ")";
    // An incomplete configuration is still saved with exit 0, so the settings can be supplied over
    // several calls.
    if (!config.isComplete()) {
      output +=
          "\nThe configuration is not complete yet (url, key, secret and tenant are needed); "
          "Ziruvod stays off until it is.";
    }
    // Asked only after apply(), so the answer reflects the new configuration. Hook trouble adds
    // advice to the output but leaves the exit number at 0.
    std::string hook = services.sudoHookState(config);
    if (hook == "blocked") {
      output +=
          "\nsudo approval is not active: macOS blocks writing /etc/pam.d. Deploy the Ziruvod "
          "PPPC profile or give Zuzudaz Full Disk Access, then run this again.";
    } else if (hook == "off") {
      // The module is there but could have been changed by someone other than root.
      if (auto why = AuthSetup::sudoHookDistrusted(config)) {
        output += "\nsudo approval is not active: " + *why + ". Fix that, then run this again.";
      }
    }
    result = reply(0, output);
  };
  // The read and the save share one lock, so another change made under it can't slip between them
  // and be overwritten. The lambda fills result by reference.
  services.withConfigLock(change);
  return result;
}

// A diagnostic that leaves offlineFailuresLeft alone. Exit 1 means the secret is absent or can't
// be decoded; a code that doesn't match still returns 0, so the outcome must be read from the
// text.
Dict RootCLI::checkOffline(const std::string& user, const std::string& code,
                           const Services& services) {
  Store& store = services.store();
  auto secret = store.readSecret(Store::offlineSecretAccount(lowerName(user)));
  if (!secret) return reply(1, "no offline secret saved for " + user);
  // Counted before decoding so the failure message can include it; messages give lengths, never
  // the secret.
  size_t secretLength = platform::text::characterCount(*secret);
  auto key = platform::Base32::decode(*secret);
  if (!key) {
    return reply(1, "saved offline secret is not valid base32 (length " +
                        std::to_string(secretLength) + ")");
  }
  int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(services.clock().now().time_since_epoch())
          .count();
  // Time is counted in whole 30-second steps: 1000 seconds falls in step 33.
  int64_t step = seconds / 30;
  std::string digits = platform::text::numericCharacters(code);
  // 120 steps of 30 s reach one hour each way, far beyond the accepted window, so a clock
  // difference shows up as an offset. A match at offset -3 is reported as -90 s, meaning the code
  // belongs to a time before this Mac's clock. The scan runs from earliest to latest and stops at
  // the first match.
  for (int64_t offset = -120; offset <= 120; ++offset) {
    if (TOTP::code(*key, step + offset) == digits) {
      return reply(0, "code matches at offset " + std::to_string(offset * 30) +
                          " s (accepted window is -60...+60 s)");
    }
  }
  return reply(0, "code does not match this Mac's offline secret within one hour (secret length " +
                      std::to_string(secretLength) + ", key " + std::to_string(key->size()) +
                      " bytes)");
}

}  // namespace zuzudaz
