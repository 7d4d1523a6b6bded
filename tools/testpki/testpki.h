// Test certificates made fresh at run time, so no key is ever checked in: P-256 keys, self-signed
// CAs and the certificates they sign, as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Adds an X.509v3 extension in OpenSSL's configuration form (issuer gives the authority key id).
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value);

}  // namespace testpki

// ---- Code signing: files that carry their signature as the machine's trust check reads it ----

namespace testpki {

// A name's parts in encoded order, the country first: {{"C", "DE"}, {"O", "Norvale"}, {"CN", "..."}}.
using NameParts = std::vector<std::pair<std::string, std::string>>;

// A signer: its own root (which a test puts into the machine's ROOT store or leaves out), and a
// certificate for `subject` issued by it, with code-signing usage unless `codeSigning` is false.
struct CodeSigner {
  Key rootKey;
  Cert root;
  Key key;
  Cert cert;
};
CodeSigner NewCodeSigner(const NameParts& subject, bool codeSigning = true);

// The signers the tests use: the maker, a foreign company and a stranger (each with its own root).
inline NameParts MakerName() { return {{"C", "DE"}, {"O", "Norvale Technologies"}, {"CN", "Norvale Technologies"}}; }
inline NameParts ForeignName() { return {{"C", "FR"}, {"O", "Brightwell Logiciels"}, {"CN", "Brightwell Logiciels"}}; }
inline NameParts StrangerName() { return {{"CN", "Somebody Else"}}; }

// A certificate's DER bytes, empty when OpenSSL fails.
std::string CertDer(X509* cert);

// The detached DER CMS SignedData (SHA-256, the signer's certificate carried) over `bytes`; empty
// when OpenSSL fails.
std::string SignatureBlock(std::string_view bytes, X509* cert, EVP_PKEY* key);

// Signs a host file in place: a signature it carries already is replaced. False when the file cannot
// be read or written.
bool SignFile(const std::string& hostPath, const CodeSigner& signer);
// Appends a signature block made elsewhere (`openssl cms -sign -binary -outform DER`) with its
// trailer; the file's current bytes are what it must sign.
bool AppendSignatureBlock(const std::string& hostPath, const std::string& block);
// Removes a carried signature; true also when there was none.
bool StripSignature(const std::string& hostPath);

// Adds a certificate to a machine store ("ROOT", "Disallowed") of the system root in force.
bool AddToStore(const wchar_t* storeName, X509* cert);

}  // namespace testpki
