// ziruvod-session-event: posts one notification to a person's session, by its name:
//
//   ziruvod-session-event <uid> <name>
//
// where the name is "com.apple.screenIsLocked", "com.apple.screenIsUnlocked", "screens did sleep",
// "screens did wake", "session did resign active", "will sleep" or "did wake". Only that user and
// root reach the session. Exits 0 when the notification was delivered to the session's socket.

#include <cstdio>
#include <string>

#include "platform/session_events/session_events.h"

int main(int argc, char** argv) {
  const std::string uidText = argc == 3 ? argv[1] : "";
  auto event = argc == 3 ? platform::session_events::parseEventName(argv[2]) : std::nullopt;
  if (uidText.empty() || uidText.size() > 9 ||
      uidText.find_first_not_of("0123456789") != std::string::npos || !event) {
    std::fprintf(stderr, "usage: ziruvod-session-event <uid> <notification name>\n");
    return 64;
  }
  std::string error;
  if (!platform::session_events::post(static_cast<uid_t>(std::stoul(uidText)), *event, &error)) {
    std::fprintf(stderr, "ziruvod-session-event: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
