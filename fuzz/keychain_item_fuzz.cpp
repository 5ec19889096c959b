// A keychain item file as it lies in the item store's directory.
#include "fuzz_support.h"
#include "platform/keychain/keychain.h"

namespace kc = platform::keychain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzz::systemRoot() + "/var/db/ziruvod-keychain";
  static const std::string name =
      *kc::FileKeychain::itemFileName("com.ziruvod.identity-agent", "configData");
  fuzz::writeFile("/var/db/ziruvod-keychain/" + name, fuzz::text(data, size), 0600);
  kc::FileKeychain items(dir);
  (void)items.read("com.ziruvod.identity-agent", "configData");
  return 0;
}
