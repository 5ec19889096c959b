// The configuration record, as the keychain item holds it. A record that is read is written again
// and must read back as the same.
#include "daemon/core/app_config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = zuzudaz::AppConfig::decode(fuzz::text(data, size));
  if (!config) return 0;
  auto back = zuzudaz::AppConfig::decode(config->encode());
  if (!back || !(*back == *config)) fuzz::broken("a record changes when written and read back");
  (void)config->isComplete();
  (void)config->loginZiruvod();
  (void)config->promptsZiruvod();
  return 0;
}
