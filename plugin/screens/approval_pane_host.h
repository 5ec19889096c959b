#pragma once

// What a pane of the approval panel asks of the panel around it. Everything runs on the GUI
// thread.

#include <string>

#include "plugin/frame/daemon_client.h"

class QLayout;
class QWidget;

namespace varovuruz {

enum class ApprovalMethod : int { qr = 0, push = 1, code = 2, touchId = 3 };

class ApprovalPaneHost {
 public:
  using Reply = DaemonClient::Reply;

  virtual ~ApprovalPaneHost() = default;

  // The account at the console that approves.
  virtual const std::string& account() const = 0;
  // The grant of an account that is to be linked first; empty while none is.
  virtual const std::string& grant() const = 0;
  virtual bool finished() const = 0;
  // Ends the request with allow, the account and password in the context.
  virtual void finish(const std::string& user, const std::string& password) = 0;
  virtual void setStatus(const std::string& text) = 0;
  virtual void showMethod(ApprovalMethod m) = 0;
  // An approval the daemon answered is spent there: it ends the request with allow whatever the
  // panel shows by now, unless the request has ended. True when the reply approved.
  virtual bool finishIfApproved(const Reply& reply) = 0;
  // A QR code's or push's poll reply that ends alike for both: still pending, approved (the panel
  // finishes) or an account to link first (the link pane shows). True when it was one of them.
  virtual bool handlePollState(const Reply& reply) = 0;
  // Asks the daemon's status again; a forced request goes now, else after the status interval.
  virtual void refreshOnline(bool force) = 0;
  // The next status is asked for at once, now.
  virtual void recheckOnline() = 0;
  // The daemon reported Rorezov away: the panel is offline until the next status.
  virtual void goOffline() = 0;
  // The panel floats below the system's Touch ID prompt, or comes back to its level and front.
  virtual void floatPanel() = 0;
  virtual void restorePanel() = 0;
};

}  // namespace varovuruz
