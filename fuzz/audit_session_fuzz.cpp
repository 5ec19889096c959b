// The audit-session file of the caller's session.
#include <unistd.h>

#include "fuzz_support.h"
#include "platform/system/audit_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Named by the process's own session ID and built once, since the session stays the same between
  // inputs.
  static const std::string file = "/var/run/ziruvod-audit/" + std::to_string(getsid(0));
  fuzz::writeFile(file, fuzz::text(data, size), 0644);
  // The result is ignored because a failed read is as acceptable here as a successful one.
  auditinfo_addr_t info{};
  (void)getaudit_addr(&info, sizeof info);
  return 0;
}
