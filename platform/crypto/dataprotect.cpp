/*
 * Encrypts data into self-describing blobs and opens them again, with random keys kept in files
 * below the sysroot's "protect" folder. Protecting picks the machine or the user key, creates it
 * on first use, and has Seal encrypt the data and authenticate everything else in the blob.
 * Unprotecting takes the choice of key from the blob itself, never creates a key, and gives out
 * data only after Seal has accepted the tag. Both return memory from LocalAlloc, which passes to
 * the caller.
 */
#include "platform/crypto/dataprotect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/hostfs.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"

namespace {

constexpr char kMagic[4] = {'D', 'P', 'B', '1'};
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Magic, key choice, nonce and description length: 4 + 1 + 12 + 4 = 21 bytes. The description, the
// cipher text and the tag follow, so 10 bytes of data without a description make a blob of 21 + 10
// + 16 = 47 bytes.
constexpr size_t kHeaderBytes = sizeof(kMagic) + 1 + kNonceBytes + 4;

// A key that wipes itself when it goes out of scope.
struct ScopeKey {
  unsigned char bytes[kKeyBytes] = {};
  // A plain memset just before the object's end could be optimized away; OPENSSL_cleanse is not.
  ~ScopeKey() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool KeyFolder(std::string& folder) {
  const auto root = plat::SysrootDir();
  if (!root) return false;
  folder = *root + "/protect";
  return true;
}

std::string KeyFile(const std::string& folder, bool machine) {
  if (machine) return folder + "/machine.key";
  return folder + "/user-" + plat::WideToUtf8Lossy(plat::kCurrentUserSid) + ".key";
}

// Reads a key file. The error is ERROR_FILE_NOT_FOUND when there is none, NTE_BAD_KEY_STATE for
// one that is not a key of ours or that others than its owner may read.
DWORD ReadKey(const std::string& path, ScopeKey& key) {
  plat::HostFs& fs = plat::GetHostFs();
  // O_NOFOLLOW makes a symbolic link in the key's place fail with an error other than ENOENT, so
  // it counts as a bad key and not as a missing one.
  const int fd = fs.Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : NTE_BAD_KEY_STATE;
  struct stat st;
  DWORD error = NTE_BAD_KEY_STATE;
  // The checks use the open descriptor, so they hold for the very file that is read. Mode 0600
  // passes, while 0640 fails the 077 mask; a short read also leaves the error set.
  if (fs.FStat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
      st.st_size == static_cast<off_t>(kKeyBytes) &&
      fs.Read(fd, key.bytes, kKeyBytes) == static_cast<ssize_t>(kKeyBytes)) {
    error = ERROR_SUCCESS;
  }
  fs.Close(fd);
  return error;
}

// Writes a new random key under a lock, so that two processes protecting at once for the first
// time agree on one key; readers see no key or the whole key (the file is renamed into place).
DWORD CreateKey(const std::string& folder, const std::string& path, ScopeKey& key) {
  plat::HostFs& fs = plat::GetHostFs();
  // A folder that is already there is the normal case after the first key.
  if (fs.MkDir(folder, 0700) != 0 && errno != EEXIST) return static_cast<DWORD>(plat::ErrnoToWinError(errno));
  const int lock = fs.Open(folder + "/.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return static_cast<DWORD>(plat::ErrnoToWinError(errno));
  fs.Lock(lock, LOCK_EX);
  // Looks again now that the lock is held, since another process may have made the key after the
  // caller's own ReadKey. Only a missing file leads to a new key: replacing an existing one would
  // make every blob sealed with it unreadable.
  DWORD error = ReadKey(path, key);
  if (error == ERROR_FILE_NOT_FOUND) {
    error = ERROR_SUCCESS;
    const std::string temp = path + ".new";
    const int fd = fs.Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || RAND_bytes(key.bytes, kKeyBytes) != 1) {
      error = fd < 0 ? static_cast<DWORD>(plat::ErrnoToWinError(errno)) : ERROR_INTERNAL_ERROR;
    } else if (fs.Write(fd, key.bytes, kKeyBytes) != static_cast<ssize_t>(kKeyBytes) || fs.Sync(fd) != 0) {
      error = static_cast<DWORD>(plat::ErrnoToWinError(errno));
    }
    if (fd >= 0) fs.Close(fd);
    // The bytes were synced before this rename, so the final name is not given to a file whose
    // content has yet to reach the disk.
    if (error == ERROR_SUCCESS && fs.Rename(temp, path) != 0) error = static_cast<DWORD>(plat::ErrnoToWinError(errno));
    if (error != ERROR_SUCCESS) fs.Unlink(temp);
  }
  fs.Lock(lock, LOCK_UN);
  fs.Close(lock);
  return error;
}

// Lowest byte first whatever the host's byte order: 300 (0x12C) is stored as 2C 01 00 00.
void PutLe32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetLe32(const unsigned char* p) {
  // Each byte is widened before its shift, because a byte of 0x80 or more moved up by 24 would not
  // fit a signed int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-GCM over `data` with the header and the entropy as authenticated data. Encrypting fills
// `tag`; decrypting checks it. False on any failure, including a tag that does not match.
bool Seal(bool encrypt, const ScopeKey& key, const unsigned char* nonce, const std::vector<unsigned char>& header,
          const DATA_BLOB* entropy, const unsigned char* data, size_t length, unsigned char* result,
          unsigned char* tag) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce, encrypt ? 1 : 0) != 1) {
    return false;
  }
  int n = 0;
  // A null output pointer tells OpenSSL that the bytes are authenticated only. Header and entropy
  // must go in before the data and in the same order both ways, or the tag will not match. Null
  // and empty entropy are equivalent.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &n, header.data(), static_cast<int>(header.size())) != 1) return false;
  if (entropy != nullptr && entropy->cbData > 0 &&
      EVP_CipherUpdate(ctx.get(), nullptr, &n, entropy->pbData, static_cast<int>(entropy->cbData)) != 1) {
    return false;
  }
  // When decrypting, this writes plain text before the tag has been checked, so a caller must
  // discard the result if Seal returns false.
  if (length > 0 && EVP_CipherUpdate(ctx.get(), result, &n, data, static_cast<int>(length)) != 1) return false;
  // The expected tag has to be set before the final call, which does the comparison; when
  // encrypting, the tag exists only after that call.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), result + length, &n) != 1) return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
}

BYTE* CopyToLocal(const unsigned char* data, size_t length) {
  // Asks for at least one byte, so empty data still gets a real pointer and null means only that
  // the allocation failed.
  auto* p = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, length == 0 ? 1 : length));
  if (p != nullptr && length > 0) std::memcpy(p, data, length);
  return p;
}

}  // namespace

extern "C" BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, void* /*reserved*/,
                                 CRYPTPROTECT_PROMPTSTRUCT* /*prompt*/, DWORD flags, DATA_BLOB* out) {
  if (in == nullptr || out == nullptr || (in->cbData > 0 && in->pbData == nullptr) ||
      (entropy != nullptr && entropy->cbData > 0 && entropy->pbData == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::string descriptionBytes;
  if (description != nullptr && !plat::WideToUtf16le(description, descriptionBytes)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // This is the one flag looked at; the others have no effect.
  const bool machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
  std::string folder;
  if (!KeyFolder(folder)) return Fail(ERROR_PATH_NOT_FOUND);
  ScopeKey key;
  const std::string path = KeyFile(folder, machine);
  DWORD error = ReadKey(path, key);
  // Any other error, such as a key file with the wrong size or mode, is returned to the caller and
  // the file stays as it is.
  if (error == ERROR_FILE_NOT_FOUND) error = CreateKey(folder, path, key);
  if (error != ERROR_SUCCESS) return Fail(error);

  // The blob is laid out in one buffer of its final size: header, description, cipher text, tag.
  unsigned char nonce[kNonceBytes];
  // A fresh nonce for each blob is essential, as GCM loses its protection when a nonce repeats
  // under the same key.
  if (RAND_bytes(nonce, kNonceBytes) != 1) return Fail(ERROR_INTERNAL_ERROR);
  // Offset of the cipher text: a three-character description takes 6 bytes in UTF-16, which puts
  // it at 21 + 6 = 27.
  const size_t at = kHeaderBytes + descriptionBytes.size();
  std::vector<unsigned char> blob(at + in->cbData + kTagBytes);
  std::memcpy(blob.data(), kMagic, sizeof(kMagic));
  blob[4] = machine ? 1 : 0;
  std::memcpy(blob.data() + 5, nonce, kNonceBytes);
  PutLe32(blob.data() + 5 + kNonceBytes, static_cast<uint32_t>(descriptionBytes.size()));
  std::memcpy(blob.data() + kHeaderBytes, descriptionBytes.data(), descriptionBytes.size());
  // Covers the description too, which is stored readable: a change to it, the key choice or the
  // nonce makes unprotecting fail.
  const std::vector<unsigned char> header(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(at));
  if (!Seal(true, key, nonce, header, entropy, in->pbData, in->cbData, blob.data() + at,
            blob.data() + at + in->cbData)) {
    return Fail(ERROR_INTERNAL_ERROR);
  }
  out->pbData = CopyToLocal(blob.data(), blob.size());
  if (out->pbData == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  out->cbData = static_cast<DWORD>(blob.size());
  return TRUE;
}

extern "C" BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, void* /*reserved*/,
                                   CRYPTPROTECT_PROMPTSTRUCT* /*prompt*/, DWORD /*flags*/, DATA_BLOB* out) {
  if (in == nullptr || out == nullptr || (in->cbData > 0 && in->pbData == nullptr) ||
      (entropy != nullptr && entropy->cbData > 0 && entropy->pbData == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const unsigned char* p = in->pbData;
  const size_t size = in->cbData;
  // The shortest blob has no description and no data, 21 + 16 = 37 bytes. Checking the size first
  // keeps the reads below in bounds and the subtractions from wrapping.
  if (size < kHeaderBytes + kTagBytes || std::memcmp(p, kMagic, sizeof(kMagic)) != 0 || p[4] > 1) {
    return Fail(ERROR_INVALID_DATA);
  }
  const bool machine = p[4] == 1;
  const unsigned char* nonce = p + 5;
  const size_t descriptionLength = GetLe32(p + 5 + kNonceBytes);
  // UTF-16 needs an even number of bytes. The limit is what remains after header and tag: a
  // 60-byte blob leaves 23, so 22 is accepted, with one byte of data, and 24 is refused.
  if (descriptionLength % 2 != 0 || descriptionLength > size - kHeaderBytes - kTagBytes) {
    return Fail(ERROR_INVALID_DATA);
  }
  const size_t at = kHeaderBytes + descriptionLength;
  const size_t length = size - at - kTagBytes;
  std::string folder;
  if (!KeyFolder(folder)) return Fail(ERROR_PATH_NOT_FOUND);
  ScopeKey key;
  // A missing key is an error here, since a newly made one could not open a blob sealed earlier.
  if (ReadKey(KeyFile(folder, machine), key) != ERROR_SUCCESS) return Fail(NTE_BAD_KEY_STATE);

  const std::vector<unsigned char> header(p, p + at);
  // The extra byte gives Seal a valid output pointer even when the blob holds no data.
  std::vector<unsigned char> plain(length + 1);
  unsigned char tag[kTagBytes];
  std::memcpy(tag, p + at + length, kTagBytes);
  const bool opened = Seal(false, key, nonce, header, entropy, p + at, length, plain.data(), tag);
  if (!opened) {
    // Seal may have written unauthenticated plain text here before it failed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(ERROR_INVALID_DATA);
  }
  std::wstring text;
  if (description != nullptr) {
    if (!plat::Utf16leToWide(std::string_view(reinterpret_cast<const char*>(p + kHeaderBytes), descriptionLength),
                             text)) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return Fail(ERROR_INVALID_DATA);
    }
    *description = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, (text.size() + 1) * sizeof(WCHAR)));
    if (*description == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    // Copies no terminator; the zeroed allocation, one character longer than the text, supplies
    // it.
    text.copy(*description, text.size());
  }
  out->pbData = CopyToLocal(plain.data(), length);
  // Wiped before the allocation is checked, so that success and failure both clear the working
  // copy.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (out->pbData == nullptr) {
    // LocalFree returns null on success, so this both releases the description and resets the
    // caller's pointer.
    if (description != nullptr) *description = static_cast<LPWSTR>(LocalFree(*description));
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  out->cbData = static_cast<DWORD>(length);
  return TRUE;
}
