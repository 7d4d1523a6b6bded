// The handle queries and closing calls, the whole-file download, the connection test and
// send-and-receive.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "deploy/libs/webfetch/webfetch.h"
#include "deploy/libs/webfetch/webfetch_internal.h"
#include "platform/base/files.h"
#include "platform/base/handles.h"
#include "platform/base/scope_guard.h"
#include "platform/base/textconv.h"

namespace webfetch {
namespace {

constexpr DWORD kBlockBytes = 32768;
// Bytes kept from an earlier download come from the local temporary file: read in large pieces they
// reach the caller's file with far fewer calls (the same bytes, in the same order).
constexpr DWORD kKeptBlockBytes = 256u << 10;
constexpr size_t kMaxAnswerBytes = 4095;

// Session, connection and request of one exchange, closed together.
struct Exchange {
  void* session = nullptr;
  void* connection = nullptr;
  HINTERNET request = nullptr;
  ~Exchange() {
    if (request != nullptr) InternetCloseHandle(request);
    VZCloseInetHandle(&connection);
    VZCloseInetHandle(&session);
  }
};

// Writes the local file on a thread of its own when a download goes on from kept bytes: first the
// kept bytes, copied from the temporary file inside the system, then the body's further blocks in
// the order they came. Receiving the rest thus overlaps copying what was kept instead of waiting
// for it. The blocks waiting to be written are bounded; the receiver waits while they fill the bound.
class KeptThenRestWriter {
 public:
  // `local` is the caller's open local file, empty; it is closed for the copy and opened again, and
  // the caller's handle is the new one once the writer is gone.
  KeptThenRestWriter(const std::wstring& tempPath, const WCHAR* localFile, HANDLE& local, uint64_t kept)
      : tempPath_(tempPath), localFile_(localFile), local_(local), kept_(kept), thread_([this] { Run(); }) {}
  ~KeptThenRestWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      failed_ = failed_ || !finished_;  // given up: whatever is still queued is never written
    }
    changed_.notify_all();
    thread_.join();
  }
  KeptThenRestWriter(const KeptThenRestWriter&) = delete;
  KeptThenRestWriter& operator=(const KeptThenRestWriter&) = delete;

  // A buffer of `bytes` for the next block (one written before, when there is one).
  std::vector<char> Buffer(size_t bytes) {
    std::vector<char> block;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    block.resize(bytes);
    return block;
  }

  // Queues the body's next block (its first `bytes` bytes); false once writing has failed.
  bool Put(std::vector<char> block, DWORD bytes) {
    block.resize(bytes);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || queuedBytes_ < kMaxQueuedBytes; });
    if (failed_) return false;
    queuedBytes_ += bytes;
    queue_.push_back(std::move(block));
    const bool wake = queuedBytes_ >= kBatchBytes;
    lock.unlock();
    if (wake) changed_.notify_all();
    return true;
  }

  // Waits until everything queued is written; false when any of it could not be.
  bool Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_ = true;
    ended_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return idle_; });
    return !failed_;
  }

 private:
  static constexpr size_t kMaxQueuedBytes = 32u << 20;
  // The thread writes what has queued up in batches of at least this much, or at the end.
  static constexpr size_t kBatchBytes = 1u << 20;

  // The kept bytes into the local file, which is then cut at their end: the temporary file grows
  // meanwhile, and what the copy took beyond the kept bytes comes again as queued blocks.
  bool CopyKept() {
    CloseHandle(local_);
    local_ = INVALID_HANDLE_VALUE;
    // Still empty: made anew by the copy rather than truncated, which on some file systems would
    // push the copied bytes to the disk as the file closes.
    DeleteFileW(localFile_);
    if (!CopyFileW(tempPath_.c_str(), localFile_, FALSE)) return false;
    local_ = CreateFileW(localFile_, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(kept_);
    LARGE_INTEGER size{};
    return local_ != INVALID_HANDLE_VALUE && GetFileSizeEx(local_, &size) &&
           static_cast<uint64_t>(size.QuadPart) >= kept_ && SetFilePointerEx(local_, at, nullptr, FILE_BEGIN) &&
           SetEndOfFile(local_);
  }

  bool WriteAll(const std::vector<char>& block) {
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(block.size());
    return WriteFile(local_, block.data(), bytes, &written, nullptr) && written == bytes;
  }

  void Run() {
    bool ok = CopyKept();
    std::deque<std::vector<char>> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!ok) failed_ = true;
      changed_.wait(lock, [&] { return failed_ || ended_ || queuedBytes_ >= kBatchBytes; });
      if (failed_ || queue_.empty()) break;
      batch.swap(queue_);
      lock.unlock();
      size_t written = 0;
      for (const auto& block : batch) {
        ok = ok && WriteAll(block);
        written += block.size();
      }
      lock.lock();
      queuedBytes_ -= written;
      for (auto& block : batch) spare_.push_back(std::move(block));
      batch.clear();
      changed_.notify_all();
    }
    idle_ = true;
    lock.unlock();
    changed_.notify_all();
  }

  const std::wstring tempPath_;
  const WCHAR* const localFile_;
  HANDLE& local_;
  const uint64_t kept_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;
  size_t queuedBytes_ = 0;
  bool ended_ = false;     // no block comes any more
  bool finished_ = false;  // ended, every queued block wanted
  bool failed_ = false;
  bool idle_ = false;  // the thread has stopped writing
  std::thread thread_;
};

// Bytes kept from an earlier download that can reach the local file ahead of the rest: the request
// then goes on from the first byte not kept, as it would once it had handed the kept ones over, and
// the writer copies them from the temporary file. Null, changing nothing, when there is nothing to
// hand over this way.
std::unique_ptr<KeptThenRestWriter> HandOverKept(const InetRequest& request, const WCHAR* localFile, HANDLE& local,
                                                 uint64_t& total) {
  if (!request.localData || request.localState == 0 || request.tempFile == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER zero{};
  LARGE_INTEGER here{};
  LARGE_INTEGER size{};
  if (!SetFilePointerEx(request.tempFile, zero, &here, FILE_CURRENT) || here.QuadPart != 0 ||
      !GetFileSizeEx(request.tempFile, &size)) {
    return nullptr;
  }
  const uint64_t kept = request.localState == 1 ? static_cast<uint64_t>(size.QuadPart) : request.offset;
  std::wstring tempPath;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(kept);
  if (kept == 0 || kept > static_cast<uint64_t>(size.QuadPart) || !FolderFile(request.record.tempName, tempPath) ||
      !SetFilePointerEx(request.tempFile, at, nullptr, FILE_BEGIN)) {
    return nullptr;
  }
  try {
    auto writer = std::make_unique<KeptThenRestWriter>(tempPath, localFile, local, kept);
    total = kept;
    return writer;
  } catch (const std::system_error&) {
    // No thread to write with: the kept bytes are read through the request as they would be.
    SetFilePointerEx(request.tempFile, zero, nullptr, FILE_BEGIN);
    return nullptr;
  }
}

const WCHAR* ProxyOrNull(const WCHAR* proxy, WORD& port) {
  if (proxy != nullptr && *proxy != L'\0') return proxy;
  port = 0;
  return nullptr;
}

DWORD Download(const WCHAR* url, const WCHAR* localFile, int accessFlag, int resume, const WCHAR* proxyServer,
               WORD proxyPort, const WCHAR* user, const WCHAR* password) {
  UrlParts parts;
  if (url == nullptr || localFile == nullptr || *url == L'\0' || *localFile == L'\0' ||
      std::wcslen(localFile) > MAX_PATH - 1 || !ParseUrl(url, parts)) {
    return 0;
  }
  if (parts.scheme == INTERNET_SCHEME_FILE) {
    return CopyFileW(parts.path.c_str(), localFile, FALSE) ? VZ_DOWNLOAD_OK : VZ_DOWNLOAD_WRITE_FAILED;
  }
  DeleteFolderFile(localFile);
  HANDLE local = CreateFileW(localFile, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (local == INVALID_HANDLE_VALUE) return 0;
  DWORD result = VZ_DOWNLOAD_OK;
  uint64_t total = 0;
  DWORD size = 0;
  bool sizeKnown = false;
  {
    ScopeGuard closeLocal([&] { CloseHandle(local); });
    Exchange exchange;
    proxyServer = ProxyOrNull(proxyServer, proxyPort);
    exchange.connection =
        VZOpenInetConnection(url, &exchange.session, accessFlag, proxyServer, proxyPort, user, password);
    void* request =
        exchange.connection == nullptr
            ? nullptr
            : VZOpenInetFile2(exchange.connection, url, parts.scheme == INTERNET_SCHEME_HTTPS, user, password, resume);
    if (request == nullptr) {
      result = 0;
    } else {
      sizeKnown = VZGetFileSize(request, &size) != FALSE;
      const auto* kept = static_cast<const InetRequest*>(request);
      std::unique_ptr<char[]> block(new char[kKeptBlockBytes]);
      std::unique_ptr<KeptThenRestWriter> writer = HandOverKept(*kept, localFile, local, total);
      while (result == VZ_DOWNLOAD_OK) {
        // What was written so far is where the temporary file stands while it still holds kept bytes.
        const bool fromKept = kept->localData && kept->localState != 0 && total < kept->offset;
        const DWORD want = fromKept ? kKeptBlockBytes : kBlockBytes;
        std::vector<char> chunk = writer != nullptr ? writer->Buffer(want) : std::vector<char>();
        char* into = writer != nullptr ? chunk.data() : block.get();
        DWORD n = 0;
        if (!VZInetReadFile(request, into, want, &n)) {
          result = VZ_DOWNLOAD_READ_FAILED;
          break;
        }
        if (n == 0) break;
        DWORD written = 0;
        if (writer != nullptr ? !writer->Put(std::move(chunk), n)
                              : !WriteFile(local, block.get(), n, &written, nullptr) || written != n) {
          result = VZ_DOWNLOAD_WRITE_FAILED;
          break;
        }
        total += n;
        if (sizeKnown && total >= size) break;
      }
      if (writer != nullptr && result == VZ_DOWNLOAD_OK && !writer->Finish()) result = VZ_DOWNLOAD_WRITE_FAILED;
      writer.reset();
      VZCloseInetHandle(&request);
    }
  }
  if (result == VZ_DOWNLOAD_OK && sizeKnown && total != size) result = VZ_DOWNLOAD_READ_FAILED;
  if (result != VZ_DOWNLOAD_OK) DeleteFolderFile(localFile);
  return result;
}

DWORD ConnectionError(DWORD lastError) {
  if (lastError == 404) return VZ_CONNECTION_NOT_FOUND;
  if (lastError == 500 || lastError == 503) return VZ_CONNECTION_SERVER_DOWN;
  return VZ_CONNECTION_FAILED;
}

bool ConnectionOn(const WCHAR* url, DWORD flags, DWORD* error, const WCHAR* proxyServer, WORD proxyPort,
                  const WCHAR* user, const WCHAR* password) {
  UrlParts parts;
  if (url == nullptr || !ParseUrl(url, parts)) return false;
  Exchange exchange;
  proxyServer = ProxyOrNull(proxyServer, proxyPort);
  exchange.connection =
      OpenConnection(url, &exchange.session, (flags & 1) != 0 ? 0 : 1, proxyServer, proxyPort, user, password);
  if (exchange.connection == nullptr) return false;
  auto* connection = static_cast<InetConnection*>(exchange.connection);
  exchange.request = OpenHttpRequest(connection->handle, parts.path, parts.scheme == INTERNET_SCHEME_HTTPS);
  if (exchange.request != nullptr &&
      SendWithRetries(exchange.request, user != nullptr ? user : L"", password != nullptr ? password : L"", false)) {
    return true;
  }
  if (error != nullptr) *error = ConnectionError(State().lastError);
  return false;
}

// The answer's bytes, read in the pieces the server makes available; false past 4095 of them.
bool ReadAnswer(HINTERNET request, std::string& answer) {
  for (;;) {
    DWORD available = 0;
    if (!InternetQueryDataAvailable(request, &available, 0, 0)) {
      SetLastFailure(GetLastError());
      return false;
    }
    if (available == 0) return true;
    if (available > kMaxAnswerBytes || answer.size() + available > kMaxAnswerBytes) return false;
    char piece[kMaxAnswerBytes + 1];
    DWORD n = 0;
    if (!InternetReadFile(request, piece, available, &n)) {
      SetLastFailure(GetLastError());
      return false;
    }
    piece[n] = '\0';
    answer += piece;  // as text: a zero ends what counts of the piece
  }
}

bool SendAndReceive(const WCHAR* url, WCHAR* answer, DWORD answerChars, DWORD flags, int scramble,
                    const WCHAR* proxyServer, WORD proxyPort, const WCHAR* user, const WCHAR* password) {
  SetQueryKey(ConfiguredQueryKey());
  UrlParts parts;
  if (url == nullptr || answer == nullptr || answerChars == 0 || !ParseUrl(url, parts)) return false;
  const std::wstring userText = user != nullptr ? user : L"";
  const std::wstring passwordText = password != nullptr ? password : L"";
  if (userText.size() > 259 || passwordText.size() > 259) return false;
  Exchange exchange;
  proxyServer = ProxyOrNull(proxyServer, proxyPort);
  exchange.connection =
      OpenConnection(url, &exchange.session, (flags & 1) != 0 ? 0 : 1, proxyServer, proxyPort, user, password);
  if (exchange.connection == nullptr) return false;
  std::wstring path = parts.path;
  if (scramble == 1 && !ScramblePath(parts.path, path)) return false;
  auto* connection = static_cast<InetConnection*>(exchange.connection);
  exchange.request = OpenHttpRequest(connection->handle, path, parts.scheme == INTERNET_SCHEME_HTTPS);
  if (exchange.request == nullptr || !SendWithRetries(exchange.request, userText, passwordText, false)) return false;
  std::string bytes;
  if (!ReadAnswer(exchange.request, bytes)) return false;
  wchar_t text[kMaxAnswerBytes + 1] = {};
  if (!bytes.empty() &&
      MultiByteToWideChar(CP_ACP, 0, bytes.c_str(), -1, text, static_cast<int>(kMaxAnswerBytes + 1)) == 0) {
    return false;
  }
  std::wstring result = text;
  if (scramble == 1 && !UnscrambleText(std::wstring(result), result)) return false;
  if (result.size() + 1 > answerChars) return false;
  std::wmemcpy(answer, result.c_str(), result.size() + 1);
  return true;
}

bool AnsiToWide(const char* text, size_t maxChars, std::wstring& out) {
  out.clear();
  if (text == nullptr) return true;
  std::wstring buffer(std::strlen(text) + 1, L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, buffer.data(), static_cast<int>(buffer.size())) == 0) return false;
  out = buffer.c_str();
  return out.size() <= maxChars;
}

bool SendAndReceiveA(const char* url, char* answer, DWORD answerBytes, DWORD flags, int scramble,
                     const char* proxyServer, WORD proxyPort, const char* user, const char* password) {
  if (url == nullptr || answer == nullptr || answerBytes == 0) return false;
  std::wstring wideUrl, proxy, wideUser, widePassword;
  if (!AnsiToWide(url, 2083, wideUrl) || !AnsiToWide(proxyServer, 2047, proxy) || !AnsiToWide(user, 259, wideUser) ||
      !AnsiToWide(password, 259, widePassword)) {
    return false;
  }
  std::wstring wideAnswer(kMaxAnswerBytes + 1, L'\0');
  if (!SendAndReceive(wideUrl.c_str(), wideAnswer.data(), static_cast<DWORD>(wideAnswer.size()), flags, scramble,
                      proxyServer != nullptr ? proxy.c_str() : nullptr, proxyPort,
                      user != nullptr ? wideUser.c_str() : nullptr,
                      password != nullptr ? widePassword.c_str() : nullptr)) {
    return false;
  }
  return WideCharToMultiByte(CP_ACP, 0, wideAnswer.c_str(), -1, answer, static_cast<int>(answerBytes), nullptr,
                             nullptr) != 0;
}

BOOL CloseObject(void** pointer, bool saveRequest) {
  if (pointer == nullptr || *pointer == nullptr) return FALSE;
  auto* object = static_cast<InetObject*>(*pointer);
  switch (object->kind) {
    case kSession: {
      auto* session = static_cast<InetSession*>(object);
      if (session->handle != nullptr) InternetCloseHandle(session->handle);
      delete session;
      return TRUE;
    }
    case kConnection: {
      auto* connection = static_cast<InetConnection*>(object);
      if (connection->handle != nullptr) InternetCloseHandle(connection->handle);
      delete connection;
      return TRUE;
    }
    case kRequest:
      CloseRequest(static_cast<InetRequest*>(object), saveRequest);
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace
}  // namespace webfetch

using namespace webfetch;

WEBFETCH_API BOOL VZGetFileSize(void* request, DWORD* size) {
  auto* r = static_cast<InetRequest*>(request);
  if (r == nullptr || size == nullptr) return FALSE;
  if (r->localData && r->localState == 1) {
    *size = r->offset;
    return TRUE;
  }
  *size = r->lengthKnown ? r->contentLength : 0;
  return r->lengthKnown ? TRUE : FALSE;
}

WEBFETCH_API BOOL VZGetFileTime(void* request, SYSTEMTIME* time) {
  auto* r = static_cast<InetRequest*>(request);
  if (r == nullptr || time == nullptr || !r->timeKnown) return FALSE;
  *time = r->lastModified;
  return TRUE;
}

WEBFETCH_API BOOL VZCloseInetHandle(void** handle) {
  return Guarded<BOOL>(FALSE, [&] { return CloseObject(handle, false); });
}

WEBFETCH_API BOOL VZCloseInetHandleEx(void** handle) {
  return Guarded<BOOL>(FALSE, [&] { return CloseObject(handle, true); });
}

WEBFETCH_API DWORD VZInetGetLastError() { return State().lastError; }

WEBFETCH_API BOOL VZInetCopyFile(void* request, const WCHAR* target) {
  return Guarded<BOOL>(FALSE, [&] {
    auto* r = static_cast<InetRequest*>(request);
    std::wstring path;
    if (r == nullptr || target == nullptr || !IsBareFileName(r->record.tempName) ||
        !FolderFile(r->record.tempName, path) || std::wcslen(target) > MAX_PATH - 1) {
      return FALSE;
    }
    if (CopyFileW(path.c_str(), target, FALSE)) return TRUE;
    SetLastFailure(GetLastError());
    return FALSE;
  });
}

WEBFETCH_API DWORD VZDownloadFile2(const WCHAR* url, const WCHAR* localFile, int accessFlag, int resume,
                                   const WCHAR* proxyServer, WORD proxyPort, const WCHAR* user, const WCHAR* password) {
  return Guarded<DWORD>(
      0, [&] { return Download(url, localFile, accessFlag, resume, proxyServer, proxyPort, user, password); });
}

WEBFETCH_API DWORD VZDownloadFileEx(const WCHAR* url, const WCHAR* localFile, int accessFlag, const WCHAR* proxyServer,
                                    WORD proxyPort, const WCHAR* user, const WCHAR* password) {
  return VZDownloadFile2(url, localFile, accessFlag, 1, proxyServer, proxyPort, user, password);
}

WEBFETCH_API BOOL VZIsInternetConnectionOn(const WCHAR* url, DWORD flags, DWORD* error, const WCHAR* proxyServer,
                                           WORD proxyPort, const WCHAR* user, const WCHAR* password) {
  return Guarded<BOOL>(
      FALSE, [&] { return ConnectionOn(url, flags, error, proxyServer, proxyPort, user, password) ? TRUE : FALSE; });
}

WEBFETCH_API BOOL VZSendDataAndGetResponseW(const WCHAR* url, WCHAR* answer, DWORD answerChars, DWORD flags,
                                            int scramble, const WCHAR* proxyServer, WORD proxyPort, const WCHAR* user,
                                            const WCHAR* password) {
  return Guarded<BOOL>(FALSE, [&] {
    return SendAndReceive(url, answer, answerChars, flags, scramble, proxyServer, proxyPort, user, password) ? TRUE
                                                                                                             : FALSE;
  });
}

WEBFETCH_API BOOL VZSendDataAndGetResponseA(const char* url, char* answer, DWORD answerBytes, DWORD flags, int scramble,
                                            const char* proxyServer, WORD proxyPort, const char* user,
                                            const char* password) {
  return Guarded<BOOL>(FALSE, [&] {
    return SendAndReceiveA(url, answer, answerBytes, flags, scramble, proxyServer, proxyPort, user, password) ? TRUE
                                                                                                              : FALSE;
  });
}
