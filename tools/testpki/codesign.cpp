// Code-signing side of the test certificates: the signature block a signed file carries.
#include <openssl/cms.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/crypto/wintrust.h"
#include "tools/testpki/testpki.h"

namespace testpki {
namespace {

// Builds the certificate that signs files, with the root as issuer. Null when allocation, an
// extension or the signing fails.
Cert SignerCert(EVP_PKEY* key, const NameParts& subject, X509* issuer, EVP_PKEY* issuerKey, bool codeSigning) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Shared by all signers in the process, the first number being 1001. CMS names a signer by
  // issuer and serial, so two certificates of one root must not share a number.
  static std::atomic<long> serial{1000};
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : subject) {
    // Length -1 reads the value up to its terminating NUL; position -1 with set 0 appends each
    // part as its own RDN, so the encoded name keeps the order of `subject`.
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  const bool ok = AddExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE") &&
                  AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") &&
                  AddExtension(cert.get(), issuer, NID_ext_key_usage, codeSigning ? "codeSigning" : "emailProtection");
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, 0 on failure.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Replaces what the string held; an empty file yields an empty string and still counts as read.
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Through a new file renamed over the old one: a file hard-linked elsewhere (an installed module
// shares the build's) keeps its other name's bytes, and a loaded module is not changed under its user.
bool WriteFile(const std::string& path, const std::string& bytes) {
  // The new file takes over the old one's permission bits, since the rename would otherwise lose
  // them; 0644 applies when the path cannot be examined.
  struct stat st {};
  const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // In the same folder, because rename cannot cross file systems; the pid keeps parallel processes
  // off each other's temporary file.
  const std::string temp = path + ".sign" + std::to_string(getpid());
  {
    // The inner scope closes the stream, which flushes its buffer, before the file gets its final
    // name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::remove(temp.c_str());
      return false;
    }
  }
  // Mode first, then name: the path never shows a file with the wrong permissions.
  if (chmod(temp.c_str(), mode) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// The bytes without a carried signature.
std::string Unsigned(const std::string& bytes) {
  // Four bytes of block length, low byte first, then the eight magic bytes, as Trailer writes
  // them.
  constexpr size_t kTrailer = 12;
  // The size test must come first, or the pointer would start before the buffer.
  if (bytes.size() < kTrailer || std::memcmp(bytes.data() + bytes.size() - 8, kSignatureMagic, 8) != 0) return bytes;
  const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - kTrailer);
  // Read as unsigned char so that bytes from 0x80 up do not turn negative; 34 02 00 00 gives 0x234
  // = 564.
  const size_t length = t[0] | t[1] << 8 | t[2] << 16 | static_cast<size_t>(t[3]) << 24;
  // A length beyond the bytes before the trailer would make the subtraction below wrap around, so
  // such a file counts as unsigned.
  if (length > bytes.size() - kTrailer) return bytes;
  // With a block of 564, a file of 1576 bytes keeps 1576 - 12 - 564 = 1000. Only the last
  // signature goes.
  return bytes.substr(0, bytes.size() - kTrailer - length);
}

std::string Trailer(size_t length) {
  std::string trailer;
  for (int i = 0; i < 4; ++i) trailer += static_cast<char>((length >> (8 * i)) & 0xFF);
  return trailer + std::string(kSignatureMagic, sizeof(kSignatureMagic));
}

}  // namespace

// A failure shows as a null `cert`, which SignFile tests before it touches the file.
CodeSigner NewCodeSigner(const NameParts& subject, bool codeSigning) {
  CodeSigner signer;
  signer.rootKey = NewKey();
  // Each root has a name of its own, so that a chain never meets another signer's root.
  static std::atomic<long> roots{0};
  // (a common name holds at most 64 characters).
  const std::string rootName = "Test Root " + std::to_string(getpid()) + "." + std::to_string(++roots);
  // No subjectAltName makes it a CA, no issuer makes it self-signed.
  signer.root =
      MakeCert(signer.rootKey.get(), {rootName.c_str(), nullptr, 1, -3600, 30L * 24 * 3600}, nullptr, nullptr);
  signer.key = NewKey();
  if (signer.root) {
    signer.cert = SignerCert(signer.key.get(), subject, signer.root.get(), signer.rootKey.get(), codeSigning);
  }
  return signer;
}

std::string CertDer(X509* cert) {
  // The first call only measures. The second writes and moves its pointer past the end, hence the
  // separate `p`.
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

std::string SignatureBlock(std::string_view bytes, X509* cert, EVP_PKEY* key) {
  // The BIO reads from the caller's memory without copying, so `bytes` must stay alive until it is
  // freed.
  BIO* content = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  // CMS_BINARY keeps OpenSSL from converting line endings, which would change the digest;
  // CMS_DETACHED leaves the content out of the block.
  CMS_ContentInfo* cms =
      content == nullptr ? nullptr : CMS_sign(cert, key, nullptr, content, CMS_BINARY | CMS_DETACHED);
  std::string der;
  if (cms != nullptr) {
    const int n = i2d_CMS_ContentInfo(cms, nullptr);
    if (n > 0) {
      der.resize(static_cast<size_t>(n));
      auto* p = reinterpret_cast<unsigned char*>(der.data());
      i2d_CMS_ContentInfo(cms, &p);
    }
  }
  // Both calls accept null, so success and failure share this cleanup.
  CMS_ContentInfo_free(cms);
  BIO_free(content);
  return der;
}

// The old signature comes off before signing, so the block covers the bare content and repeated
// signing does not pile up blocks. The file stays untouched when no block results.
bool SignFile(const std::string& hostPath, const CodeSigner& signer) {
  std::string bytes;
  if (!signer.cert || !ReadFile(hostPath, &bytes)) return false;
  bytes = Unsigned(bytes);
  const std::string block = SignatureBlock(bytes, signer.cert.get(), signer.key.get());
  return !block.empty() && WriteFile(hostPath, bytes + block + Trailer(block.size()));
}

// Strips nothing: a signature already carried counts among the bytes the block must cover. The
// block is not checked against the file.
bool AppendSignatureBlock(const std::string& hostPath, const std::string& block) {
  std::string bytes;
  return !block.empty() && ReadFile(hostPath, &bytes) && WriteFile(hostPath, bytes + block + Trailer(block.size()));
}

bool StripSignature(const std::string& hostPath) {
  std::string bytes;
  return ReadFile(hostPath, &bytes) && WriteFile(hostPath, Unsigned(bytes));
}

bool AddToStore(const wchar_t* storeName, X509* cert) {
  const std::string der = CertDer(cert);
  return !der.empty() && CertAddEncodedCertificateToSystemStoreW(storeName, reinterpret_cast<const BYTE*>(der.data()),
                                                                 static_cast<DWORD>(der.size())) == TRUE;
}

}  // namespace testpki
