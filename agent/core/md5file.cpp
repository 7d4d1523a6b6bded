// The file side of MD5: the class's own digest of a file, stream or handle, and the digest through
// the system's cryptographic service that callers try first.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "agent/core/md5.h"
#include "agent/core/ansipath.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/crypto/cryptapi.h"

namespace {

// Files are read in pieces of a fixed size, so memory use does not grow with the file; 64 KiB keeps
// the per-call cost of the file functions small next to the digest itself on large downloads.
constexpr DWORD kPiece = 64 * 1024;

std::unique_ptr<unsigned char[]> PieceBuffer() { return std::make_unique<unsigned char[]>(kPiece); }

struct StreamCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

struct FileCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using FileHandle = std::unique_ptr<void, FileCloser>;

// The cryptographic service's context and hash, released on every path.
class ServiceHash {
 public:
  ~ServiceHash() {
    if (hash_ != 0) CryptDestroyHash(hash_);
    if (provider_ != 0) CryptReleaseContext(provider_, 0);
  }
  bool Start() {
    return CryptAcquireContextA(&provider_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
           CryptCreateHash(provider_, CALG_MD5, 0, 0, &hash_);
  }
  bool Add(const unsigned char* bytes, DWORD length) { return CryptHashData(hash_, bytes, length, 0) != FALSE; }
  bool Value(unsigned char* digest) {
    DWORD length = 16;
    return CryptGetHashParam(hash_, HP_HASHVAL, digest, &length, 0) && length == 16;
  }

 private:
  HCRYPTPROV provider_ = 0;
  HCRYPTHASH hash_ = 0;
};

// Opens a file for reading (shared for reading, sequential) and digests it through the service.
bool ServiceFileDigest(const wchar_t* path, unsigned char* digest) {
  ServiceHash hash;
  if (!hash.Start()) return false;
  FileHandle file(
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  auto piece = PieceBuffer();
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), piece.get(), kPiece, &n, nullptr)) return false;
    if (n == 0) break;
    if (!hash.Add(piece.get(), n)) return false;
  }
  unsigned char value[16];
  if (!hash.Value(value)) return false;
  std::memcpy(digest, value, sizeof(value));
  return true;
}

}  // namespace

BOOL CMd5::GetFileMd5W(const wchar_t* path, unsigned char* digest) {
  if (path == nullptr || digest == nullptr) return FALSE;
  std::unique_ptr<FILE, StreamCloser> file(_wfopen(path, L"rb"));
  if (!file) return FALSE;
  Md5Context context{};
  Md5Init(&context);
  auto piece = PieceBuffer();
  for (;;) {
    const size_t n = std::fread(piece.get(), 1, kPiece, file.get());
    if (n != 0) Md5Update(&context, piece.get(), static_cast<unsigned>(n));
    if (n < kPiece) {
      if (std::ferror(file.get())) return FALSE;
      break;
    }
  }
  Md5Final(&context);
  std::memcpy(digest, context.digest, sizeof(context.digest));
  return TRUE;
}

BOOL CMd5::GetFileMd5(const char* path, unsigned char* digest) {
  std::wstring wide;
  if (path == nullptr || digest == nullptr || !AnsiPathToWide(path, wide)) return FALSE;
  return GetFileMd5W(wide.c_str(), digest);
}

BOOL CMd5::CompareFileMd5(const char* path, const unsigned char* expected, int* equal) {
  unsigned char digest[16];
  if (expected == nullptr || equal == nullptr || !GetFileMd5(path, digest)) return FALSE;
  *equal = std::memcmp(digest, expected, sizeof(digest)) == 0 ? 1 : 0;
  return TRUE;
}

BOOL CMd5::GetFileHandleMd5(HANDLE file, unsigned char* digest) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || digest == nullptr) return FALSE;
  Md5Context context{};
  Md5Init(&context);
  auto piece = PieceBuffer();
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, piece.get(), kPiece, &n, nullptr)) return FALSE;
    if (n == 0) break;
    Md5Update(&context, piece.get(), n);
  }
  Md5Final(&context);
  std::memcpy(digest, context.digest, sizeof(context.digest));
  return TRUE;
}

BOOL CMd5::GetFileMd5CryptoApiW(const wchar_t* path, unsigned char* digest) {
  if (path == nullptr || digest == nullptr) return FALSE;
  return ServiceFileDigest(path, digest) ? TRUE : FALSE;
}

BOOL CMd5::GetFileMd5CryptoApi(const char* path, unsigned char* digest) {
  std::wstring wide;
  if (path == nullptr || digest == nullptr || !AnsiPathToWide(path, wide)) return FALSE;
  return GetFileMd5CryptoApiW(wide.c_str(), digest);
}

bool ComputeFileMd5W(const wchar_t* path, unsigned char* digest) {
  CMd5 md5;
  if (md5.GetFileMd5CryptoApiW(path, digest)) return true;
  return md5.GetFileMd5W(path, digest) != FALSE;
}

bool ComputeFileMd5(const char* path, unsigned char* digest) {
  CMd5 md5;
  if (md5.GetFileMd5CryptoApi(path, digest)) return true;
  return md5.GetFileMd5(path, digest) != FALSE;
}

bool ComputeLongPathFileMd5W(const wchar_t* path, unsigned char* digest) {
  if (path == nullptr || digest == nullptr) return false;
  // Beyond MAX_PATH the file functions want the "\\?\" form; a path that already has a "?" is
  // taken to be in that form and is left alone.
  std::wstring full = path;
  if (full.size() > MAX_PATH && full.find(L'?') == std::wstring::npos) full.insert(0, L"\\\\?\\");
  return ServiceFileDigest(full.c_str(), digest);
}
