// Linked accounts and unlinking.
#include "daemon/broker/broker.h"

namespace zuzudaz {

// Stubs until built.
Dict Broker::linkedAccounts() { return {{"ok", "true"}, {"Users", "[]"}}; }
Dict Broker::unlink(const std::string&, bool) {
  return {{"ok", "false"}, {"message", "This account is not linked."}};
}

}  // namespace zuzudaz
