/*
 * Keeps certificates as DER bytes in the registry and reads them back as OpenSSL objects. The
 * reading and the adding side build their paths with CertificatesKey and share the kMaxBlobBytes
 * limit, so an entry written by the one can be found and read by the other. Reading passes over
 * entries that fail, while adding parses the input first and touches the registry only for a
 * complete certificate.
 */
#include "platform/crypto/certstore.h"

#include <openssl/evp.h>

#include <string>

#include "platform/crypto/wintrust.h"
#include "platform/registry/registry.h"

namespace plat::crypto {
namespace {

constexpr wchar_t kStoresKey[] = L"SOFTWARE\\Microsoft\\SystemCertificates\\";
// A certificate is a few kilobytes; a larger value is not read.
constexpr DWORD kMaxBlobBytes = 64 * 1024;

std::wstring CertificatesKey(const WCHAR* storeName) {
  return std::wstring(kStoresKey) + storeName + L"\\Certificates";
}

}  // namespace

std::vector<X509Ptr> StoreCertificates(const WCHAR* storeName) {
  std::vector<X509Ptr> certs;
  RegKey store;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, CertificatesKey(storeName).c_str(), 0, KEY_READ, store.out()) !=
      ERROR_SUCCESS) {
    // A store whose key cannot be opened looks the same to the caller as an empty one.
    return certs;
  }
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    // Set anew on each pass, because the enumeration overwrites it with the length of the name it
    // found.
    DWORD nameChars = 256;
    if (RegEnumKeyExW(store.get(), index, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::vector<BYTE> blob(kMaxBlobBytes);
    DWORD bytes = kMaxBlobBytes;
    DWORD type = 0;
    const std::wstring entry = CertificatesKey(storeName) + L"\\" + name;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, entry.c_str(), L"Blob", RRF_RT_REG_BINARY, &type, blob.data(), &bytes) !=
        ERROR_SUCCESS) {
      // Reached for a value that is missing, not binary or larger than the buffer; the loop's own
      // increment still moves on to the next entry.
      continue;
    }
    const unsigned char* p = blob.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes)));
    if (cert) certs.push_back(std::move(cert));
  }
  return certs;
}

}  // namespace plat::crypto

extern "C" BOOL CertAddEncodedCertificateToSystemStoreW(const WCHAR* storeName, const BYTE* encoded,
                                                        DWORD encodedBytes) {
  if (storeName == nullptr || encoded == nullptr || encodedBytes == 0 || encodedBytes > plat::crypto::kMaxBlobBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const unsigned char* p = encoded;
  plat::crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(encodedBytes)));
  // The parser leaves p just behind the certificate, so bytes after it are refused: 900 bytes
  // holding an 890-byte certificate fail.
  if (!cert || p != encoded + encodedBytes) {
    SetLastError(0x8009310Bu);  // CRYPT_E_ASN1_BADTAG
    return FALSE;
  }
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1Bytes = 0;
  if (X509_digest(cert.get(), EVP_sha1(), sha1, &sha1Bytes) != 1) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::wstring thumbprint;
  for (unsigned int i = 0; i < sha1Bytes; ++i) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    // High half first, so the byte 0xA7 becomes "A7" and the 20-byte digest a name of 40
    // characters.
    thumbprint += kHex[sha1[i] >> 4];
    thumbprint += kHex[sha1[i] & 15];
  }
  const std::wstring key = plat::crypto::CertificatesKey(storeName) + L"\\" + thumbprint;
  RegKey entry;
  // An existing key is opened rather than refused, so adding the same certificate again rewrites
  // the same value.
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, entry.out(), nullptr);
  if (status == ERROR_SUCCESS) status = RegSetValueExW(entry.get(), L"Blob", 0, REG_BINARY, encoded, encodedBytes);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return FALSE;
  }
  return TRUE;
}
