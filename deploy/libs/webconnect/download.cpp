// Downloads to a local file through filestub, in blocks of 1024 bytes.
#include <string>

#include "deploy/libs/filestub/filestub.h"
#include "deploy/libs/webconnect/webconnect_internal.h"
#include "platform/base/files.h"

using webconnect::ParsedUrl;

namespace webconnect {
// Both are defined in inet.cpp; a parameter changed there has to be changed here too, or the
// library no longer links.
HINTERNET Connect(const ParsedUrl& url, HINTERNET* session, LPCWSTR proxyServer, INTERNET_PORT proxyPort, LPCWSTR user,
                  LPCWSTR password);
HINTERNET OpenRequest(HINTERNET connection, LPCWSTR object, BOOL secure, LPCWSTR user, LPCWSTR password, DWORD* error);
}  // namespace webconnect

namespace {

constexpr DWORD kBlock = 1024;
constexpr int kAnsiPathBytes = 2048;

// The local file, made empty through filestub; deleted again unless the download succeeds.
class LocalFile {
 public:
  explicit LocalFile(LPCWSTR path) {
    // A path that is null or cannot be converted leaves file_ invalid, which callers see through
    // Open().
    if (path == nullptr || webconnect::WideToAnsiString(path, path_, kAnsiPathBytes) == 0) return;
    // The flags below name no truncation; removing the old file first is what gets rid of its
    // contents. It is gone even if the download fails later.
    my_unlink(path_);
    file_ = my_open_create(path_, FS_O_BINARY | FS_O_CREAT | FS_O_RDWR, FS_S_IREAD | FS_S_IWRITE);
  }
  // Only closes the file: a failing path has to call Delete itself.
  ~LocalFile() { Close(); }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  bool Open() const { return file_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return file_; }
  void Close() {
    if (file_ != INVALID_HANDLE_VALUE) my_close(file_);
    // Marks the file as closed, so that Close can run again from Delete and the destructor.
    file_ = INVALID_HANDLE_VALUE;
  }
  void Delete() {
    // Windows normally refuses to delete a file that is still open, so the handle goes first.
    Close();
    my_unlink(path_);
  }

 private:
  char path_[kAnsiPathBytes] = {};
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Copies the body into the file; the result code and the bytes written.
DWORD CopyBody(HINTERNET request, LocalFile& local, DWORD& written) {
  char block[kBlock];
  written = 0;
  for (;;) {
    DWORD read = 0;
    if (!InternetReadFile(request, block, kBlock, &read)) return WEBCONNECT_FAILED;
    // A successful read of 0 bytes marks the end of the body. A body of 2500 bytes may arrive as
    // 1024, 1024, 452 and then 0.
    if (read == 0) return WEBCONNECT_OK;
    // A short write, as on a full disk, counts as a failure of the local file.
    if (my_write(local.handle(), block, read) != read) return WEBCONNECT_LOCAL_FILE;
    written += read;
  }
}

struct Handles {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  ~Handles() {
    // Children are closed before their parents; CloseInetHandle skips null, so a partly built set
    // is fine.
    CloseInetHandle(&request);
    CloseInetHandle(&connection);
    CloseInetHandle(&session);
  }
};

// The caller's proxy and credentials, the system's configured proxy settings, or no proxy at all.
enum class Access { kGiven, kPreconfigured, kDirect };

DWORD Download(LPCWSTR url, LPCWSTR localPath, LPCWSTR proxyServer, INTERNET_PORT proxyPort, LPCWSTR user,
               LPCWSTR password, Access access) {
  ParsedUrl parsed;
  // Parsing comes first, so that a bad URL leaves an existing local file untouched.
  if (!webconnect::ParseUrl(url, parsed)) return WEBCONNECT_FAILED;
  if (parsed.service == webconnect::kServiceFile) {
    // A file URL needs no connection; FALSE lets the copy replace an existing file.
    return CopyFileW(parsed.object.c_str(), localPath, FALSE) ? WEBCONNECT_OK : WEBCONNECT_LOCAL_FILE;
  }
  // The file is created before anything is sent, so an unusable path is reported without network
  // traffic. From here on each failure deletes the file.
  LocalFile local(localPath);
  if (!local.Open()) return WEBCONNECT_LOCAL_FILE;
  Handles h;
  const bool secure = parsed.service == webconnect::kServiceHttps;
  if (access == Access::kGiven) {
    const bool viaProxy = proxyServer != nullptr && *proxyServer != L'\0';
    h.connection = webconnect::Connect(parsed, &h.session, viaProxy ? proxyServer : nullptr, viaProxy ? proxyPort : 0,
                                       user, password);
  } else {
    h.session =
        InternetOpenW(webconnect::kAgentName,
                      access == Access::kPreconfigured ? INTERNET_OPEN_TYPE_PRECONFIG : INTERNET_OPEN_TYPE_DIRECT,
                      nullptr, nullptr, 0);
    if (h.session != nullptr) {
      DWORD timeout = 10000;
      InternetSetOptionW(h.session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
      h.connection = InternetConnectW(h.session, parsed.server.c_str(), parsed.port, nullptr, nullptr,
                                      INTERNET_SERVICE_HTTP, 0, 0);
    }
    // Only kGiven uses credentials; OpenRequest turns these nulls into empty texts.
    user = nullptr;
    password = nullptr;
  }
  if (h.connection == nullptr) {
    local.Delete();
    return WEBCONNECT_FAILED;
  }
  DWORD error = 0;
  h.request = webconnect::OpenRequest(h.connection, parsed.object.c_str(), secure, user, password, &error);
  if (h.request == nullptr) {
    local.Delete();
    return WEBCONNECT_FAILED;
  }
  // Fails when the answer has no Last-Modified header; the body is then not read at all.
  if (!GetFileInfo(h.request, nullptr, nullptr)) {
    local.Delete();
    return WEBCONNECT_NO_FILE_INFO;
  }
  DWORD written = 0;
  const DWORD result = CopyBody(h.request, local, written);
  local.Close();
  if (result != WEBCONNECT_OK) local.Delete();
  return result;
}

}  // namespace

// Works on a request the caller has opened and still has to close.
WEBCONNECT_API DWORD DownloadFile(HINTERNET request, LPCWSTR localPath) {
  if (request == nullptr) return WEBCONNECT_FAILED;
  LocalFile local(localPath);
  if (!local.Open()) return WEBCONNECT_LOCAL_FILE;
  DWORD expected = 0;
  if (!GetFileInfo(request, &expected, nullptr)) {
    local.Delete();
    return WEBCONNECT_NO_FILE_INFO;
  }
  DWORD written = 0;
  DWORD result = CopyBody(request, local, written);
  local.Close();
  // 0xFFFFFFFF is GetFileInfo's mark for "no length announced". Otherwise the sizes must agree:
  // 5000 announced and 4096 written is a failure, and the file is deleted.
  if (result == WEBCONNECT_OK && expected != 0xFFFFFFFFu && expected != written) result = WEBCONNECT_FAILED;
  if (result != WEBCONNECT_OK) local.Delete();
  return result;
}

WEBCONNECT_API DWORD DownloadFileEx(LPCWSTR url, LPCWSTR localFile, LPCWSTR proxyServer, INTERNET_PORT proxyPort,
                                    LPCWSTR user, LPCWSTR password) {
  return Download(url, localFile, proxyServer, proxyPort, user, password, Access::kGiven);
}

WEBCONNECT_API DWORD VZAC3DownloadFileEx(LPCWSTR url, LPCWSTR localFile, DWORD preconfigured) {
  // Only the low byte counts: 1 selects the preconfigured access, 0x100 the direct one.
  return Download(url, localFile, nullptr, 0, nullptr, nullptr,
                  (preconfigured & 0xFFu) != 0 ? Access::kPreconfigured : Access::kDirect);
}
