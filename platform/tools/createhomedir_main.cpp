// The `createhomedir` stand-in the daemon runs after creating an account.
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/directory/directory_node.h"
#include "platform/tools/commands.h"

int main(int argc, char** argv) {
  // Drops argv[0], so args[0] is the first real argument. The command's own status is returned
  // unless a write to standard output or standard error fails, which gives 1 instead.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  platform::directory::LocalDirectoryNode directory;
  int status = platform::tools::createHomeDirCommand(args, directory, out, err);
  if (!out.empty() && ::write(1, out.data(), out.size()) < 0) return 1;
  if (!err.empty() && ::write(2, err.data(), err.size()) < 0) return 1;
  return status;
}
