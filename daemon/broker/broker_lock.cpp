// Remote lock and unlock.
#include "daemon/broker/broker.h"

namespace zuzudaz {

// Stubs until built.
bool Broker::checkLock(uint32_t) { return false; }
Dict Broker::unlockPoll() { return {{"state", "none"}}; }

}  // namespace zuzudaz
