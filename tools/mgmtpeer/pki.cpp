#include "tools/mgmtpeer/pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace mgmtpeer {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// P-256 keys: a handshake costs a fraction of what an RSA key would, which keeps the exchange
// figures about the client.
Key NewKey() { return Key(EVP_EC_gen("P-256")); }

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

struct CertSpec {
  const char* commonName;
  const char* subjectAltName;  // null for a CA
  long serial;
  long notBeforeSeconds;
  long notAfterSeconds;
};

// Signs with the issuer, or self-signs when there is none.
Cert MakeCert(EVP_PKEY* key, const CertSpec& spec, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfterSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Loopback peer"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.commonName), -1,
                             -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok;
  if (spec.subjectAltName == nullptr) {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, spec.subjectAltName) &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (!ok || X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

template <class Write>
std::string ToPem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && write(bio)) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return pem;
}

}  // namespace

bool MakeIdentity(CertKind kind, Identity& identity, std::string& error) {
  constexpr long kDay = 24 * 3600;
  Key caKey = NewKey();
  Key otherCaKey = NewKey();
  Key serverKey = NewKey();
  if (!caKey || !otherCaKey || !serverKey) {
    error = "key generation failed";
    return false;
  }
  Cert ca = MakeCert(caKey.get(), {"Loopback peer test CA", nullptr, 1, -kDay, 30 * kDay}, nullptr, nullptr);
  Cert otherCa = MakeCert(otherCaKey.get(), {"Unpublished CA", nullptr, 2, -kDay, 30 * kDay}, nullptr, nullptr);
  if (!ca || !otherCa) {
    error = "CA certificate failed";
    return false;
  }
  CertSpec spec{"localhost", "DNS:localhost,IP:127.0.0.1", 3, -kDay, 30 * kDay};
  X509* issuer = ca.get();
  EVP_PKEY* issuerKey = caKey.get();
  switch (kind) {
    case CertKind::kGood:
      break;
    case CertKind::kWrongHost:
      spec = {"wrong.invalid", "DNS:wrong.invalid", 4, -kDay, 30 * kDay};
      break;
    case CertKind::kUnknownCa:
      issuer = otherCa.get();
      issuerKey = otherCaKey.get();
      break;
    case CertKind::kExpired:
      spec.notBeforeSeconds = -30 * kDay;
      spec.notAfterSeconds = -kDay;
      break;
  }
  Cert server = MakeCert(serverKey.get(), spec, issuer, issuerKey);
  if (!server) {
    error = "server certificate failed";
    return false;
  }
  identity.caPem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
  identity.certPem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; });
  identity.keyPem = ToPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (identity.caPem.empty() || identity.certPem.empty() || identity.keyPem.empty()) {
    error = "PEM writing failed";
    return false;
  }
  return true;
}

}  // namespace mgmtpeer
