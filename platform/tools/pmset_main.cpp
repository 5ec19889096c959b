// pmset: the power-management tool as the session helper uses it. Only
//
//   pmset displaysleepnow
//
// is known: the calling user's session display goes to sleep (its "screens did sleep" notification
// is posted). Exits 0 when it did.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "platform/power/power.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "displaysleepnow") {
    std::fprintf(stderr, "usage: pmset displaysleepnow\n");
    return 64;
  }
  if (!platform::power::SessionPower(::getuid()).sleepDisplay()) {
    std::fprintf(stderr, "pmset: this session has no power state\n");
    return 1;
  }
  return 0;
}
