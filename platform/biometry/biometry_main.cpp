// ziruvod-biometry: sets the fingerprint sensor and key store that the biometry stand-in shows a
// user, for whole-system runs.
//
//   ziruvod-biometry <uid> [available=true|false] [enclave=true|false] [fingers=<text>]
//                          [domainState=<Base64>] [outcome=<word>]
//
// "fingers" sets the enrolled-fingerprint state to the bytes of the text (empty: none enrolled);
// the outcome is how every prompt ends: approve, cancel, userFallback, systemCancel, fail,
// lockout, notEnrolled or hold. Settings not named keep their value. Run as root (which makes the
// user's directory) or as that user. Prints the resulting state.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/base64.h"
#include "platform/biometry/device.h"

namespace {

using platform::biometry::DeviceState;
using platform::biometry::UserDevice;

int usage() {
  std::fprintf(stderr,
               "usage: ziruvod-biometry <uid> [available=true|false] [enclave=true|false] "
               "[fingers=<text>] [domainState=<Base64>] [outcome=<word>]\n");
  return 64;
}

bool parseBool(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string uidText = argv[1];
  if (uidText.empty() || uidText.find_first_not_of("0123456789") != std::string::npos ||
      uidText.size() > 9) {
    return usage();
  }
  const auto uid = static_cast<uid_t>(std::stoul(uidText));
  DeviceState state = UserDevice::readState(uid);
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) return usage();
    const std::string_view name = arg.substr(0, eq);
    const std::string_view value = arg.substr(eq + 1);
    bool ok = true;
    if (name == "available") {
      ok = parseBool(value, state.available);
    } else if (name == "enclave") {
      ok = parseBool(value, state.enclave);
    } else if (name == "fingers") {
      state.domainState = std::string(value);
    } else if (name == "domainState") {
      auto bytes = platform::base64::decode(value);
      ok = bytes.has_value();
      if (ok) state.domainState = *bytes;
    } else if (name == "outcome") {
      auto outcome = platform::biometry::parseOutcome(value);
      ok = outcome.has_value();
      if (ok) state.outcome = *outcome;
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }
  std::string error;
  if (!UserDevice::writeState(uid, state, &error)) {
    std::fprintf(stderr, "ziruvod-biometry: %s\n", error.c_str());
    return 1;
  }
  std::printf("available=%s\nenclave=%s\ndomainState=%s\noutcome=%s\n",
              state.available ? "true" : "false", state.enclave ? "true" : "false",
              platform::base64::encode(state.domainState).c_str(),
              std::string(platform::biometry::outcomeName(state.outcome)).c_str());
  return 0;
}
