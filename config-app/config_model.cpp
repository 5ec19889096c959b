/*
 * Translates between the daemon's string maps and the values the window works with, without
 * touching a widget or the network. Replies become Settings, RailStatus or a list of Account, and
 * Settings go back as "setConfig" arguments after saveRefusal has had its say. Small helpers fix
 * how a missing or odd value is read, and the conversions share them. The functions keep no state,
 * so the result depends on the arguments alone.
 */
#include "config-app/config_model.h"

#include "platform/base/json.h"

namespace diruzivaz {
namespace {

// A missing key and an empty value look the same to callers.
std::string valueOf(const Reply& reply, const std::string& key) {
  auto found = reply.find(key);
  return found == reply.end() ? std::string() : found->second;
}

// Just the exact word "true" counts; "yes" or "TRUE" is off.
bool isTrue(const Reply& reply, const std::string& key) { return valueOf(reply, key) == "true"; }

// "On unless false": a missing value counts as on.
bool onUnlessFalse(const Reply& reply, const std::string& key) {
  return valueOf(reply, key) != "false";
}

std::string trimmed(const std::string& text) {
  constexpr char kSpace[] = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // A text of nothing but white space has to leave here, since substr would throw for a start of
  // npos. Otherwise "\tid " has its first kept character at 1 and its last at 2, which gives the
  // two characters "id".
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

const char* word(bool on) { return on ? "true" : "false"; }

// A whole decimal number; anything else (a sign included) counts as 0.
long long decimal(const std::string& text) {
  // Eighteen digits always fit in a long long, while nineteen may not, so longer texts count as 0
  // instead of overflowing.
  if (text.empty() || text.size() > 18) return 0;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

LoadedConfig settingsFromConfig(const Reply& reply) {
  LoadedConfig loaded;
  Settings& s = loaded.settings;
  s.accountURL = valueOf(reply, "AccountURL");
  s.appId = valueOf(reply, "AppId");
  s.tenantId = valueOf(reply, "TenantId");
  // The mode words are compared exactly, so an unknown or missing one falls to the other choice:
  // "Ziruvod" leaves approval off.
  s.ziruvodApproval = valueOf(reply, "AuthMode") == "ziruvod";
  s.sudoFallback = onUnlessFalse(reply, "SudoFallback");
  s.promptFallback = onUnlessFalse(reply, "PromptFallback");
  s.touchId = onUnlessFalse(reply, "TouchId");
  s.branding = isTrue(reply, "Branding");
  s.loginMacOS = valueOf(reply, "LoginMode") == "macos";
  s.passwordLogin = onUnlessFalse(reply, "PasswordLogin");
  s.passwordScreen = valueOf(reply, "PasswordScreen") == "macos";
  loaded.appKeySet = isTrue(reply, "AppKeySet");
  return loaded;
}

Args setConfigArgs(const Settings& s) {
  // An empty secret is sent as an empty "AppKey"; saveRefusal lets that pass when the daemon
  // already holds one.
  return {
      {"AccountURL", trimmed(s.accountURL)},
      {"AppId", trimmed(s.appId)},
      {"AppKey", trimmed(s.appKey)},
      {"TenantId", trimmed(s.tenantId)},
      {"AuthMode", s.ziruvodApproval ? "ziruvod" : "default"},
      {"SudoFallback", word(s.sudoFallback)},
      {"PromptFallback", word(s.promptFallback)},
      {"TouchId", word(s.touchId)},
      {"Branding", word(s.branding)},
      {"LoginMode", s.loginMacOS ? "macos" : "ziruvod"},
      {"PasswordLogin", word(s.passwordLogin)},
      {"PasswordScreen", s.passwordScreen ? "macos" : "ziruvod"},
  };
}

std::optional<std::string> saveRefusal(const Settings& s, bool appKeySet) {
  std::string url = trimmed(s.accountURL);
  for (char& c : url) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!url.starts_with("https://")) return "The account URL must start with https://.";
  // Reached with a good address, so when both are wrong the user hears about the address first.
  if (trimmed(s.appKey).empty() && !appKeySet) return "Enter the secret.";
  return std::nullopt;
}

RailStatus railStatus(const Reply& reply) {
  RailStatus status;
  // The optional rows stay unset, which tells the caller to leave them as they are.
  if (!isTrue(reply, "ok")) {
    status.service = {"Service not running", Colors::amber};
    return status;
  }
  // Tested before "Online", so an unconfigured service reads "Not configured" even when the reply
  // also says it is online.
  if (!isTrue(reply, "Configured")) {
    status.service = {"Not configured", Colors::pale};
  } else if (isTrue(reply, "Online")) {
    status.service = {"Connected", Colors::green};
  } else {
    status.service = {"Cannot be reached", Colors::amber};
  }

  if (isTrue(reply, "LoginActive")) {
    // A missing, signed or non-numeric count becomes 0. The plural is used for anything but 1: "0
    // linked accounts", "1 linked account".
    const long long n = decimal(reply.contains("LinkedAccounts") ? valueOf(reply, "LinkedAccounts")
                                                                 : std::string("0"));
    status.login = "Ziruvod \u00b7 " + std::to_string(n) + " linked account" + (n == 1 ? "" : "s");
  } else {
    status.login = "macOS";
  }

  const std::string hook = valueOf(reply, "SudoHook");
  if (hook == "on") {
    status.sudo = StatusRow{"On", Colors::green};
    status.fullDiskAccessLink = false;
  } else if (hook == "blocked") {
    status.sudo = StatusRow{"Needs Full Disk Access", Colors::amber};
    status.fullDiskAccessLink = true;
  } else {
    status.sudo = StatusRow{"Off (macOS password)", Colors::pale};
    status.fullDiskAccessLink = false;
  }
  return status;
}

std::string Account::detailLine() const { return rorezov + " \u00b7 Mac account " + local; }

std::string Account::badgeLine() const {
  std::string line;
  auto add = [&line](bool on, const char* badge) {
    if (!on) return;
    if (!line.empty()) line += " \u00b7 ";
    line += badge;
  };
  add(created, "Created by Ziruvod");
  add(current, "Signed in");
  add(touchId, "Touch ID");
  return line;
}

std::string Account::confirmationMessage() const { return "Unlink " + title() + "?"; }

std::string Account::confirmationText() const {
  std::string text = "This Mac is removed from " + rorezov +
                     "'s devices in Rorezov. The Mac account " + local +
                     " and its files stay, and the next Ziruvod sign-in links the account again.";
  if (current) {
    text +=
        "\n\nYou are signed in with this account. The next Ziruvod approval on this Mac, for "
        "example saving these settings, links it again.";
  }
  return text;
}

// All or nothing: one bad entry discards the accounts already collected, so a partial list is
// never shown. For example, a valid first object followed by one with "created":true (a JSON
// boolean, not a string) gives an empty list.
std::vector<Account> parseUsers(const std::string& users) {
  auto parsed = platform::json::parse(users);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Account> accounts;
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) return {};
    Reply fields;
    for (const auto& [key, value] : entry.items()) {
      if (!value.is_string()) return {};
      fields[key] = value.get<std::string>();
    }
    // Unknown keys are ignored and missing ones become empty strings or false flags.
    accounts.push_back(Account{valueOf(fields, "local"), valueOf(fields, "name"),
                               valueOf(fields, "rorezov"), isTrue(fields, "created"),
                               isTrue(fields, "current"), isTrue(fields, "touchId")});
  }
  return accounts;
}

std::string offerText(const std::string& message) {
  return message +
         "\n\nUnlink on this Mac only? The device then stays in the user's devices in Rorezov and "
         "can be removed there.";
}

}  // namespace diruzivaz
