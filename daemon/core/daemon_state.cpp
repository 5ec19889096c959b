/*
 * Converts the daemon's remembered state between its in-memory structs and JSON text. Writing goes
 * from encode through DaemonState::toJson to each record's toJson; reading goes back from decode
 * through the two fromJson methods, and a failure at any level travels up as nullopt. Time stamps
 * pass through formatTimestamp on the way out. On the way in, records use the lenient
 * recordTimestamp, which clamps, while parseTimestamp refuses times out of range; both share
 * parseWellFormedTimestamp. Lookups by user name go through lowerName.
 */
#include "daemon/core/daemon_state.h"

#include <algorithm>
#include <cstdio>

#include "platform/text/text.h"

namespace zuzudaz {

namespace json = platform::json;
using json::Json;

namespace {

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, size_t pos, size_t width) {
  // Callers may pass a field that runs past the end; it is refused here before any character is
  // read. Signs and spaces fail the digit test below, so "+5" is no number.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The result tells whether the member is acceptable, not whether it was there: absent and null
// both return true and leave `out` untouched, and only a wrong type returns false.
bool readOptionalString(const Json& object, std::string_view key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A well-formed time stamp of a record; one outside the years the file can hold is brought to the
// nearest one it can, so that it is written back readable and the record keeps its link.
std::optional<Timestamp> recordTimestamp(std::string_view text) {
  auto time = parseWellFormedTimestamp(text);
  if (!time) return std::nullopt;
  // For example, a record time in 1969 becomes 1970-01-01T00:00:00Z instead of making the whole
  // record unreadable.
  return std::clamp(*time, kEarliestTimestamp, kLatestTimestamp);
}

// A string that is present but not a well-formed time is a failure, unlike an absent or null one,
// which leaves `out` as it was.
bool readOptionalTimestamp(const Json& object, std::string_view key,
                           std::optional<Timestamp>& out) {
  std::optional<std::string> text;
  if (!readOptionalString(object, key, text)) return false;
  if (!text) return true;
  out = recordTimestamp(*text);
  return out.has_value();
}

bool readOptionalBool(const Json& object, std::string_view key, std::optional<bool>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

std::string formatTimestamp(Timestamp time) {
  // Without the clamp, year 10000 would print with five digits and shift every later field away
  // from the fixed positions the parser reads.
  time = std::clamp(time, kEarliestTimestamp, kLatestTimestamp);
  // Splits the time into a calendar day and the seconds since its midnight: for
  // 2024-05-01T09:30:00Z the remainder is 34200 seconds, which hh_mm_ss turns into 9 h 30 min 0 s.
  auto days = std::chrono::floor<std::chrono::days>(time);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss clock{time - days};
  char buffer[40];
  snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
           static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
           static_cast<int>(clock.seconds().count()));
  return buffer;
}

std::optional<Timestamp> parseTimestamp(std::string_view text) {
  auto time = parseWellFormedTimestamp(text);
  // The range applies to the UTC time, after the offset: "1970-01-01T00:30:00+01:00" is 23:30 on
  // the last day of 1969 and is refused.
  if (!time || *time < kEarliestTimestamp || *time > kLatestTimestamp) return std::nullopt;
  return time;
}

std::optional<Timestamp> parseWellFormedTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS followed by Z or +HH:MM / -HH:MM; nothing else.
  if (text.size() < 20) return std::nullopt;
  // The length check above guarantees positions 0 to 18 and at least one zone character, so these
  // fixed offsets and the separator tests below stay within the text.
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // A leap second such as 23:59:60 is refused, since sys_seconds has no value for it.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{*year},
                                   std::chrono::month{static_cast<unsigned>(*month)},
                                   std::chrono::day{static_cast<unsigned>(*day)}};
  // Catches what the digit checks let through, such as month 13 or 2023-02-29, while 2024-02-29
  // passes.
  if (!date.ok()) return std::nullopt;

  // Everything after the seconds must be the zone, so a fraction such as ".5Z" matches neither
  // form and is refused.
  std::string_view zone = text.substr(19);
  std::chrono::seconds offset{0};
  if (zone == "Z" || zone == "z") {
    // UTC
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
    if (!zh || !zm || *zh > 23 || *zm > 59) return std::nullopt;
    offset = std::chrono::hours{*zh} + std::chrono::minutes{*zm};
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  Timestamp local = std::chrono::sys_days{date} + std::chrono::hours{*hour} +
                    std::chrono::minutes{*minute} + std::chrono::seconds{*second};
  // The offset says how far local time is ahead of UTC, so it is subtracted: 09:30 at +02:00 gives
  // 07:30 UTC, and 09:30 at -05:00 gives 14:30 UTC.
  return local - offset;
}

std::string lowerName(std::string_view name) { return platform::text::lowercased(name); }

// An empty string counts as off just like an absent one, yet toJson still writes it, so the two
// remain distinct in the file.
bool UserRecord::touchIdOn() const {
  return touchIdKey && !touchIdKey->empty() && touchIdPublicKey && !touchIdPublicKey->empty();
}

Json UserRecord::toJson() const {
  Json o = Json::object();
  o["localUser"] = localUser;
  o["localUid"] = localUid;
  o["rorezovUser"] = rorezovUser;
  o["rorezovUserId"] = rorezovUserId;
  o["userDeviceId"] = userDeviceId;
  o["serverDeviceId"] = serverDeviceId;
  o["sessionId"] = sessionId;
  o["offlineFailuresLeft"] = offlineFailuresLeft;
  o["lastOfflineStep"] = lastOfflineStep;
  o["enrolledAt"] = formatTimestamp(enrolledAt);
  // Unset members are omitted rather than written as null; fromJson reads an absent member as
  // unset, so the record survives a round trip.
  if (lastOnlineLogin) o["lastOnlineLogin"] = formatTimestamp(*lastOnlineLogin);
  if (createdByClient) o["createdByClient"] = *createdByClient;
  if (rorezovPasswordChange) o["rorezovPasswordChange"] = *rorezovPasswordChange;
  if (touchIdKey) o["touchIdKey"] = *touchIdKey;
  if (touchIdPublicKey) o["touchIdPublicKey"] = *touchIdPublicKey;
  if (touchIdFingerprintSet) o["touchIdFingerprintSet"] = *touchIdFingerprintSet;
  return o;
}

std::optional<UserRecord> UserRecord::fromJson(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  UserRecord r;
  auto localUser = json::getString(o, "localUser");
  auto localUid = json::getInt(o, "localUid");
  auto rorezovUser = json::getString(o, "rorezovUser");
  auto rorezovUserId = json::getString(o, "rorezovUserId");
  auto userDeviceId = json::getString(o, "userDeviceId");
  auto serverDeviceId = json::getString(o, "serverDeviceId");
  auto sessionId = json::getString(o, "sessionId");
  auto offlineFailuresLeft = json::getInt(o, "offlineFailuresLeft");
  auto lastOfflineStep = json::getInt(o, "lastOfflineStep");
  auto enrolledAtText = json::getString(o, "enrolledAt");
  // All required members are checked together before any is dereferenced or moved into the record
  // below.
  if (!localUser || !localUid || !rorezovUser || !rorezovUserId || !userDeviceId ||
      !serverDeviceId || !sessionId || !offlineFailuresLeft || !lastOfflineStep ||
      !enrolledAtText) {
    return std::nullopt;
  }
  auto enrolledAt = recordTimestamp(*enrolledAtText);
  if (!enrolledAt) return std::nullopt;
  r.localUser = std::move(*localUser);
  r.localUid = *localUid;
  r.rorezovUser = std::move(*rorezovUser);
  r.rorezovUserId = std::move(*rorezovUserId);
  r.userDeviceId = std::move(*userDeviceId);
  r.serverDeviceId = std::move(*serverDeviceId);
  r.sessionId = std::move(*sessionId);
  r.offlineFailuresLeft = *offlineFailuresLeft;
  r.lastOfflineStep = *lastOfflineStep;
  r.enrolledAt = *enrolledAt;
  if (!readOptionalTimestamp(o, "lastOnlineLogin", r.lastOnlineLogin) ||
      !readOptionalBool(o, "createdByClient", r.createdByClient) ||
      !readOptionalString(o, "rorezovPasswordChange", r.rorezovPasswordChange) ||
      !readOptionalString(o, "touchIdKey", r.touchIdKey) ||
      !readOptionalString(o, "touchIdPublicKey", r.touchIdPublicKey) ||
      !readOptionalString(o, "touchIdFingerprintSet", r.touchIdFingerprintSet)) {
    return std::nullopt;
  }
  return r;
}

// Only the argument is lower-cased, so entries must be stored under lowerName keys to be found.
// The pointer refers into the map: it stays valid while other users are added, but not once its
// own entry is erased.
const UserRecord* DaemonState::user(std::string_view name) const {
  auto it = users.find(lowerName(name));
  return it == users.end() ? nullptr : &it->second;
}

UserRecord* DaemonState::user(std::string_view name) {
  auto it = users.find(lowerName(name));
  return it == users.end() ? nullptr : &it->second;
}

Json DaemonState::toJson() const {
  // Json objects keep their members sorted by name, which is the order the file wants.
  Json o = Json::object();
  o["deviceId"] = deviceId;
  Json list = Json::object();
  for (const auto& [key, record] : users) list[key] = record.toJson();
  o["users"] = std::move(list);
  if (lastLocalUser) o["lastLocalUser"] = *lastLocalUser;
  if (lockedLocalUser) o["lockedLocalUser"] = *lockedLocalUser;
  o["defaultOfflineLimit"] = defaultOfflineLimit;
  return o;
}

std::string DaemonState::encode() const { return json::dump(toJson()); }

std::optional<DaemonState> DaemonState::fromJson(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  DaemonState state;
  auto deviceId = json::getString(o, "deviceId");
  const Json* users = json::getObject(o, "users");
  auto limit = json::getInt(o, "defaultOfflineLimit");
  // The limit is required here, so the default in the struct applies only to a state that was not
  // read from JSON. An empty `users` object is accepted.
  if (!deviceId || users == nullptr || !limit) return std::nullopt;
  state.deviceId = std::move(*deviceId);
  state.defaultOfflineLimit = *limit;
  for (const auto& [key, value] : users->items()) {
    auto record = UserRecord::fromJson(value);
    // Skipping a bad record instead would yield a state without that user, and the next encode of
    // it would drop the user for good.
    if (!record) return std::nullopt;
    state.users.emplace(key, std::move(*record));
  }
  if (!readOptionalString(o, "lastLocalUser", state.lastLocalUser) ||
      !readOptionalString(o, "lockedLocalUser", state.lockedLocalUser)) {
    return std::nullopt;
  }
  return state;
}

// Text that does not parse and an object that breaks the rules both give nullopt, so a caller
// cannot tell them apart.
std::optional<DaemonState> DaemonState::decode(std::string_view text) {
  auto object = json::parseObject(text);
  if (!object) return std::nullopt;
  return fromJson(*object);
}

}  // namespace zuzudaz
