// The admin service: the configuration application's channel to the daemon.
#include "daemon/broker/xpc_server.h"

namespace zuzudaz {

// Stubs until built.
XPCServer::StringMap XPCServer::handleAdmin(const Peer&, const StringMap&) {
  return {{"ok", "false"}, {"message", "unknown command"}};
}
bool XPCServer::authorized(const std::string&) { return false; }

}  // namespace zuzudaz
