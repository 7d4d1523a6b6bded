// The trust check of signed files: the signature block at the file's end, verified with OpenSSL's
// CMS over the bytes before it, its signer chained to the machine's ROOT store and held against its
// Disallowed store.
#include "platform/crypto/wintrust.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/crypto/certstore.h"

extern "C" const GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

namespace {

// The last bytes of a signed file: the block's length in 4 little-endian bytes, then the magic.
constexpr size_t kTrailerBytes = 12;
// A signature block is a few certificates and one signer: anything larger is not one of ours.
constexpr uint32_t kMaxBlockBytes = 1u << 20;

struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees the stack and drops one reference on each certificate in it, so it suits only stacks that
// own their entries, not the borrowed ones of the get0 calls.
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// The file opened for the check. Only its trailer and block are read whole (the block is bounded);
// the signed bytes before them are streamed, so a large build costs no more memory than a small one.
class SignedFile {
 public:
  // A null or unmappable path, a failed open and anything but a regular file all leave fd_ at -1,
  // which opened() reports. The size is taken once, here, and all later offsets are reckoned from
  // it.
  explicit SignedFile(const WCHAR* windowsPath) {
    std::string host;
    if (windowsPath == nullptr || !plat::MapPath(windowsPath, host)) return;
    fd_ = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st {};
    // Asking the descriptor and not the path judges the very file that will be read. The type test
    // is needed because a folder opens for reading too.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd_);
      fd_ = -1;
      return;
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~SignedFile() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  SignedFile(const SignedFile&) = delete;
  SignedFile& operator=(const SignedFile&) = delete;
  bool opened() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }

  // Exactly `bytes` at `offset`; false on an error or a file cut short since it was opened.
  bool ReadAt(uint64_t offset, void* out, size_t bytes) const {
    auto* to = static_cast<unsigned char*>(out);
    while (bytes > 0) {
      // pread may return less than was asked, hence the loop. It leaves the file position alone,
      // so trailer, block and content can be read in any order. A result of 0 is the end of the
      // file and means that it has shrunk.
      const ssize_t n = pread(fd_, to, bytes, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      to += n;
      offset += static_cast<uint64_t>(n);
      bytes -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Where the signed bytes end, and the block read: 0, TRUST_E_NOSIGNATURE when the file carries no
// signature, or CRYPT_E_FILE_ERROR.
LONG ReadBlock(const SignedFile& file, uint64_t* signedBytes, std::vector<unsigned char>* block) {
  // Also keeps the subtractions below from wrapping around zero.
  if (file.size() < kTrailerBytes) return TRUST_E_NOSIGNATURE;
  unsigned char trailer[kTrailerBytes];
  if (!file.ReadAt(file.size() - kTrailerBytes, trailer, kTrailerBytes)) return CRYPT_E_FILE_ERROR;
  if (std::memcmp(trailer + 4, kSignatureMagic, sizeof(kSignatureMagic)) != 0) return TRUST_E_NOSIGNATURE;
  // Assembled byte by byte, so the host's byte order does not matter: 00 10 00 00 gives 4096. The
  // casts keep a top byte of 0x80 or more from being shifted into the sign of an int.
  const uint32_t length = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
                          static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
  // Must come before the subtraction and the resize, as the length is whatever the file says. In a
  // file of 5000 bytes with length 4096, 4988 bytes lie before the trailer, so the signed bytes
  // are the first 892 and the block starts at offset 892.
  if (length == 0 || length > kMaxBlockBytes || length > file.size() - kTrailerBytes) return TRUST_E_NOSIGNATURE;
  *signedBytes = file.size() - kTrailerBytes - length;
  block->resize(length);
  return file.ReadAt(*signedBytes, block->data(), length) ? 0 : CRYPT_E_FILE_ERROR;
}

// The signed bytes as a read-only BIO for CMS_verify, which digests whatever it reads: pieces of
// the file pass through one small buffer.
class SignedBytesSource {
 public:
  // Each early return leaves bio_ null, which the caller has to test through bio(). The file is
  // held by reference and must outlive this object.
  SignedBytesSource(const SignedFile& file, uint64_t signedBytes)
      : file_(file), left_(signedBytes), buffer_(kPieceBytes) {
    // Made for each check and freed with it: nothing stays behind when the module is unloaded.
    method_ = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "signed file bytes");
    if (method_ == nullptr || BIO_meth_set_read(method_, Read) != 1 || BIO_meth_set_ctrl(method_, Ctrl) != 1) return;
    bio_ = BIO_new(method_);
    if (bio_ == nullptr) return;
    // The BIO keeps the address of this object for its callbacks, which is why the object must not
    // be copied.
    BIO_set_data(bio_, this);
    // OpenSSL refuses to read from a BIO that is not marked as initialised.
    BIO_set_init(bio_, 1);
  }
  ~SignedBytesSource() {
    // The BIO goes first, because freeing it still uses its method table. Both calls accept the
    // null left by a failed construction.
    BIO_free(bio_);
    BIO_meth_free(method_);
  }
  SignedBytesSource(const SignedBytesSource&) = delete;
  SignedBytesSource& operator=(const SignedBytesSource&) = delete;
  BIO* bio() const { return bio_; }

 private:
  static constexpr size_t kPieceBytes = 64 * 1024;

  // Refills the buffer only when it is used up. For 100000 signed bytes the first refill takes
  // 65536 and the second 34464; after that left_ is 0 and the next call returns 0, the end of the
  // content. The trailer and block are thus not digested.
  static int Read(BIO* bio, char* out, int want) {
    auto* me = static_cast<SignedBytesSource*>(BIO_get_data(bio));
    // A stale retry flag would let the reader take an end or an error for a pause.
    BIO_clear_retry_flags(bio);
    if (want <= 0) return 0;
    if (me->at_ == me->filled_) {
      if (me->left_ == 0) return 0;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(me->left_, kPieceBytes));
      // A file cut short under the check is an error, not a shorter content.
      if (!me->file_.ReadAt(me->offset_, me->buffer_.data(), piece)) return -1;
      me->offset_ += piece;
      me->left_ -= piece;
      me->at_ = 0;
      me->filled_ = piece;
    }
    const size_t n = std::min(static_cast<size_t>(want), me->filled_ - me->at_);
    std::memcpy(out, me->buffer_.data() + me->at_, n);
    me->at_ += n;
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* bio, int cmd, long, void*) {
    const auto* me = static_cast<const SignedBytesSource*>(BIO_get_data(bio));
    switch (cmd) {
      case BIO_CTRL_EOF:
        // left_ is already 0 once the last piece is in the buffer, so the end is reached only when
        // the buffer is drained as well.
        return me->left_ == 0 && me->at_ == me->filled_ ? 1 : 0;
      case BIO_CTRL_PENDING:
        return static_cast<long>(me->filled_ - me->at_);
      // Nothing is ever written, so a flush has nothing to do and succeeds.
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }

  const SignedFile& file_;
  // offset_ + left_ stays equal to the number of signed bytes: each refill moves one piece from
  // left_ to offset_.
  uint64_t offset_ = 0;
  uint64_t left_;
  std::vector<unsigned char> buffer_;
  // The bytes from at_ up to filled_ are read from the file but not yet handed out.
  size_t at_ = 0, filled_ = 0;
  BIO_METHOD* method_ = nullptr;
  BIO* bio_ = nullptr;
};

// What a verifying call keeps for the certificate calls: the signer's chain as DER and the
// structures that point into it.
struct TrustState {
  // Both counts start at zero, so the state of a refused file, for which Keep is not called,
  // yields no signer.
  CRYPT_PROVIDER_DATA data{sizeof(CRYPT_PROVIDER_DATA), 0, nullptr};
  CRYPT_PROVIDER_SGNR signer{sizeof(CRYPT_PROVIDER_SGNR), 0, nullptr};
  // Each layer points into another: data to signer, signer to certs, certs to contexts, contexts
  // to infos and encoded, infos to subjects and issuers. After Keep the object must therefore not
  // be copied and its vectors must not change size.
  std::vector<std::vector<BYTE>> encoded;
  std::vector<std::vector<BYTE>> subjects;
  std::vector<std::vector<BYTE>> issuers;
  std::vector<CERT_INFO> infos;
  std::vector<CERT_CONTEXT> contexts;
  std::vector<CRYPT_PROVIDER_CERT> certs;

  // Meant to run once on an empty state, as it appends. OpenSSL puts the checked certificate first
  // in the chain, so index 0 is the signer and the root comes last.
  void Keep(STACK_OF(X509) * chain) {
    const int n = sk_X509_num(chain);
    for (int i = 0; i < n; ++i) {
      X509* cert = sk_X509_value(chain, i);
      encoded.push_back(Der(cert, i2d_X509));
      subjects.push_back(Der(X509_get_subject_name(cert), i2d_X509_NAME));
      issuers.push_back(Der(X509_get_issuer_name(cert), i2d_X509_NAME));
    }
    // The vectors are complete before anything points into them.
    infos.resize(encoded.size());
    contexts.resize(encoded.size());
    certs.resize(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
      infos[i].Subject = {static_cast<DWORD>(subjects[i].size()), subjects[i].data()};
      infos[i].Issuer = {static_cast<DWORD>(issuers[i].size()), issuers[i].data()};
      contexts[i] = {X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, encoded[i].data(), static_cast<DWORD>(encoded[i].size()),
                     &infos[i], nullptr};
      certs[i] = {sizeof(CRYPT_PROVIDER_CERT), &contexts[i]};
    }
    signer.csCertChain = static_cast<DWORD>(certs.size());
    signer.pasCertChain = certs.empty() ? nullptr : certs.data();
    data.csSigners = certs.empty() ? 0 : 1;
    data.pasSigners = certs.empty() ? nullptr : &signer;
  }

  template <class T, class Encode>
  static std::vector<BYTE> Der(T* item, Encode encode) {
    // The first call only measures. The second writes through p and moves it forward, hence a
    // pointer separate from out. An item that cannot be encoded gives an empty vector.
    const int n = encode(item, nullptr);
    std::vector<BYTE> out(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = out.data();
    if (n > 0) encode(item, &p);
    return out;
  }
};

bool HasCodeSigningUsage(X509* cert) {
  X509_check_purpose(cert, -1, 0);  // caches the extensions
  // The flag test is needed because OpenSSL reports all usages as set for a certificate without
  // the extension; here such a certificate does not count as a code signer.
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

// Judges the digest algorithm that the signer entry names. The pointers obtained here belong to
// that entry, so there is nothing to free.
bool IsSha256(CMS_SignerInfo* signerInfo) {
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(signerInfo, nullptr, nullptr, &digest, nullptr);
  if (digest == nullptr) return false;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
  return OBJ_obj2nid(oid) == NID_sha256;
}

// A missing issuer and a self-signed root that is not in the store come to the same answer: there
// is no path to a root this machine trusts.
LONG ChainError(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    default:
      return CERT_E_CHAINING;
  }
}

// The signer's certificate chained to a root of the ROOT store; the chain (as far as it was built)
// goes to `chain` for the distrust test and the caller.
LONG VerifyChain(X509* signer, STACK_OF(X509) * carried, std::unique_ptr<STACK_OF(X509), ChainFree>* chain) {
  std::unique_ptr<X509_STORE, StoreFree> roots(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!roots || !ctx) return CERT_E_CHAINING;
  // The store takes its own reference to each certificate, so the list may go away after the loop.
  for (const auto& root : plat::crypto::StoreCertificates(L"ROOT")) X509_STORE_add_cert(roots.get(), root.get());
  // The certificates carried in the block may help to build the chain, but they are not trusted
  // for being there; only the ROOT store ends a chain.
  if (X509_STORE_CTX_init(ctx.get(), roots.get(), signer, carried) != 1) return CERT_E_CHAINING;
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  // get1 hands over a chain with its own references, so it outlives ctx.
  chain->reset(X509_STORE_CTX_get1_chain(ctx.get()));
  // When no chain was built, the signer alone stands in for it, so that the distrust test still
  // has something to compare. The extra reference is the one that ChainFree will drop.
  if (!*chain) {
    chain->reset(sk_X509_new_null());
    if (*chain) {
      X509_up_ref(signer);
      sk_X509_push(chain->get(), signer);
    }
  }
  return ok ? 0 : ChainError(X509_STORE_CTX_get_error(ctx.get()));
}

// Looks at each certificate of the chain, so a disallowed issuer stops the file as much as a
// disallowed signer does. Whole certificates are compared, so a mere equality of names is not a
// match.
bool AnyDistrusted(STACK_OF(X509) * chain) {
  const auto disallowed = plat::crypto::StoreCertificates(L"Disallowed");
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    for (const auto& bad : disallowed) {
      if (X509_cmp(sk_X509_value(chain, i), bad.get()) == 0) return true;
    }
  }
  return false;
}

// The steps run from the file's form over the signature to the signer, and the first failure is
// the answer. The state is filled only after all of them have passed.
LONG VerifyFile(const WCHAR* path, TrustState* state) {
  SignedFile file(path);
  if (!file.opened()) return CRYPT_E_FILE_ERROR;
  uint64_t signedBytes = 0;
  std::vector<unsigned char> blockBytes;
  if (const LONG found = ReadBlock(file, &signedBytes, &blockBytes)) return found;
  if (signedBytes > static_cast<uint64_t>(INT_MAX)) return CRYPT_E_FILE_ERROR;

  const unsigned char* block = blockBytes.data();
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &block, static_cast<long>(blockBytes.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return TRUST_E_BAD_DIGEST;
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
  // Exactly one signer is accepted, because the chain, the verdict and the kept state all speak of
  // a single one.
  if (sk_CMS_SignerInfo_num(signerInfos) != 1 || !IsSha256(sk_CMS_SignerInfo_value(signerInfos, 0))) {
    return TRUST_E_BAD_DIGEST;
  }
  // The signature over the signed bytes; the chain is checked below against the machine's stores.
  SignedBytesSource content(file, signedBytes);
  if (content.bio() == nullptr) return TRUST_E_BAD_DIGEST;
  // CMS_BINARY keeps the content from being converted as text. No store is passed, so the chain
  // check inside CMS is switched off and left to VerifyChain. No extra certificates are passed
  // either: the signer's must be in the block.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.bio(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return TRUST_E_BAD_DIGEST;
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* signer = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  // Only the stack is ours; its certificates belong to cms, so signer stays valid while cms lives.
  sk_X509_free(signers);
  if (signer == nullptr) return TRUST_E_BAD_DIGEST;

  STACK_OF(X509)* carried = CMS_get1_certs(cms.get());
  std::unique_ptr<STACK_OF(X509), ChainFree> carriedOwner(carried);
  std::unique_ptr<STACK_OF(X509), ChainFree> chain;
  const LONG chained = VerifyChain(signer, carried, &chain);
  if (!chain) return CERT_E_CHAINING;
  // Distrust comes before the chain's own error, so a disallowed signer is reported as such even
  // if its root is unknown or it has expired.
  if (AnyDistrusted(chain.get())) return TRUST_E_EXPLICIT_DISTRUST;
  if (chained != 0) return chained;
  if (!HasCodeSigningUsage(signer)) return CERT_E_WRONG_USAGE;
  if (state != nullptr) state->Keep(chain.get());
  return 0;
}

// One X.500 value as text: quoted when a character would change the name's shape.
std::wstring QuoteValue(const std::wstring& value) {
  bool quote = value.empty() || value.front() == L' ' || value.back() == L' ';
  for (wchar_t c : value) {
    // wcschr also finds the terminator of its list, so a value with a zero character in it is
    // quoted too.
    if (std::wcschr(L",+=\"<>#;\r\n", c) != nullptr) quote = true;
  }
  if (!quote) return value;
  std::wstring out = L"\"";
  for (wchar_t c : value) {
    out += c;
    // Quotes inside the value are doubled, so a"b becomes "a""b" and the closing quote stays
    // unmistakable.
    if (c == L'"') out += L'"';
  }
  return out + L"\"";
}

std::wstring AttributeName(const ASN1_OBJECT* oid) {
  switch (OBJ_obj2nid(oid)) {
    case NID_commonName:
      return L"CN";
    case NID_organizationName:
      return L"O";
    case NID_organizationalUnitName:
      return L"OU";
    case NID_countryName:
      return L"C";
    case NID_localityName:
      return L"L";
    case NID_stateOrProvinceName:
      return L"S";
    case NID_pkcs9_emailAddress:
      return L"E";
    case NID_streetAddress:
      return L"STREET";
    case NID_serialNumber:
      return L"SERIALNUMBER";
    default: {
      char text[80];
      OBJ_obj2txt(text, sizeof(text), oid, 1);
      return L"OID." + std::wstring(text, text + std::strlen(text));
    }
  }
}

// Appends the parts to `text`. On a failure in the middle it returns false with part of the name
// already written, so the caller has to discard the text.
bool NameText(const CERT_NAME_BLOB* blob, std::wstring* text) {
  if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0) return false;
  const unsigned char* p = blob->pbData;
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(blob->cbData));
  if (name == nullptr) return false;
  bool ok = true;
  // Most specific part first, as the system shows a name.
  for (int i = X509_NAME_entry_count(name) - 1; i >= 0 && ok; --i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    std::wstring value;
    // The sign of n is tested first, because a negative length cast to size_t would be huge. On
    // failure utf8 is still null, which OPENSSL_free accepts.
    ok = n >= 0 && plat::Utf8ToWide(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)), value);
    OPENSSL_free(utf8);
    if (!text->empty()) *text += L", ";
    *text += AttributeName(X509_NAME_ENTRY_get_object(entry)) + L"=" + QuoteValue(value);
  }
  X509_NAME_free(name);
  return ok;
}

}  // namespace

// The action is checked before the data is touched. A close is answered before the file fields are
// examined, so it needs only the state handle.
extern "C" LONG WinVerifyTrust(HWND, GUID* action, void* data) {
  auto* trust = static_cast<WINTRUST_DATA*>(data);
  if (action == nullptr || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return TRUST_E_ACTION_UNKNOWN;
  if (trust == nullptr) return TRUST_E_PROVIDER_UNKNOWN;
  if (trust->dwStateAction == WTD_STATEACTION_CLOSE) {
    // Deleting null does nothing and the handle is cleared afterwards, so closing twice, or
    // without a state, does no harm.
    delete static_cast<TrustState*>(trust->hWVTStateData);
    trust->hWVTStateData = nullptr;
    return 0;
  }
  if (trust->dwUnionChoice != WTD_CHOICE_FILE || trust->pFile == nullptr || trust->pFile->pcwszFilePath == nullptr) {
    return TRUST_E_PROVIDER_UNKNOWN;
  }
  const bool keep = trust->dwStateAction == WTD_STATEACTION_VERIFY;
  // With the verify action the caller receives a state even for a refused file and must give it
  // back with a close. For other actions nothing is kept and the handle field is left as it was.
  std::unique_ptr<TrustState> state(keep ? new TrustState : nullptr);
  LONG result;
  try {
    result = VerifyFile(trust->pFile->pcwszFilePath, state.get());
  } catch (...) {
    // An exception during the check, such as a failed allocation, becomes a refusal instead of
    // passing through a C interface.
    result = TRUST_E_SUBJECT_NOT_TRUSTED;
  }
  if (keep) trust->hWVTStateData = state.release();
  return result;
}

extern "C" CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
  // The result lies inside the state, so it and all that is reached from it end with the close.
  return state == nullptr ? nullptr : &static_cast<TrustState*>(state)->data;
}

extern "C" CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signerIndex,
                                                               BOOL counterSigner, DWORD) {
  // No countersigners are kept, so a request for one gives null, like an index past the end.
  if (data == nullptr || counterSigner || signerIndex >= data->csSigners) return nullptr;
  return &data->pasSigners[signerIndex];
}

extern "C" CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex) {
  if (signer == nullptr || certIndex >= signer->csCertChain) return nullptr;
  return &signer->pasCertChain[certIndex];
}

// The count includes the terminator: a name of 10 characters needs 11. A buffer of 5 receives 4
// characters and the terminator, and the result is 5. Without a buffer the needed size is
// returned; an unreadable name gives an empty text and 1.
extern "C" DWORD CertNameToStrW(DWORD, CERT_NAME_BLOB* name, DWORD, WCHAR* text, DWORD textChars) {
  std::wstring value;
  if (!NameText(name, &value)) value.clear();
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (text == nullptr || textChars == 0) return needed;
  const size_t n = std::min<size_t>(value.size(), textChars - 1);
  std::wmemcpy(text, value.data(), n);
  text[n] = L'\0';
  return static_cast<DWORD>(n + 1);
}
