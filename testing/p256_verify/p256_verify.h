#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// True when `der` is a DER ECDSA signature over SHA-256 of `message` by the P-256 key whose raw
// public form (X then Y, 64 bytes) is `rawPublicKey`; checked with OpenSSL alone, independently of
// the code under test.
bool p256Verifies(const std::string& rawPublicKey, std::string_view message,
                  const std::string& der);

}  // namespace testing_support
