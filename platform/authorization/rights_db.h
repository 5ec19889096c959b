#pragma once

#include <string>
#include <string_view>

#include "platform/authorization/property_list.h"
#include "platform/base/clock.h"

namespace platform::authorization {

enum class DbStatus {
  Ok,
  NotFound,     // no right of that name
  InvalidName,  // empty, not UTF-8, or holding control characters
  InvalidRule,  // not a property-list dictionary
  Failed,       // the database could not be read, locked or written, or is damaged
};

// The rights database: one property-list dictionary of right name to rule dictionary, kept in one
// file that is always replaced whole. Until the first change the database holds the stock rules;
// the first change stores them together with the change. Reads take no lock (the file is only ever
// renamed into place); changes take an exclusive lock on "<file>.lock", so tools and the engine can
// change it at the same time without losing each other's rules. Objects hold no state beyond the
// path, so one may be shared by threads.
class RightsDatabase {
 public:
  // <root>/var/db/auth.db, timestamps from the real clock.
  RightsDatabase();
  RightsDatabase(std::string path, const Clock& clock);

  const std::string& path() const { return path_; }

  // Copies the rule of `right`, with its "created" and "modified" times, into `rule`.
  DbStatus read(std::string_view right, Plist& rule, std::string* error = nullptr) const;

  // Stores a copy of the dictionary `rule` under `right`, replacing any rule there. The database
  // sets "created" (kept from the rule it replaces) and "modified" itself.
  DbStatus write(std::string_view right, plist_t rule, std::string* error = nullptr) const;

  // As write, from the text of an XML property list; anything else is refused and nothing changes.
  DbStatus writeXml(std::string_view right, std::string_view xml,
                    std::string* error = nullptr) const;

  DbStatus remove(std::string_view right, std::string* error = nullptr) const;

 private:
  std::string path_;
  const Clock& clock_;
};

}  // namespace platform::authorization
