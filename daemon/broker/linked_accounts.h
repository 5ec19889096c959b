#pragma once

#include <string>

#include "daemon/broker/broker_context.h"

namespace zuzudaz {

// Linked accounts and unlinking: the list the configuration application shows, and the removal of
// everything the daemon keeps for one account, with its device at the service unless the
// administrator asks for this Mac only.
class LinkedAccounts {
 public:
  explicit LinkedAccounts(BrokerContext& context);

  // The admin command "listUsers".
  Dict linkedAccounts();
  // The admin command "unlinkUser".
  Dict unlink(const std::string& localUser, bool localOnly);

 private:
  BrokerContext& ctx_;
  Store& store_;
};

}  // namespace zuzudaz
