// The checks of Touch ID public keys and signatures, against keys and signatures made with
// OpenSSL directly and against hand-made encodings that must be refused.
#include "daemon/broker/touch_id_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <functional>
#include <string>

#include "daemon/broker/touch_id_test_key.h"

namespace {

using touch_id_test::TestKey;
using zuzudaz::touch_id::validRawPublicKey;
using zuzudaz::touch_id::verifySignature;

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The generator of P-256: a point on the curve whose coordinates are public knowledge.
const std::string kGenerator = fromHex(
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");

std::string withLastByte(std::string raw, char value) {
  raw.back() = value;
  return raw;
}

struct KeyCase {
  const char* name;
  std::string raw;
  bool valid;
};

TEST(TouchIdKey, AcceptsOnlySixtyFourBytesOfAPointOnTheCurve) {
  const std::string generated = TestKey().rawPublicKey();
  const KeyCase cases[] = {
      {"the generator", kGenerator, true},
      {"a generated key", generated, true},
      {"63 bytes", kGenerator.substr(0, 63), false},
      {"65 bytes with the point prefix", "\x04" + kGenerator, false},
      {"65 bytes with a trailing byte", kGenerator + '\x01', false},
      {"empty", "", false},
      // Changing Y by one moves the point off the curve.
      {"off the curve", withLastByte(kGenerator, '\xF4'), false},
      // The raw form has no encoding of the point at infinity; all zeros must not pass for it.
      {"all zeros", std::string(64, '\0'), false},
      {"coordinates above the field prime", std::string(64, '\xFF'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validRawPublicKey(c.raw), c.valid) << c.name;
  }
}

// A DER signature taken apart: SEQUENCE { INTEGER r, INTEGER s } with short-form lengths (an
// ECDSA P-256 signature is at most 72 bytes).
struct DerParts {
  std::string r, s;  // the contents of the two integers
  static DerParts of(const std::string& der) {
    DerParts p;
    size_t at = 2;
    auto integer = [&] {
      const size_t length = static_cast<unsigned char>(der[at + 1]);
      std::string content = der.substr(at + 2, length);
      at += 2 + length;
      return content;
    };
    p.r = integer();
    p.s = integer();
    return p;
  }
  static std::string integer(const std::string& content) {
    return std::string("\x02", 1) + static_cast<char>(content.size()) + content;
  }
  std::string encode(bool longFormLength = false) const {
    const std::string body = integer(r) + integer(s);
    std::string out("\x30", 1);
    if (longFormLength) out += '\x81';
    return out + static_cast<char>(body.size()) + body;
  }
};

// The signature as 64 bytes r || s, which is not DER at all.
std::string rawRS(const std::string& der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size()));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  unsigned char out[64];
  BN_bn2binpad(r, out, 32);
  BN_bn2binpad(s, out + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

TEST(TouchIdSignature, VerifiesOnlyAStrictDerSignatureOfTheMessageByTheKey) {
  const TestKey key;
  const TestKey other;
  const std::string message =
      std::string("ziruvod-touchid:DEVICE:alice:") + std::string(32, '\x7F');
  const std::string der = key.sign(message);
  const DerParts parts = DerParts::of(der);
  ASSERT_EQ(parts.encode(), der) << "the test's DER reader";

  DerParts padded = parts;
  padded.r.insert(0, 1, '\0');  // one zero byte too many in front of r

  struct Case {
    const char* name;
    std::string publicKey;
    std::string message;
    std::string signature;
    bool valid;
  };
  const Case cases[] = {
      {"valid", key.rawPublicKey(), message, der, true},
      {"another key", other.rawPublicKey(), message, der, false},
      {"another message", key.rawPublicKey(), message + "x", der, false},
      {"a signature by another key", key.rawPublicKey(), message, other.sign(message), false},
      {"trailing byte", key.rawPublicKey(), message, der + '\0', false},
      {"long-form length", key.rawPublicKey(), message, parts.encode(true), false},
      {"padded integer", key.rawPublicKey(), message, padded.encode(), false},
      {"r and s without DER", key.rawPublicKey(), message, rawRS(der), false},
      {"cut short", key.rawPublicKey(), message, der.substr(0, der.size() - 1), false},
      {"empty", key.rawPublicKey(), message, "", false},
      {"invalid public key", kGenerator.substr(0, 63), message, der, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifySignature(c.publicKey, c.message, c.signature), c.valid) << c.name;
  }
}

}  // namespace
