// Test certificates made fresh at run time, so no key is ever checked in: P-256 keys, self-signed
// CAs and the certificates they sign, as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace testpki {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A P-256 key: a handshake costs a fraction of what an RSA key would, which keeps timings about the
// code under test. Null when OpenSSL fails.
Key NewKey();

struct CertSpec {
  const char* commonName;
  const char* subjectAltName;  // OpenSSL's form ("DNS:localhost,IP:127.0.0.1"); null for a CA
  long serial;
  long notBeforeSeconds;  // validity relative to now
  long notAfterSeconds;
};

// A certificate for `key`: a CA (keyCertSign) when the spec has no subjectAltName, otherwise a TLS
// server certificate. Signed by the issuer, or self-signed when there is none. Null when OpenSSL
// fails.
Cert MakeCert(EVP_PKEY* key, const CertSpec& spec, X509* issuer, EVP_PKEY* issuerKey);

// PEM text, empty when OpenSSL fails.
std::string CertPem(X509* cert);
std::string KeyPem(EVP_PKEY* key);

}  // namespace testpki
