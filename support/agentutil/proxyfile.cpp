// The proxy file acclpxst.dat in the root folder: the proxy record protected for this machine.
// A write replaces the file whole or leaves it as it was; the older unprotected form is still read
// and is then stored again in the protected form.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/base/files.h"
#include "platform/base/process_ids.h"
#include "platform/crypto/dataprotect.h"
#include "platform/security/security.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/guard.h"
#include "support/agentutil/proxy_record.h"
#include "support/agentutil/settings.h"

namespace {

using namespace agentutil;

constexpr wchar_t kProxyFile[] = L"acclpxst.dat";
// Far more than a protected record takes; anything larger is not one and is not read in.
constexpr DWORD kMaxFileBytes = 64 * 1024;

// Wipes the bytes of a record, protected or not, once they have served.
struct Wiped {
  std::vector<unsigned char> bytes;
  ~Wiped() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  bool secret = false;
  ~LocalBlob() {
    if (secret && blob.pbData != nullptr) explicit_bzero(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

struct FileHandle {
  HANDLE h;
  explicit FileHandle(HANDLE handle) : h(handle) {}
  ~FileHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool Close() {
    const bool ok = CloseHandle(h) != FALSE;
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
};

bool ProxyFilePath(std::wstring& path) {
  wchar_t root[MAX_PATH] = {};
  return GetClientAgentRootDir(root, MAX_PATH) && JoinPath(root, kProxyFile, path);
}

// A temporary name beside the file, of this process and call.
bool TemporaryPath(const std::wstring& path, std::wstring& temp) {
  static std::atomic<unsigned> counter{0};
  temp = path + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(counter++) + L".tmp";
  return temp.size() + 1 <= MAX_PATH;
}

bool WriteAll(HANDLE file, const BYTE* data, DWORD length) {
  while (length > 0) {
    DWORD written = 0;
    if (!WriteFile(file, data, length, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

// Protects the record's image and puts it in place through a temporary file and a rename, so that
// a failure at any step leaves the previous file whole.
bool StoreImage(const std::wstring& path, const ProxyImage& image) {
  Wiped plain{std::vector<unsigned char>(image.begin(), image.end())};
  DATA_BLOB in{static_cast<DWORD>(plain.bytes.size()), plain.bytes.data()};
  LocalBlob sealed;
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN,
                        &sealed.blob)) {
    return false;
  }
  std::wstring temp;
  if (!TemporaryPath(path, temp)) return false;
  FileHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.h == INVALID_HANDLE_VALUE) return false;
  const bool written = WriteAll(file.h, sealed.blob.pbData, sealed.blob.cbData) && FlushFileBuffers(file.h);
  const bool closed = file.Close();
  if (written && closed &&
      MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileW(temp.c_str());
  return false;
}

bool ReadWhole(const std::wstring& path, Wiped& content) {
  FileHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.h, &size) || size.QuadPart < 0 || size.QuadPart > kMaxFileBytes) return false;
  content.bytes.assign(static_cast<size_t>(size.QuadPart), 0);
  DWORD done = 0;
  while (done < content.bytes.size()) {
    DWORD n = 0;
    if (!ReadFile(file.h, content.bytes.data() + done, static_cast<DWORD>(content.bytes.size() - done), &n, nullptr) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

// The record's image from the file's content: the older form is exactly one record long and only
// swapped; anything else must open as a protected record of exactly that length.
bool ImageOfContent(Wiped& content, ProxyImage& image, bool& legacy) {
  legacy = content.bytes.size() == CLIENT_PROXY_RECORD_SIZE;
  if (legacy) {
    SwapNibbles(content.bytes.data(), content.bytes.size());
    std::copy(content.bytes.begin(), content.bytes.end(), image.begin());
    return true;
  }
  DATA_BLOB in{static_cast<DWORD>(content.bytes.size()), content.bytes.data()};
  LocalBlob opened;
  opened.secret = true;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &opened.blob) ||
      opened.blob.cbData != CLIENT_PROXY_RECORD_SIZE) {
    return false;
  }
  std::copy(opened.blob.pbData, opened.blob.pbData + CLIENT_PROXY_RECORD_SIZE, image.begin());
  return true;
}

}  // namespace

AGENTUTIL_API bool WriteProxySettings(const CLIENT_PROXY_SETTINGS* settings) {
  return Guard([&] {
    std::wstring path;
    if (settings == nullptr || !ProxyFilePath(path)) return false;
    ProxyImage image;
    const bool ok = EncodeProxyRecord(*settings, image) && StoreImage(path, image);
    explicit_bzero(image.data(), image.size());
    return ok;
  });
}

AGENTUTIL_API bool ReadProxySettings(CLIENT_PROXY_SETTINGS* settings) {
  return Guard([&] {
    std::wstring path;
    if (settings == nullptr || !ProxyFilePath(path)) return false;
    Wiped content;
    ProxyImage image;
    bool legacy = false;
    CLIENT_PROXY_SETTINGS record{};
    const bool ok =
        ReadWhole(path, content) && ImageOfContent(content, image, legacy) && DecodeProxyRecord(image, record);
    if (ok) {
      // The older form keeps the password readable in the file: store it protected from now on.
      // The record was read either way, so a failed rewrite leaves the old file and is tried again
      // at the next read.
      if (legacy) StoreImage(path, image);
      *settings = record;
    }
    explicit_bzero(image.data(), image.size());
    explicit_bzero(&record, sizeof(record));
    return ok;
  });
}
