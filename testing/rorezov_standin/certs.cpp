/*
 * Makes two certificate chains with OpenSSL for TLS tests, each an authority and a server
 * certificate signed by it, and writes them as PEM files. generate() builds a pair in memory,
 * signs the leaf with the authority made just before it, and stores both under the names that in()
 * lays out. check() turns a failed step into an exception, and the unique_ptr deleters then free
 * the keys and certificates.
 */
#include "testing/rorezov_standin/certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The extension's text may refer to either certificate: "hash" needs the subject's public key set
// beforehand, and "keyid" copies the key identifier that the issuer already carries.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext() stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A null `issuer` makes the certificate self-signed: it then names itself as issuer and is signed
// with its own key.
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
              bool authority, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from a day ago, so a clock that runs somewhat behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Ziruvod tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (authority) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open certificate file");
  bool ok = PEM_write_X509(f, cert) == 1;
  // Closed before the check, so that a throw does not leave the file open.
  std::fclose(f);
  check(ok, "write certificate");
}

// Written without a passphrase, so the server can load it unattended.
void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write key");
}

}  // namespace

// Builds paths without touching the disk, so it neither creates the files nor notices that one is
// absent.
TestCertificates TestCertificates::in(const std::string& dir) {
  TestCertificates out;
  out.caCert = dir + "/ca.pem";
  out.serverCert = dir + "/server.pem";
  out.serverKey = dir + "/server.key";
  out.untrustedCaCert = dir + "/other-ca.pem";
  out.untrustedServerCert = dir + "/other-server.pem";
  out.untrustedServerKey = dir + "/other-server.key";
  return out;
}

TestCertificates TestCertificates::generate(const std::string& dir) {
  TestCertificates out = in(dir);

  // The pointers refer to members of `out`, which is declared first and outlives the array.
  struct Pair {
    const char* caName;
    const std::string* caFile;
    const std::string* certFile;
    const std::string* keyFile;
  } pairs[] = {
      {"Ziruvod test CA", &out.caCert, &out.serverCert, &out.serverKey},
      {"Untrusted test CA", &out.untrustedCaCert, &out.untrustedServerCert,
       &out.untrustedServerKey},
  };
  // Runs across both pairs: the authorities get 1 and 3, their servers 2 and 4.
  long serial = 1;
  for (const Pair& p : pairs) {
    // The authority's key stays in memory and goes when the iteration ends, so nothing more can be
    // signed under that authority later.
    Key caKey = newKey();
    Cert ca = makeCert(caKey.get(), p.caName, nullptr, nullptr, true, serial++);
    Key leafKey = newKey();
    Cert leaf = makeCert(leafKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, serial++);
    writeCert(*p.caFile, ca.get());
    writeCert(*p.certFile, leaf.get());
    writeKey(*p.keyFile, leafKey.get());
  }
  return out;
}

}  // namespace testing_support
