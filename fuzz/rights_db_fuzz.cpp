// The rights database as a file on disk, and a rule as `security authorizationdb write` reads it
// from its input.
#include <unistd.h>

#include "fuzz_support.h"
#include "platform/authorization/rights_db.h"
#include "platform/base/clock.h"

namespace authz = platform::authorization;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  static platform::ManualClock clock;
  const std::string path = fuzz::systemRoot() + "/var/db/auth.db";
  authz::RightsDatabase db(path, clock);

  fuzz::writeFile("/var/db/auth.db", input, 0600);
  for (const char* right : {"authenticate", "system.login.console", "com.example.rule"}) {
    authz::Plist rule;
    if (db.read(right, rule) == authz::DbStatus::Ok) {
      (void)authz::toXml(rule.get());
      (void)authz::stringList(rule.get(), "mechanisms");
    }
  }

  // A fresh database takes the rule.
  ::unlink(path.c_str());
  if (db.writeXml("com.example.rule", input) == authz::DbStatus::Ok) {
    authz::Plist back;
    if (db.read("com.example.rule", back) != authz::DbStatus::Ok) {
      fuzz::broken("a rule that was stored does not read back");
    }
  }
  return 0;
}
