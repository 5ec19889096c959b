// The system version file, which the daemon reads for the operating-system version.
#include "fuzz_support.h"
#include "platform/system/system_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeFile("/System/Library/CoreServices/SystemVersion.plist", fuzz::text(data, size), 0644);
  (void)platform::system::LocalSystemInfo(fuzz::systemRoot() + "/").osVersion();
  return 0;
}
