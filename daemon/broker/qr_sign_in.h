#pragma once

#include <chrono>
#include <string>

#include "daemon/broker/approvals.h"
#include "daemon/broker/broker_context.h"
#include "daemon/broker/sign_in_status.h"

namespace zuzudaz {

// QR sign-in: the code the phone app scans, and the polls that turn the service's answer into the
// reply of the sign-in window or the approval prompt.
class QRSignIn {
 public:
  static constexpr std::chrono::seconds kQRLifetime{140};

  QRSignIn(BrokerContext& context, const SignInStatus& status, Approvals& approvals);

  // The agent command "qrStart": opens a sign-in at the service and keeps a QR session for it.
  Dict qrStart(Mode mode);
  // The agent command "qrPoll": polls the service once for the session.
  Dict qrPoll(const std::string& id);

 private:
  BrokerContext& ctx_;
  Store& store_;
  platform::Clock& clock_;
  const SignInStatus& status_;
  Approvals& approvals_;
};

}  // namespace zuzudaz
