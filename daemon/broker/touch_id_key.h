#pragma once

#include <string_view>

namespace zuzudaz::touch_id {

// True when `raw` is a P-256 public key in raw form: exactly 64 bytes, the X coordinate then the
// Y coordinate (big-endian, no prefix byte), and the point lies on the curve.
bool validRawPublicKey(std::string_view raw);

// True when `der` is a strictly DER-encoded ECDSA signature, made with the private key of the raw
// P-256 public key `rawPublicKey`, over the SHA-256 digest of `message`.
bool verifySignature(std::string_view rawPublicKey, std::string_view message, std::string_view der);

}  // namespace zuzudaz::touch_id
