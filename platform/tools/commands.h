#pragma once

#include <string>
#include <vector>

#include "platform/directory/directory_node.h"

namespace platform::tools {

// The stand-in programs' work, apart from their main(). `args` leaves out the program name; what
// the program prints goes to `out` and `err`; the result is its exit status.

// `defaults`, for preference files named by absolute path (mapped under the system root, ".plist"
// added when missing):
//   read <domain> [<key>]                   prints the file, or one value (booleans as 1 or 0)
//   write <domain> <key> -bool <YES|NO>     sets a boolean, keeping every other key
//   delete <domain> [<key>]                 removes one key, or the whole file
// Files are written whole and atomically as XML property lists, keeping their mode and owner.
int defaultsCommand(const std::vector<std::string>& args, std::string& out, std::string& err);

// `createhomedir -c -u <user>`: creates the user's home directory (from the user's record, under
// the system root) owned by the user, mode 0750. An existing home is left alone.
int createHomeDirCommand(const std::vector<std::string>& args,
                         const directory::DirectoryNode& directory, std::string& out,
                         std::string& err);

}  // namespace platform::tools
