// The daemon's state file. A state that is read is written again and must read back as the same:
// a file that does not would be moved aside at the next start, with every account link.
#include "daemon/core/daemon_state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = zuzudaz::DaemonState::decode(fuzz::text(data, size));
  if (!state) return 0;
  std::string written = state->encode();
  auto back = zuzudaz::DaemonState::decode(written);
  if (!back) fuzz::broken("a state that was read does not read back once written");
  if (back->encode() != written) fuzz::broken("a state changes when written a second time");
  for (const auto& [key, record] : state->users) (void)state->user(record.localUser);
  return 0;
}
