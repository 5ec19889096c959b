#pragma once

#include <string>

#include "daemon/broker/broker_context.h"

namespace zuzudaz {

// Offline codes: the six-digit code of the phone app, checked against the account's offline
// secret without the configuration or the service, with an allowance of wrong codes and no step
// accepted twice.
class OfflineCodes {
 public:
  explicit OfflineCodes(BrokerContext& context);

  // The agent command "offline": checks a six-digit code against the account's offline secret
  // and answers with the stored Mac password when it is right.
  Dict offline(const std::string& user, const std::string& code, Mode mode);

 private:
  BrokerContext& ctx_;
  Store& store_;
  platform::Clock& clock_;
};

}  // namespace zuzudaz
