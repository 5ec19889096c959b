// The lock monitor, the console restore and the overlay service.
#include "daemon/broker/xpc_server.h"

namespace zuzudaz {

// Stubs until built.
void XPCServer::startLockMonitor() {}
void XPCServer::lockMonitorTick() {}
void XPCServer::startConsoleRestore() {}
void XPCServer::stopConsoleRestore() {}
bool XPCServer::consoleRestoreRunning() { return false; }
void XPCServer::consoleRestoreTick() {}
XPCServer::StringMap XPCServer::handleOverlay(const Peer&, const StringMap&) {
  return {{"ok", "false"}};
}

}  // namespace zuzudaz
