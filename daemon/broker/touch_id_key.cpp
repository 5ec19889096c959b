#include "daemon/broker/touch_id_key.h"

namespace zuzudaz::touch_id {

// Stubs until built.
bool validRawPublicKey(std::string_view) { return false; }
bool verifySignature(std::string_view, std::string_view, std::string_view) { return false; }

}  // namespace zuzudaz::touch_id
