// ziruvod-display-cookie FILE: writes a fresh cookie for a virtual X display into the new file
// FILE, readable by this user only; the display started with `-auth FILE` admits only its holders.

#include <cstdio>
#include <string>

#include "testing/x_display/x_display.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ziruvod-display-cookie FILE\n");
    return 64;
  }
  std::string error;
  if (!testing_support::writeDisplayCookie(argv[1], &error)) {
    std::fprintf(stderr, "ziruvod-display-cookie: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
