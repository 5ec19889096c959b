#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.h"

namespace zuzudaz {

// Time stamps of the state are whole seconds, in memory as in the file.
using Timestamp = std::chrono::sys_seconds;

// The time stamps the file holds: four-digit years, in UTC, that read back as they were written.
inline constexpr Timestamp kEarliestTimestamp{
    std::chrono::sys_days{std::chrono::year{1970} / std::chrono::January / 1}};
inline constexpr Timestamp kLatestTimestamp{
    std::chrono::sys_days{std::chrono::year{9998} / std::chrono::December / 31} +
    std::chrono::hours{23} + std::chrono::minutes{59} + std::chrono::seconds{59}};

// RFC 3339 internet date-time in UTC with whole seconds, e.g. "2024-05-01T09:30:00Z"; a time
// outside the years above is written as the nearest one inside them.
std::string formatTimestamp(Timestamp time);
// Reads an RFC 3339 internet date-time ("Z" or a numeric offset); nullopt for anything else,
// a fraction of a second included, and for a time outside the years above.
std::optional<Timestamp> parseTimestamp(std::string_view text);
// The same without the range of years.
std::optional<Timestamp> parseWellFormedTimestamp(std::string_view text);

// The key of a local user wherever the daemon files something under a user name (the users of
// the state, the per-user keychain accounts): the Unicode lower-case mapping, independent of the
// locale, so that "Alice" and "alice" are one user.
std::string lowerName(std::string_view name);

// One Mac account linked to a Rorezov account.
struct UserRecord {
  std::string localUser;
  int64_t localUid = 0;
  std::string rorezovUser;
  std::string rorezovUserId;
  std::string userDeviceId;
  std::string serverDeviceId;
  std::string sessionId;
  int64_t offlineFailuresLeft = 0;
  int64_t lastOfflineStep = 0;
  Timestamp enrolledAt{};
  std::optional<Timestamp> lastOnlineLogin;
  std::optional<bool> createdByClient;
  std::optional<std::string> rorezovPasswordChange;
  std::optional<std::string> touchIdKey;
  std::optional<std::string> touchIdPublicKey;
  std::optional<std::string> touchIdFingerprintSet;

  // Touch ID counts as turned on for the user: a key and its public key, both non-empty.
  bool touchIdOn() const;

  platform::json::Json toJson() const;
  // Strict: every required member with its type, optional members absent, null or typed.
  static std::optional<UserRecord> fromJson(const platform::json::Json& object);

  bool operator==(const UserRecord&) const = default;
};

// Everything the daemon remembers between runs apart from its keychain items.
struct DaemonState {
  std::string deviceId;
  std::map<std::string, UserRecord> users;  // key: lowerName(localUser)
  std::optional<std::string> lastLocalUser;
  std::optional<std::string> lockedLocalUser;
  int64_t defaultOfflineLimit = 10;

  // Looks a user up by name, lower-casing it first.
  const UserRecord* user(std::string_view name) const;
  UserRecord* user(std::string_view name);

  // The state file's text: compact JSON, members of every object in ascending order, absent
  // optional members left out.
  std::string encode() const;
  platform::json::Json toJson() const;
  // Strict: one violation anywhere makes the whole text unreadable.
  static std::optional<DaemonState> decode(std::string_view text);
  static std::optional<DaemonState> fromJson(const platform::json::Json& object);

  bool operator==(const DaemonState&) const = default;
};

}  // namespace zuzudaz
