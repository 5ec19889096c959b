/*
 * Polls the window server for a session, sleeping only after a no.
 */
#include "overlay/window_server.h"

#include <chrono>

namespace duzevizuvu {

void waitForWindowServerSession(WindowServer& server, platform::Clock& clock) {
  while (!server.hasCurrentSession()) clock.sleepFor(std::chrono::seconds(1));
}

}  // namespace duzevizuvu
