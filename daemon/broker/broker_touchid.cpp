// Touch ID: turning it on, whether a prompt may offer it, and the approval itself.
#include <openssl/crypto.h>

#include "daemon/broker/broker.h"

namespace zuzudaz {

// Stubs until built.
void Broker::TouchIdJob::scrub() {
  // An approved reply carries a Mac password in clear, so the bytes of each value are overwritten
  // before clear() gives the memory back. A plain memset just before freeing may be optimized
  // away; OPENSSL_cleanse is not. The keys are field names and stay unwiped.
  for (auto& [key, value] : reply) OPENSSL_cleanse(value.data(), value.size());
  // From here on the reply has no "state" entry, so code that still holds the job must not read it
  // with at().
  reply.clear();
}
// Whoever lets go of the last shared_ptr wipes the reply. After an earlier scrub() this second
// pass finds an empty map.
Broker::TouchIdJob::~TouchIdJob() { scrub(); }
Dict Broker::touchIdSetupRequest() {
  return {{"ok", "false"}, {"message", "Touch ID is not available for this account."}};
}
void Broker::turnOnTouchIdIfAsked(const LocalAccount&, const std::string&, const std::string&,
                                  const std::string&) {}
std::pair<std::string, std::string> Broker::touchIdEvaluate(const AppConfig&,
                                                            const std::optional<UserRecord>&) {
  return {"", ""};
}
std::string Broker::touchIdState(const AppConfig&, const std::optional<UserRecord>&) { return ""; }
std::string Broker::touchIdDiagnosis() { return ""; }
bool Broker::helperHasTouchId(uint32_t) { return false; }
void Broker::clearTouchId(DaemonState&, const std::string&) {}
Dict Broker::touchIdStart(const std::string&) {
  return {{"ok", "false"}, {"message", "Touch ID is not turned on for this account."}};
}
Dict Broker::touchIdPoll(Tables&, const std::string&) { return {{"state", "expired"}}; }
Dict Broker::touchIdCancel(const std::string&) { return {{"ok", "true"}}; }
Dict Broker::runTouchId(const std::string&, const std::shared_ptr<TouchIdJob>&,
                        const RorezovClient&, const UserRecord&, const std::string&,
                        const std::string&) {
  return {{"state", "error"}};
}

}  // namespace zuzudaz
