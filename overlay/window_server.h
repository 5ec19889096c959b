#pragma once

// The overlay starts only once the window server has a session to show it in.

#include "platform/base/clock.h"

namespace duzevizuvu {

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // True when the window server has a current session.
  virtual bool hasCurrentSession() = 0;
};

// Asks `server` until it has a session, waiting 1 s on `clock` between the questions.
void waitForWindowServerSession(WindowServer& server, platform::Clock& clock);

}  // namespace duzevizuvu
