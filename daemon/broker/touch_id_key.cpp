#include "daemon/broker/touch_id_key.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace zuzudaz::touch_id {

namespace {

constexpr size_t kCoordinateBytes = 32;
constexpr size_t kRawBytes = 2 * kCoordinateBytes;

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Group = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

// The key in the uncompressed point form OpenSSL reads: 0x04, X, Y.
using Uncompressed = std::array<unsigned char, 1 + kRawBytes>;

std::optional<Uncompressed> uncompressed(std::string_view raw) {
  if (raw.size() != kRawBytes) return std::nullopt;
  Uncompressed point{};
  point[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::memcpy(point.data() + 1, raw.data(), kRawBytes);
  return point;
}

// The point must decode (coordinates below the field prime), lie on P-256 and not be the point
// at infinity; P-256 has cofactor 1, so such a point is a valid public key.
bool onCurve(const Uncompressed& point) {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return false;
  Point p(EC_POINT_new(group.get()));
  if (!p) return false;
  if (EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) != 1) {
    return false;
  }
  if (EC_POINT_is_at_infinity(group.get(), p.get()) != 0) return false;
  return EC_POINT_is_on_curve(group.get(), p.get(), nullptr) == 1;
}

Key importKey(std::string_view raw) {
  auto point = uncompressed(raw);
  if (!point || !onCurve(*point)) return nullptr;
  char groupName[] = SN_X9_62_prime256v1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()),
      OSSL_PARAM_construct_end(),
  };
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return Key(key);
}

// Only the one DER encoding of (r, s) counts: it must read back whole and re-encode to exactly
// the same bytes, which rules out long length forms, padded integers and trailing bytes.
bool strictDer(std::string_view der) {
  if (der.empty()) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  Signature signature(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())));
  if (!signature) return false;
  if (in != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return false;
  unsigned char* encoded = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &encoded);
  if (length <= 0) return false;
  const bool same = static_cast<size_t>(length) == der.size() &&
                    std::memcmp(encoded, der.data(), der.size()) == 0;
  OPENSSL_free(encoded);
  return same;
}

}  // namespace

bool validRawPublicKey(std::string_view raw) { return importKey(raw) != nullptr; }

bool verifySignature(std::string_view rawPublicKey, std::string_view message,
                     std::string_view der) {
  if (!strictDer(der)) return false;
  Key key = importKey(rawPublicKey);
  if (!key) return false;
  DigestContext context(EVP_MD_CTX_new());
  if (!context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(der.data()),
                          der.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace zuzudaz::touch_id
