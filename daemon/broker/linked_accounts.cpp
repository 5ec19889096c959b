// Linked accounts and unlinking: the list the configuration application shows, and the removal of
// everything the daemon keeps for one account, with its device at the service unless the
// administrator asks for this Mac only.
#include "daemon/broker/linked_accounts.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/store.h"
#include "platform/base/json.h"
#include "platform/text/icu.h"
#include "platform/text/text.h"
#include "protocol/messages.h"

namespace zuzudaz {
namespace {

// Reply values are strings, so a yes or no goes out as the word "true" or "false".
const char* boolText(bool value) { return value ? "true" : "false"; }

Dict refused(std::string message) { return {{"ok", "false"}, {"message", std::move(message)}}; }

// Differs from refused() by the serverFailed flag, so the caller can tell a failure on the way to
// the service from a plain refusal such as an account that is not linked.
Dict serverFailed(std::string message) {
  return {{"ok", "false"}, {"serverFailed", "true"}, {"message", std::move(message)}};
}

// The current locale's comparison without regard to case: accents count, capitals do not. The
// POSIX locale has no such rules of its own; the root rules stand in for it.
class Collator {
 public:
  // Nothing when the collation is not available.
  static std::optional<Collator> localizedCaseInsensitive() {
    // Without the ICU collation functions there is no collator, and linkedAccounts() then sorts
    // with its plain case-blind comparison instead.
    const platform::text::icu::I18n* icu = platform::text::icu::i18n();
    if (icu == nullptr) return std::nullopt;
    const char* locale = platform::text::icu::common().defaultLocale();
    // A locale such as en_US_POSIX has a language, so its variant has to be looked at as well;
    // either test passing leads to the empty name, which ICU opens as the root collation.
    if (!hasLanguage(locale) || variant(locale) == "POSIX") locale = "";  // the root rules
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = icu->collatorOpen(locale, &status);
    // U_FAILURE is true only for errors. ICU also reports warnings through the status, for example
    // that it fell back to default rules, and a collator opened with a warning is still used.
    if (U_FAILURE(status) || collator == nullptr) {
      if (collator != nullptr) icu->collatorClose(collator);
      return std::nullopt;
    }
    // Secondary strength compares base letters and accents but not case: "anna" and "Anna" are
    // equal, while "rene" and "rené" differ.
    icu->collatorSetStrength(collator, UCOL_SECONDARY);
    return Collator(icu, collator);
  }

  // Names that differ only in capitals are less in neither direction, so the stable sort leaves
  // them in the order they had in the store's records.
  bool less(const std::string& a, const std::string& b) const {
    UErrorCode status = U_ZERO_ERROR;
    return icu_->collatorCompareUTF8(collator_.get(), a.data(), static_cast<int32_t>(a.size()),
                                     b.data(), static_cast<int32_t>(b.size()),
                                     &status) == UCOL_LESS;
  }

 private:
  // The deleter carries the ICU function table because the collator can only be closed through it.
  struct Close {
    const platform::text::icu::I18n* icu;
    void operator()(UCollator* c) const { icu->collatorClose(c); }
  };
  // Takes ownership of the open collator; from here on the unique_ptr closes it.
  Collator(const platform::text::icu::I18n* icu, UCollator* collator)
      : icu_(icu), collator_(collator, Close{icu}) {}

  static bool hasLanguage(const char* locale) {
    char language[ULOC_LANG_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        platform::text::icu::common().localeLanguage(locale, language, sizeof language, &status);
    return length > 0;  // a language too long for the buffer is still one
  }
  static std::string variant(const char* locale) {
    char variant[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        platform::text::icu::common().localeVariant(locale, variant, sizeof variant, &status);
    // A variant that cannot be read, or that fills the buffer without room for its terminator,
    // counts as none, so the locale is then judged by its language alone.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return {};
    return std::string(variant, static_cast<size_t>(length));
  }

  const platform::text::icu::I18n* icu_;
  std::unique_ptr<UCollator, Close> collator_;
};

}  // namespace

LinkedAccounts::LinkedAccounts(BrokerContext& context) : ctx_(context), store_(context.store()) {}

// Builds the list in three steps: copy the records out of the store, sort the copy by local name,
// then write it as JSON text with the account at the console marked as current.
Dict LinkedAccounts::linkedAccounts() {
  std::optional<std::string> console;
  // Lowered once here and compared with each lowered record name below. With nobody at the console
  // it stays empty and every account is reported as not current.
  if (auto account = LocalAccounts::consoleUser()) console = lowerName(account->name);

  // Works on copies, so that the sorting and the display name lookups do not run inside the
  // store's state callback.
  std::vector<UserRecord> records = store_.withState([](const DaemonState& state) {
    std::vector<UserRecord> copy;
    copy.reserve(state.users.size());
    for (const auto& [key, record] : state.users) copy.push_back(record);
    return copy;
  });
  std::optional<Collator> collator = Collator::localizedCaseInsensitive();
  std::stable_sort(records.begin(), records.end(), [&](const UserRecord& a, const UserRecord& b) {
    if (!collator) return platform::text::compareIgnoringCase(a.localUser, b.localUser) < 0;
    return collator->less(a.localUser, b.localUser);
  });

  std::string text = "[]";
  if (!records.empty()) {
    try {
      platform::json::Json list = platform::json::Json::array();
      for (const UserRecord& record : records) {
        // Optional values get a fixed text: a record that does not say who created it counts as
        // not created by the client, and one without an online login has an empty lastLogin.
        list.push_back({
            {"local", record.localUser},
            {"name", LocalAccounts::displayName(record.localUser)},
            {"rorezov", record.rorezovUser},
            {"created", boolText(record.createdByClient.value_or(false))},
            {"touchId", boolText(record.touchIdOn())},
            {"enrolled", formatTimestamp(record.enrolledAt)},
            {"lastLogin", record.lastOnlineLogin ? formatTimestamp(*record.lastOnlineLogin) : ""},
            {"current", boolText(console && *console == lowerName(record.localUser))},
        });
      }
      text = platform::json::dump(list);
    } catch (const std::exception&) {
      // One record that cannot be written empties the whole list, so the reply holds either the
      // complete list or "[]", and not a part of it.
      text = "[]";
    }
  }
  return {{"ok", "true"}, {"Users", text}};
}

// The service is asked first and local data is removed only after it agreed. A failure there
// returns with the record still in place, so the administrator can try again or choose this Mac
// only.
Dict LinkedAccounts::unlink(const std::string& localUser, bool localOnly) {
  std::optional<UserRecord> found = store_.withState([&](const DaemonState& state) {
    const UserRecord* r = state.user(localUser);
    return r != nullptr ? std::optional<UserRecord>(*r) : std::nullopt;
  });
  if (!found) return refused(protocol::messages::kNotLinked);
  // A copy, because the record is gone from the store after removeUser() while the log and audit
  // entries below still need its names and ids.
  const UserRecord rec = *found;
  const std::string key = lowerName(rec.localUser);

  bool deviceRemoved = false;
  // A record without a device id has nothing to remove at the service, so it is unlinked locally
  // even when localOnly is false.
  if (!localOnly && !rec.userDeviceId.empty()) {
    auto serviceClient = ctx_.client(store_.config());
    if (!serviceClient) return serverFailed(protocol::messages::kMacNotConfigured);
    // Without its secret the removal goes unsigned; the service decides what it accepts.
    std::optional<std::string> secret = store_.readSecret(Store::deviceSecretAccount(key));
    if (auto error = serviceClient->removeDevice(rec.userDeviceId, rec.serverDeviceId,
                                                 rec.sessionId, secret)) {
      dlog().error("unlink: Rorezov did not remove the device (%{public}s)", {*error});
      return serverFailed(*error);
    }
    deviceRemoved = true;
  }

  store_.removeUser(rec.localUser);
  ctx_.withTables([&](Tables& tables) { tables.touchIdSetup.erase(key); });
  // The last and the locked user are single values for the whole Mac, so each is cleared only if
  // it names this account, compared without regard to case.
  store_.mutate([&](DaemonState& state) {
    if (state.lastLocalUser && lowerName(*state.lastLocalUser) == key) state.lastLocalUser.reset();
    if (state.lockedLocalUser && lowerName(*state.lockedLocalUser) == key) {
      state.lockedLocalUser.reset();
    }
  });
  ctx_.withTables([&](Tables& tables) { tables.lastPush.erase(key); });

  dlog().info(
      "unlink: account unlinked by an administrator (device removed in Rorezov: %{bool,public}d)",
      {deviceRemoved});
  std::string description = "macOS: " + rec.localUser + " unlinked from Ziruvod Identity";
  if (!deviceRemoved) description += " (device not removed in Rorezov)";
  // The audit text follows what happened rather than what was asked: an account without a device
  // id is also recorded as unlinked on this Mac only.
  ctx_.record(AuditLog::EventType::UserDeviceRemoved, rec.rorezovUser, rec.rorezovUserId,
              "Configurator", "online", "configurator",
              deviceRemoved ? "unlinked" : "unlinked on this Mac only",
              {{"userDeviceId", rec.userDeviceId}, {"deviceRemoved", boolText(deviceRemoved)}},
              std::move(description));
  return {{"ok", "true"}, {"DeviceRemoved", boolText(deviceRemoved)}};
}

}  // namespace zuzudaz
