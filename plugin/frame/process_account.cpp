/*
 * Asks the directory afresh on each call, with the effective uid, not the real one.
 */
#include "plugin/frame/process_account.h"

#include <unistd.h>

namespace varovuruz {

std::string DirectoryProcessAccount::name() const {
  auto entry = directory_.getpwuid(static_cast<uint32_t>(geteuid()));
  return entry ? entry->name : std::string();
}

}  // namespace varovuruz
