// The `defaults` stand-in the daemon runs to change preference files.
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/tools/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int status = platform::tools::defaultsCommand(args, out, err);
  if (!out.empty() && ::write(1, out.data(), out.size()) < 0) return 1;
  if (!err.empty() && ::write(2, err.data(), err.size()) < 0) return 1;
  return status;
}
