#pragma once

// A software P-256 key for the Touch ID tests: it stands in for the Secure Enclave key of a
// session helper, signs with OpenSSL directly (never with the code under test) and gives its
// public key in the raw form the daemon stores (X then Y, 32 bytes each, no prefix byte).

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace touch_id_test {

class TestKey {
 public:
  TestKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("no P-256 key");
  }

  // The 64 raw bytes of the public key.
  std::string rawPublicKey() const {
    unsigned char point[65];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &length) != 1 ||
        length != sizeof point || point[0] != 0x04) {
      throw std::runtime_error("no uncompressed public key");
    }
    return std::string(reinterpret_cast<const char*>(point + 1), 64);
  }

  // A DER-encoded ECDSA signature over the SHA-256 digest of `message`.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, data, message.size()) != 1) {
      throw std::runtime_error("cannot sign");
    }
    std::string der(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length, data,
                       message.size()) != 1) {
      throw std::runtime_error("cannot sign");
    }
    der.resize(length);
    return der;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace touch_id_test
