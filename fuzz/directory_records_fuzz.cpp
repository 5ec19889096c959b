// The local directory's records file, as every lookup of a user reads it.
#include "fuzz_support.h"
#include "platform/directory/directory_node.h"

namespace dir = platform::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeFile("/var/db/ziruvod-directory/records.json", fuzz::text(data, size), 0600);
  dir::LocalDirectoryNode node(fuzz::systemRoot() + "/var/db/ziruvod-directory");
  (void)node.allUsers();
  (void)node.findUser("alice");
  return 0;
}
