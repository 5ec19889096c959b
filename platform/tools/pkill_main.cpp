// The `pkill` stand-in the daemon runs to restart the login window.
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/tools/process_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int status = platform::tools::pkillCommand(args, out, err);
  if (!out.empty() && ::write(1, out.data(), out.size()) < 0) return 1;
  if (!err.empty() && ::write(2, err.data(), err.size()) < 0) return 1;
  return status;
}
