// ziruvod_log_line TEXT: logs TEXT as one line of the category "test" and ends. The log's tests
// run it as other users.

#include "platform/log/log.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  platform::log::Logger("test").notice("%{public}s", {argv[1]});
  return 0;
}
