// The machine's certificate stores as the trust check reads them: the certificates of one store of
// HKLM\SOFTWARE\Microsoft\SystemCertificates, each a key named by its SHA-1 thumbprint whose value
// "Blob" holds the DER certificate. Layer-internal.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "platform/wintypes.h"

namespace plat::crypto {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The readable certificates of the store; an entry that is not a certificate is skipped (for ROOT
// that trusts less, for Disallowed the caller still holds every other entry against the chain).
std::vector<X509Ptr> StoreCertificates(const WCHAR* storeName);

}  // namespace plat::crypto
